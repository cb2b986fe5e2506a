// Fuzz targets: each takes arbitrary bytes, drives a part of the tool with
// them and checks what must hold for any input. Built into the libFuzzer
// executables (fuzz/fuzz_*.cc, preset "fuzz") and into the test binary,
// which replays the corpus in fuzz/corpus/<target>/ through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tamrel::fuzz {

// The command-line switch reader and the number conversions.
int FuzzSwitches(const uint8_t* data, size_t size);
// The text helpers, WordWrap above all.
int FuzzText(const uint8_t* data, size_t size);
// A purge of a message base whose header and text files are made of the
// input, with messages the board stores at chosen moments of the purge.
int FuzzMessageBase(const uint8_t* data, size_t size);
int FuzzMessageBaseUndo(const uint8_t* data, size_t size);

// Called when a check fails: by default prints the text and aborts (so that
// libFuzzer keeps the input); the test binary records it instead.
using FailureHandler = void (*)(const std::string& what);
void SetFailureHandler(FailureHandler handler);

}  // namespace tamrel::fuzz
