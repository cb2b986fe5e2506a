/*
 * Swaps a work file in while its writer stays live, asking the follower before each try, at its
 * last moment and right after a switch.
 */
#include "removal/live_switch.h"

#include "common/file_util.h"

namespace tamrel {

SwitchEnd RunLiveSwitch(Env& env, SwitchFollower* follower, const std::string& work,
                        const std::string& path, WriterWait* wait, std::string* why, int tries) {
  for (int tried = 0;;) {
    const Prepared prepared = follower->Prepare(wait);
    if (prepared == Prepared::kFailed) return SwitchEnd::kFailed;
    // Skips both the count and Missed, so only the follower can bound these repeats.
    if (prepared == Prepared::kLookAgain) continue;
    const bool held = prepared == Prepared::kHeld;
    std::string err;
    if (!held) {
      bool failed = false, not_ready = false;
      auto ready = [&] { return follower->StillAsLooked(wait, &failed); };
      auto settled = [&] { follower->CarryInMoment(); };
      if (ReplaceFollowedFileWhen(env, work, path, ready, settled, &not_ready, &err)) {
        return SwitchEnd::kSwitched;
      }
      // Comes before not_ready, since a failed last look also answers false and must not pass for
      // a miss.
      if (failed) return SwitchEnd::kFailed;
      if (!not_ready) {
        *why = err;
        return SwitchEnd::kRefused;
      }
    }
    const bool another_program = held || !err.empty();
    // The last miss skips Missed: three misses with tries at 3 call it twice.
    if (++tried >= tries) {
      if (!another_program) return SwitchEnd::kNoQuietMoment;
      *why = HeldByAnotherProgram(path);
      return SwitchEnd::kHeldEveryTry;
    }
    follower->Missed(another_program, wait);
  }
}

}  // namespace tamrel
