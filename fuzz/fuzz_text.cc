// libFuzzer entry for the text target (preset "fuzz").
#include <cstddef>
#include <cstdint>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tamrel::fuzz::FuzzText(data, size);
}
