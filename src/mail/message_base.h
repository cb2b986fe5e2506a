// The board's message bases: <name>.DAT (582-byte headers), <name>.BIN (the
// texts, back to back) and the stream files SPOOL.NET and VALIDATE.0 (each
// entry a header immediately followed by its text), and the description of a
// base that the store operation takes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/records.h"

namespace tamrel {

class Env;

// One message base as the store operation sees it. It lives in memory only.
// Text widths are the board's: a longer text counts only up to its width.
// The settings without a name belong to the board's other programs; the tool
// carries them and never reads them.
struct MessageBaseInfo {
  std::string base_name;   // 8: file name without extension; blank: no base
  std::string base_dir;    // 32
  std::string base_title;  // 32
  int16_t setting1 = 0;
  std::string setting2;  // 1
  std::array<int16_t, 4> settings3{};
  int32_t setting4 = 0;
  int16_t tagline_number = 0;  // TAGLINE.<n> added to every message; <= 0 none
  int16_t name_mode = 0;       // 0 handle, 1 real name, 2 "Anonymous"
  std::array<int16_t, 3> settings5{};
  int16_t hold_for_validation = 0;  // non-zero: VALIDATE.0 instead of SPOOL.NET
  std::array<int16_t, 2> settings6{};
  std::string base_type;  // 1: "E" e-mail, "F" file base, "M" message base
};

inline constexpr size_t kBaseNameWidth = 8;
inline constexpr size_t kBaseTypeWidth = 1;

// The kind of base that base_type names, letter case aside.
enum class BaseKind { kNone, kEmail, kFile, kMessage };
BaseKind KindOf(const MessageBaseInfo& info);
// The base's name as its files carry it: cut to its width and trimmed.
std::string BaseNameOf(const MessageBaseInfo& info);

// MessageDir\<name>.<extension>.
std::string MessageBasePath(std::string_view base_name, std::string_view extension);

// Stores a message into the base base_name: first the text at the end of
// <name>.BIN, then the header, with its text_offset set to where the text
// went, as record (file length div 582) + 1 of <name>.DAT (a partial record
// at the end is overwritten). The text position is taken on the same open
// of the text file that appends the text, so it cannot go stale in between.
// A failure leaves at most a text that no header refers to (a write that
// fails part-way takes back what it put down). On success
// header->text_offset holds the text's position; false with *err on failure.
bool AppendToMessageBase(Env& env, std::string_view base_name, MessageHeader* header,
                         std::string_view text, std::string* err);

// Appends the header immediately followed by its text to a stream file
// (SPOOL.NET, VALIDATE.0), created when missing, in one write; a write that
// fails part-way takes back what it put down.
bool AppendStreamEntry(Env& env, const std::string& path, const MessageHeader& header,
                       std::string_view text, std::string* err);

}  // namespace tamrel
