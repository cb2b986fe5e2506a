// Moving a text the board still wrote into the previous text file after
// the text file's switch to the end of the new one, where the board appends
// too. Taken in the moment of the switch (what came between the last look
// and the switch) and by the follow-up after it (what came since).
#pragma once

#include <cstdint>
#include <string>

#include "removal/base_rewrite.h"
#include "removal/text_file_switch.h"

namespace tamrel {

class LateTextMove {
 public:
  // Moves into rw's new text file, noting pieces in handoff; the first
  // failure goes to *failure.
  LateTextMove(BaseRewrite* rw, TextSwitchHandoff* handoff, std::string* failure)
      : rw_(*rw), s_(*handoff), failure_(*failure) {}

  // Moves what went into the previous text file since the tail was written.
  bool SinceTheTail();
  // Moves old text bytes r. A look can find a text part-way written (the
  // file grows a page at a time): what follows it in the previous file joins
  // the piece moved before when it lands right after it in the new one, so
  // that the text lies whole there.
  bool Move(TextRange r);
  // Appends old text bytes r to the end of the new text file; *begin: where
  // they landed (another writer may have come in between).
  bool Append(TextRange r, int64_t* begin);

 private:
  bool Fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  BaseRewrite& rw_;
  TextSwitchHandoff& s_;
  std::string& failure_;
};

}  // namespace tamrel
