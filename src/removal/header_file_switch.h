// Up to the header file's switch: with the work copies written, what the
// board appends to the base meanwhile is carried into them, and the header
// file goes in place at a quiet moment, after the recovery record and the
// previous header file's second name (see base_replacement.h).
//
// Where a replaced file does not stay open to its holders, both files are
// switched right after each other instead, nothing held, and the step ends
// with both in place.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "removal/base_rewrite.h"
#include "removal/first_pass.h"
#include "removal/live_switch.h"

namespace tamrel {

// What the header file's switch hands to the text file's.
struct HeaderSwitchHandoff {
  // Texts the board appended to the previous text file during the rewrite
  // (past the first pass's floor), as claimed so far, and where each went
  // in the new text file.
  LateTexts late;
  // The copies made in the moment of the switch, of headers the board wrote
  // into the previous header file between the last look and the switch:
  // where each lies in the new header file, and the header.
  std::vector<std::pair<int64_t, Header>> copies;
  // The recovery record was (being) written: a failure leaves a replacement
  // to settle, not just work copies to remove.
  bool replacing = false;
};

// kGoOn: the new header file is in place, the previous files still open
// (the text file's switch follows). kReplaced: both were switched
// (nothing held). Otherwise a failure recorded in rw->result.
Ended SwitchHeaderFile(BaseRewrite* rw, const FirstPassFound& first, HeaderSwitchHandoff* out);

// The follower SwitchHeaderFile hands the engine, on its own: each of its
// moments can be driven from rw and first as the first pass left them (work
// copies written, the previous files open and followed).
std::unique_ptr<SwitchFollower> HeaderFileSwitchFollower(BaseRewrite* rw,
                                                         const FirstPassFound& first,
                                                         HeaderSwitchHandoff* out);

}  // namespace tamrel
