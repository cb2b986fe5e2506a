// Fences on POSIX: Linux's leases, where the system has them.
#include "platform/posix_fence.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>

#include <mutex>

#include "platform/posix_file.h"

namespace tamrel::posix {
namespace {

#if defined(F_SETLEASE)
// A lease's break is told by SIGIO, which would end the process: it is
// caught, and the lease asked (F_GETLEASE) instead. A caught signal goes back
// to its default in the programs this one starts.
void CatchLeaseBreaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGIO, &sa, nullptr);
  });
}

// A lease: an open of the file that breaks it waits (in the kernel, up to
// /proc/sys/fs/lease-break-time) until it is given up.
class LeaseFence : public WriterFence {
 public:
  LeaseFence(int fd, int kind) : fd_(fd), kind_(kind) {}
  ~LeaseFence() override { ::fcntl(fd_, F_SETLEASE, F_UNLCK); }
  LeaseFence(const LeaseFence&) = delete;
  LeaseFence& operator=(const LeaseFence&) = delete;

  // A lease being broken answers what it is to become.
  bool Knocked() override { return ::fcntl(fd_, F_GETLEASE) != kind_; }

 private:
  int fd_;
  int kind_;
};
#endif

}  // namespace

std::unique_ptr<WriterFence> FenceWriters(File* file, FenceState* state) {
  *state = FenceState::kNone;
#if defined(F_SETLEASE)
  const int fd = DescriptorOf(file);
  if (fd < 0) return nullptr;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return nullptr;
  const int kind = (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
  CatchLeaseBreaks();
  if (::fcntl(fd, F_SETLEASE, kind) != 0) {
    // Any other refusal (EACCES: another account's file; EINVAL: a file
    // system without leases) means no fence.
    if (errno == EAGAIN) *state = FenceState::kInUse;
    return nullptr;
  }
  *state = FenceState::kUp;
  return std::make_unique<LeaseFence>(fd, kind);
#else
  (void)file;
  return nullptr;
#endif
}

}  // namespace tamrel::posix
