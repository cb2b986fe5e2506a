// live_board_check: the native checker of scripts/test-windows-live.sh, which
// runs tamrel.exe under Wine on a board while the Windows board program
// (win_board_writer) stores into it. Wine shows / as drive Z:, so the board
// is read here as the directories it is.
//
//   live_board_check selected OUTPUT
//       prints the user numbers of a run's report (its standard output), one
//       a line
//   live_board_check purge BEFORE AFTER LOG SELECTED [--final]
//       a purge while the board stored: BEFORE the board before it, AFTER
//       now, LOG the board program's log, SELECTED the users the purge
//       selected (one number a line)
//   live_board_check undo BEFORE AFTER LOG SELECTED [--final | --still FILE]
//       an /UNDO of a purge of SELECTED while the board stored; BEFORE the
//       board before that purge
//   live_board_check busiest BEFORE SELECTED
//       prints the user of SELECTED with the most e-mail in BEFORE's EMAIL
//
// With --final (a rerun with the board program stopped) every selected user
// must be finished: purged, or put back by /UNDO. With --still (a put-back of
// some users by /UNDO=<archive> /USER=, which must finish them) the users
// FILE names must still be purged, with no trace left, and every other
// selected user put back whole, each of its messages at its old place, as
// with --final. Prints one line of counts,
//   result: mails=N lost=N misdirected=N duplicated=N out_of_order=N
//           lines=N lines_lost=N board_lost=N left=N problems=N order_only=N
// (one line; order_only: the problems that are of order alone) and then the
// problems, the first of each kind in full. Exit status 0 when there is no
// problem, 1 when there is one, 2 on a bad command line or an unreadable
// input.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board_state.h"
#include "board_writer.h"
#include "live_checks.h"
#include "tamrel_run.h"
#include "test_util.h"

namespace {

using tamrel::test::BoardFiles;

constexpr size_t kShownProblems = 20;

std::set<int32_t> ReadNumbers(const std::string& path, bool* ok) {
  std::ifstream in(path);
  *ok = static_cast<bool>(in);
  std::set<int32_t> numbers;
  for (int32_t n = 0; in >> n;) numbers.insert(n);
  return numbers;
}

void Append(std::vector<std::string>* to, const std::vector<std::string>& from) {
  to->insert(to->end(), from.begin(), from.end());
}

// still: the users an /UNDO of some users leaves purged (put_back set), or
// none.
int Check(bool undo, const std::vector<std::string>& args, bool final_run, bool put_back,
          const std::set<int32_t>& still) {
  bool ok = false;
  const std::set<int32_t> selected = ReadNumbers(args[3], &ok);
  if (!ok || selected.empty()) {
    std::fprintf(stderr, "live_board_check: no selection in %s\n", args[3].c_str());
    return 2;
  }
  for (int32_t u : still) {
    if (selected.count(u) == 0) {
      std::fprintf(stderr, "live_board_check: user %d to stay purged was never selected\n", u);
      return 2;
    }
  }
  // A put-back of some users finishes them, as a run with the board quiet
  // finishes every user.
  const bool finishes = final_run || put_back;
  const BoardFiles before = tamrel::test::ReadBoard(args[0]);
  const BoardFiles after = tamrel::test::ReadBoard(args[1]);
  const tamrel::test::WriterLog log = tamrel::test::ReadWriterLog(args[2]);

  std::set<int32_t> unmarked;
  using tamrel::test::UnmarkedUsers;
  const UnmarkedUsers rule = finishes ? UnmarkedUsers::kWhole
                             : undo   ? UnmarkedUsers::kUndoUnderWay
                                      : UnmarkedUsers::kPurgeUnderWay;
  std::vector<std::string> problems =
      tamrel::test::CheckUsers(before, after, selected, rule, &unmarked);
  // The users the run did not finish: a purge's not marked, an /UNDO's still
  // marked. Those marked may have lost the board's mail to them.
  // A put-back leaves the users of still purged: not unfinished, and their
  // e-mails from the board stay as anyone's (nothing purges them).
  const std::set<int32_t> gone = tamrel::test::PurgedUsers(before, after);
  std::set<int32_t> left;
  for (int32_t u : undo ? gone : unmarked) {
    if (still.count(u) == 0) left.insert(u);
  }
  for (int32_t u : still) {
    if (gone.count(u) == 0) {
      problems.push_back("selected user " + std::to_string(u) +
                         " is put back, though the /UNDO was to leave it purged");
    }
  }
  const tamrel::test::StoreCheck stores =
      tamrel::test::CheckStores(after, log, put_back ? left : gone);
  // The messages of the users still purged are left out of the comparison.
  std::set<int32_t> aside(left);
  aside.insert(still.begin(), still.end());
  const tamrel::test::MessageCheck messages =
      // An /UNDO that left a base keeps its messages in the archive for the
      // next one: the rerun's check compares them all.
      undo ? tamrel::test::CheckMessagesBack(before, after, finishes ? aside : selected)
           // A purge that left a base keeps its users unmarked, their
           // messages in the bases it had finished gone (CheckUsers checks
           // that no base is left with part of them).
           : tamrel::test::CheckKeptMessages(before, after, gone,
                                             final_run ? std::set<int32_t>() : unmarked);
  Append(&problems, stores.problems);
  Append(&problems, messages.problems);
  // The handle lines of a user the purge did not finish may be gone with
  // the list it had finished (CheckUsers); the rerun's check has them all.
  Append(&problems,
         tamrel::test::CheckBoardLines(before, after, final_run || undo ? gone : selected));
  if (finishes) {
    for (int32_t u : left) {
      problems.push_back("selected user " + std::to_string(u) + " is still not " +
                         (undo ? "put back" : "purged") + " after " +
                         (final_run ? "a run with the board quiet" : "its put-back"));
    }
  }
  // Problems of order alone: a text or a line that lies after one stored
  // later, every byte of it there once and found by its header.
  const size_t order_only =
      static_cast<size_t>(std::count_if(problems.begin(), problems.end(), [](const std::string& p) {
        return (p.find("points at text position ") != std::string::npos &&
                p.find(" instead of ") != std::string::npos) ||
               p.find(" lies before a line the board stored earlier") != std::string::npos;
      }));
  std::printf(
      "result: mails=%lld lost=%lld misdirected=%lld duplicated=%lld out_of_order=%lld "
      "lines=%lld lines_lost=%lld board_lost=%lld left=%zu problems=%zu order_only=%zu\n",
      static_cast<long long>(stores.mails), static_cast<long long>(stores.lost),
      static_cast<long long>(stores.misdirected + stores.unknown),
      static_cast<long long>(stores.duplicated + stores.lines_duplicated),
      static_cast<long long>(stores.out_of_order + stores.lines_out_of_order),
      static_cast<long long>(stores.lines), static_cast<long long>(stores.lines_lost),
      static_cast<long long>(messages.lost), left.size(), problems.size(), order_only);
  for (size_t i = 0; i < problems.size() && i < kShownProblems; ++i) {
    std::printf("  %s\n", problems[i].c_str());
  }
  if (problems.size() > kShownProblems) {
    std::printf("  ... and %zu more\n", problems.size() - kShownProblems);
  }
  return problems.empty() ? 0 : 1;
}

int Usage() {
  std::fputs(
      "usage: live_board_check selected OUTPUT\n"
      "       live_board_check busiest BEFORE SELECTED\n"
      "       live_board_check purge BEFORE AFTER LOG SELECTED [--final]\n"
      "       live_board_check undo BEFORE AFTER LOG SELECTED [--final | --still FILE]\n",
      stderr);
  return 2;
}

// The user of selected with the most e-mail in the board's EMAIL (the lowest
// number among equals); 0 when none has any.
int32_t Busiest(const BoardFiles& board, const std::set<int32_t>& selected) {
  namespace mh = tamrel::message_header_layout;
  std::map<int32_t, int64_t> mails;
  auto dat = board.find("MSGS/EMAIL.DAT");
  if (dat == board.end()) return 0;
  const std::string& bytes = dat->second;
  for (size_t at = 0; at + mh::kSize <= bytes.size(); at += mh::kSize) {
    const int32_t to =
        tamrel::GetInt32(reinterpret_cast<const uint8_t*>(bytes.data() + at), mh::kToUserNo);
    if (selected.count(to) != 0) ++mails[to];
  }
  int32_t busiest = 0;
  int64_t most = 0;
  for (const auto& [user, count] : mails) {
    if (count > most) {
      busiest = user;
      most = count;
    }
  }
  return busiest;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "selected") {
    std::ifstream in(args[1], std::ios::binary);
    if (!in) return Usage();
    std::stringstream out;
    out << in.rdbuf();
    for (int32_t u : tamrel::test::ReportedUsers(out.str())) std::printf("%d\n", u);
    return 0;
  }
  if (args.size() == 3 && args[0] == "busiest") {
    bool ok = false;
    const std::set<int32_t> selected = ReadNumbers(args[2], &ok);
    if (!ok) return Usage();
    const int32_t user = Busiest(tamrel::test::ReadBoard(args[1]), selected);
    if (user == 0) {
      std::fprintf(stderr, "live_board_check: no selected user has e-mail\n");
      return 1;
    }
    std::printf("%d\n", user);
    return 0;
  }
  if (args.size() < 5 || args.size() > 7 || (args[0] != "purge" && args[0] != "undo")) {
    return Usage();
  }
  const bool undo = args[0] == "undo";
  const bool final_run = args.size() == 6 && args[5] == "--final";
  const bool put_back = args.size() == 7 && args[5] == "--still" && undo;
  if (args.size() > 5 && !final_run && !put_back) return Usage();
  std::set<int32_t> still;
  if (put_back) {
    bool ok = false;
    still = ReadNumbers(args[6], &ok);
    if (!ok) {
      std::fprintf(stderr, "live_board_check: can't read %s\n", args[6].c_str());
      return 2;
    }
  }
  return Check(undo, std::vector<std::string>(args.begin() + 1, args.begin() + 5), final_run,
               put_back, still);
}
