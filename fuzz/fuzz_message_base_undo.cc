// libFuzzer entry for the message_base_undo target (preset "fuzz").
#include <cstddef>
#include <cstdint>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tamrel::fuzz::FuzzMessageBaseUndo(data, size);
}
