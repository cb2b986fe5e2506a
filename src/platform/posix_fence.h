// Fences on POSIX, as Env::FenceWriters: a read or write lease on a file
// posix::OpenFile opened (Linux), and none elsewhere.
#pragma once

#include <memory>

#include "platform/env.h"

namespace tamrel::posix {

std::unique_ptr<WriterFence> FenceWriters(File* file, FenceState* state);

}  // namespace tamrel::posix
