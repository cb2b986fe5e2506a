// Between the two switches: the new header file is in place and the
// previous text file still is. Every header the board stores now names a
// text in the previous text file, in whichever header file it lands. Once
// the stores that began before the header file's switch are done, the texts
// of the headers after the kept ones go to the end of the work text file in
// the order of their headers and the work text file goes in place; the
// follow-up after it gives those headers their new positions (the
// handoff's fixes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "removal/base_rewrite.h"
#include "removal/header_file_switch.h"
#include "removal/live_switch.h"

namespace tamrel {

// What the text file's switch hands to the follow-up after it.
struct TextSwitchHandoff {
  // A text that went into the new text file before any header claimed it:
  // a piece of the previous text file, moved whole (it may hold several
  // texts); it is done with once all of it is claimed.
  struct Pending {
    TextRange old_range;  // in the previous text file
    int64_t new_begin;    // where it went in the new one
    int64_t claimed = 0;  // bytes of it headers have claimed
  };
  // A header in the new header file whose text was not all there yet.
  struct Unplaced {
    TextRange old_range;  // the text it names in the previous text file
    int64_t at;           // where it is in the new header file
  };
  // A header of the new header file to be given a new TextOffset.
  struct Fix {
    int64_t at;  // the header's byte offset in the new header file
    int32_t offset;
  };

  LateTexts tail;  // the late texts (HeaderSwitchHandoff::late) with those placed at the switch
  std::vector<Pending> pending;
  std::vector<Unplaced> unplaced;
  std::vector<Fix> fixes;
  int64_t new_dat_seen = 0;      // bytes of the new header file looked at
  int64_t bin_at_switch = 0;     // the new text file's length at its switch
  int64_t tail_end_old = 0;      // the previous text file's length when the tail was written
  std::vector<TextRange> moved;  // where texts moved after the switch lie in the new text file
  // A program began opening the previous text file for writing in the
  // moment of the switch: its text comes there once the switch is done.
  bool writer_at_switch = false;
  // Keeps the board out of the new text file meanwhile, where it holds.
  std::unique_ptr<WriterFence> new_file_fence;
  // Whether the follow-up goes on from here: false when the moment of the
  // switch could not move what came in it (noted in the rewrite's result);
  // the fixes are made all the same.
  bool follow = true;
};

// kGoOn, with *handoff filled: the new text file is in place.
// kDatReplaced: a failure recorded in rw->result; the previous header
// file is to go back. first: the count of users waiting, for a failure.
Ended SwitchTextFile(BaseRewrite* rw, const FirstPassFound& first, const HeaderSwitchHandoff& in,
                     TextSwitchHandoff* handoff);

// The follower SwitchTextFile hands the engine, on its own: each of its
// moments can be driven from rw and in as the header file's switch left
// them. Null when it can't begin (the failure recorded in rw->result).
std::unique_ptr<SwitchFollower> TextFileSwitchFollower(BaseRewrite* rw, const FirstPassFound& first,
                                                       const HeaderSwitchHandoff& in,
                                                       TextSwitchHandoff* handoff);

}  // namespace tamrel
