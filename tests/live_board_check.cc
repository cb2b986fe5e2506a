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
//   live_board_check undo BEFORE AFTER LOG SELECTED [--final]
//       an /UNDO of a purge of SELECTED while the board stored; BEFORE the
//       board before that purge
//
// With --final (a rerun with the board program stopped) every selected user
// must be finished: purged, or put back by /UNDO. Prints one line of counts,
//   result: mails=N lost=N misdirected=N duplicated=N out_of_order=N
//           lines=N lines_lost=N board_lost=N left=N problems=N order_only=N
// (one line; order_only: the problems that are of order alone) and then the
// problems, the first of each kind in full. Exit status 0 when there is no
// problem, 1 when there is one, 2 on a bad command line or an unreadable
// input.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

int Check(bool undo, const std::vector<std::string>& args, bool final_run) {
  bool ok = false;
  const std::set<int32_t> selected = ReadNumbers(args[3], &ok);
  if (!ok || selected.empty()) {
    std::fprintf(stderr, "live_board_check: no selection in %s\n", args[3].c_str());
    return 2;
  }
  const BoardFiles before = tamrel::test::ReadBoard(args[0]);
  const BoardFiles after = tamrel::test::ReadBoard(args[1]);
  const tamrel::test::WriterLog log = tamrel::test::ReadWriterLog(args[2]);

  std::set<int32_t> unmarked;
  using tamrel::test::UnmarkedUsers;
  const UnmarkedUsers rule = final_run ? UnmarkedUsers::kWhole
                             : undo    ? UnmarkedUsers::kUndoUnderWay
                                       : UnmarkedUsers::kPurgeUnderWay;
  std::vector<std::string> problems =
      tamrel::test::CheckUsers(before, after, selected, rule, &unmarked);
  // The users the run did not finish: a purge's not marked, an /UNDO's still
  // marked. Those marked may have lost the board's mail to them.
  const std::set<int32_t> gone = tamrel::test::PurgedUsers(before, after);
  const std::set<int32_t> left = undo ? gone : unmarked;
  const tamrel::test::StoreCheck stores = tamrel::test::CheckStores(after, log, gone);
  const tamrel::test::MessageCheck messages =
      // An /UNDO that left a base keeps its messages in the archive for the
      // next one: the rerun's check compares them all.
      undo ? tamrel::test::CheckMessagesBack(before, after, final_run ? left : selected)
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
  if (final_run) {
    for (int32_t u : left) {
      problems.push_back("selected user " + std::to_string(u) + " is still not " +
                         (undo ? "put back" : "purged") + " after a run with the board quiet");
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
      "       live_board_check purge|undo BEFORE AFTER LOG SELECTED [--final]\n",
      stderr);
  return 2;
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
  if (args.size() < 5 || args.size() > 6 || (args[0] != "purge" && args[0] != "undo")) {
    return Usage();
  }
  const bool final_run = args.size() == 6;
  if (final_run && args[5] != "--final") return Usage();
  const bool undo = args[0] == "undo";
  return Check(undo, std::vector<std::string>(args.begin() + 1, args.end()), final_run);
}
