// Field access for the board's record files. Fields are packed with no gaps;
// text is fixed-width single-byte text padded with spaces and without
// terminator; numbers are signed little-endian. Readers take the bytes as they
// are; writers pad a shorter text with spaces and cut a longer one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrel {

struct TextField {
  size_t offset;
  size_t width;
};
struct Int16Field {
  size_t offset;
};
struct Int32Field {
  size_t offset;
};

// The bytes a field occupies in its record, whatever its type.
struct FieldSpan {
  constexpr FieldSpan(TextField f) : offset(f.offset), width(f.width) {}
  constexpr FieldSpan(Int16Field f) : offset(f.offset), width(2) {}
  constexpr FieldSpan(Int32Field f) : offset(f.offset), width(4) {}
  size_t offset;
  size_t width;
};

inline std::string GetText(const uint8_t* record, TextField f) {
  return std::string(reinterpret_cast<const char*>(record + f.offset), f.width);
}

inline void PutText(uint8_t* record, TextField f, std::string_view text) {
  for (size_t i = 0; i < f.width; ++i) {
    record[f.offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : uint8_t{' '};
  }
}

inline int16_t GetInt16(const uint8_t* record, Int16Field f) {
  auto v = static_cast<uint16_t>(record[f.offset] | (record[f.offset + 1] << 8));
  return static_cast<int16_t>(v);
}

inline void PutInt16(uint8_t* record, Int16Field f, int16_t value) {
  auto v = static_cast<uint16_t>(value);
  record[f.offset] = static_cast<uint8_t>(v & 0xFF);
  record[f.offset + 1] = static_cast<uint8_t>(v >> 8);
}

inline int32_t GetInt32(const uint8_t* record, Int32Field f) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(record[f.offset + i]) << (8 * i);
  return static_cast<int32_t>(v);
}

inline void PutInt32(uint8_t* record, Int32Field f, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  for (size_t i = 0; i < 4; ++i) record[f.offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace tamrel
