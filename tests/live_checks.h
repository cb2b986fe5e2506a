// The checks of a purge or an /UNDO that ran while a board program stored
// e-mails and handle-list lines (the forked writer of board_writer.h, or the
// Windows board program under Wine): shared by the live end-to-end tests and
// the checker of scripts/test-windows-live.sh (live_board_check). Each answers
// one line per fault, and counts where a count says more than the lines.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "board_state.h"
#include "board_writer.h"

namespace tamrel::test {

// Each header of a base with the text its own position names (whatever the
// order of the texts), its TextOffset set to 0 as in BaseMessage; a position
// outside the text file gives a text that says so.
std::vector<BaseMessage> OwnTexts(const std::string& dat, const std::string& bin);

// What the board holds of the writer's stores.
struct StoreCheck {
  int64_t mails = 0;        // e-mails the writer's log names
  int64_t lost = 0;         // no header of one whose addressee stays
  int64_t duplicated = 0;   // more than one header of one
  int64_t misdirected = 0;  // a header of one whose position names another text or none
  int64_t unknown = 0;      // headers of e-mails the writer never stored
  // Headers of EMAIL whose text does not start right after the previous
  // header's text (the first at 1): where the texts leave header order or a
  // gap.
  int64_t out_of_order = 0;
  int64_t orphan_bytes = 0;  // EMAIL.BIN's bytes after the last text
  int64_t lines = 0;         // handle-list lines the log names
  int64_t lines_lost = 0;
  int64_t lines_duplicated = 0;
  int64_t lines_out_of_order = 0;  // found before a line the writer stored earlier
  std::vector<std::string> problems;
};

// Every e-mail the log names is in EMAIL exactly once, its header pointing at
// its own text; one to a user of gone (purged) at most once. EMAIL's texts lie
// in header order, byte after byte, with nothing after the last. Every
// handle-list line the log names is in HANDLES.UIP exactly once, in the
// order the writer stored them.
StoreCheck CheckStores(const BoardFiles& after, const WriterLog& log,
                       const std::set<int32_t>& gone);

struct MessageCheck {
  int64_t lost = 0;  // the board's own messages missing where they belong
  std::vector<std::string> problems;
};

// After a purge: every base is consistent; every message that was on the
// board before and whose owner is not in gone is still there, text and all,
// once (one of a user of left, which the purge did not finish, may be gone
// with its whole base: CheckUsers); none of gone's is.
MessageCheck CheckKeptMessages(const BoardFiles& before, const BoardFiles& after,
                               const std::set<int32_t>& gone, const std::set<int32_t>& left);

// After an /UNDO: every base is consistent and holds the messages it held
// before the purge, in their order, then only the writer's. The messages of
// the users of left (not put back yet) are left out of the comparison.
MessageCheck CheckMessagesBack(const BoardFiles& before, const BoardFiles& after,
                               const std::set<int32_t>& left);

// HANDLES.UIP holds the lines it held before, in their order, less those of
// the users of gone; the writer's lines are left aside (CheckStores).
std::vector<std::string> CheckBoardLines(const BoardFiles& before, const BoardFiles& after,
                                         const std::set<int32_t>& gone);

// What a user the run left unmarked must still hold.
enum class UnmarkedUsers {
  // Everything it held before: a run with the board quiet finishes every
  // user.
  kWhole,
  // Its record and index entry, and every message of each base that still
  // holds any of its messages: a purge removes the user's votes, lines,
  // files and messages base by base, and a base it must leave keeps the
  // user unmarked; the next run finishes the rest.
  kPurgeUnderWay,
  // Its record and index entry: an /UNDO that could not put a base back
  // keeps its messages in the archive for the next /UNDO.
  kUndoUnderWay,
};

// Each user of users is either marked deleted with no trace left (the
// writer's e-mails to the user aside) or not marked and holding what rule
// asks; *unmarked receives those not marked. A user outside users that was
// marked is a fault too.
std::vector<std::string> CheckUsers(const BoardFiles& before, const BoardFiles& after,
                                    const std::set<int32_t>& users, UnmarkedUsers rule,
                                    std::set<int32_t>* unmarked);

}  // namespace tamrel::test
