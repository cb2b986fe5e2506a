/*
 * Compares copies of a board's files held in memory, path to bytes, and answers each difference it
 * cannot accept as a line of text. Message bases are cut into fixed-size headers and joined with
 * their texts, and the results are matched against the writer's log or against the same base
 * before the run. Two marks keep the writer's stores apart from the board's own: a message id of
 * kFirstWriterId or more, and the prefix of a handle line. The checks share no state and leave
 * their input files unchanged. A check goes on after most faults, so one call can report several.
 */
#include "live_checks.h"

#include <algorithm>
#include <map>
#include <utility>

#include "board/layouts.h"
#include "board/record_codec.h"

namespace tamrel::test {
namespace {

namespace mh = message_header_layout;

// CheckLines takes only lines that begin with this and CheckBoardLines drops them, so a board line
// of its own must not begin this way.
constexpr char kWriterLinePrefix[] = "Writer Handle ";
constexpr const char* kBases[] = {"MSGS/EMAIL", "MSGS/SNTEMAIL", "MSGS/ONELINE"};

// A file that is not in the map reads as an empty one. The static empty string keeps the returned
// reference valid in that case; otherwise it lives as long as the entry in files.
const std::string& BytesOf(const BoardFiles& files, const std::string& path) {
  static const std::string kNone;
  auto it = files.find(path);
  return it == files.end() ? kNone : it->second;
}

// The header's length is not checked here: callers pass a whole header of mh::kSize bytes.
int32_t Int32At(const std::string& header, Int32Field f) {
  return GetInt32(reinterpret_cast<const uint8_t*>(header.data()), f);
}

// A message counts as its sender's in SNTEMAIL and as its addressee's in the other bases. This
// decides whose purge takes it away.
Int32Field OwnerField(const std::string& base) {
  return base == "MSGS/SNTEMAIL" ? mh::kFromUserNo : mh::kToUserNo;
}

bool Writers(const BaseMessage& m) { return Int32At(m.header, mh::kMessageId) >= kFirstWriterId; }

// Where a text lies in the text file, for a fault's description.
std::string WhereIs(const std::string& bin, const std::string& text) {
  size_t at = bin.find(text);
  if (at == std::string::npos) return "EMAIL.BIN holds it nowhere";
  // Positions are told from 1, as TextOffset counts them, so a text found at index 0 is at
  // position 1.
  return "EMAIL.BIN holds it at position " + std::to_string(at + 1);
}

// The first words of what a position names, for a fault's description.
std::string Opening(const std::string& text) {
  // At most 40 bytes, with line ends turned to spaces below, so that a fault stays on one line.
  std::string first = text.substr(0, std::min<size_t>(text.size(), 40));
  std::replace(first.begin(), first.end(), '\r', ' ');
  std::replace(first.begin(), first.end(), '\n', ' ');
  return "\"" + first + "\"";
}

// The headers of EMAIL whose text does not follow the previous text.
void CheckTextOrder(const std::string& dat, StoreCheck* check) {
  // The position, from 1, where the next text must start. Texts of 10 and 5 bytes at 1 and 11 move
  // it from 1 to 11 to 16.
  int64_t next = 1;
  for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
    const std::string header = dat.substr(at, mh::kSize);
    int64_t offset = Int32At(header, mh::kTextOffset);
    int64_t length = Int32At(header, mh::kTextLength);
    // Such a header names no text, so it neither counts as a fault nor moves the expected
    // position.
    if (offset < 1) continue;
    if (offset != next) {
      ++check->out_of_order;
      check->problems.push_back("EMAIL header " + std::to_string(at / mh::kSize + 1) +
                                " (message " + std::to_string(Int32At(header, mh::kMessageId)) +
                                ") points at text position " + std::to_string(offset) +
                                " instead of " + std::to_string(next));
    }
    // Goes on from where this text really lies, not from where it was expected, so that one gap
    // counts once and not again for every header after it.
    next = offset + length;
  }
}

void CheckLines(const BoardFiles& after, const WriterLog& log, StoreCheck* check) {
  std::map<std::string, std::vector<size_t>> where;  // line -> its places in HANDLES.UIP
  const std::vector<std::string> lines = Lines(BytesOf(after, "HANDLES.UIP"));
  for (size_t i = 0; i < lines.size(); ++i) {
    // The places count all lines of the file, the board's own too; only their order matters below.
    if (lines[i].rfind(kWriterLinePrefix, 0) == 0) where[lines[i]].push_back(i);
  }
  check->lines = static_cast<int64_t>(log.lines.size());
  size_t last = 0;
  bool any = false;
  for (const auto& [k, user] : log.lines) {
    std::string line = WriterHandleLine(k, user);
    line.resize(line.size() - 2);  // without its CR LF
    auto it = where.find(line);
    size_t copies = it == where.end() ? 0 : it->second.size();
    const std::string name = "the board's handle line " + std::to_string(k);
    if (copies == 0) {
      ++check->lines_lost;
      check->problems.push_back(name + " of user " + std::to_string(user) + " is lost");
      // last stays as it was, so the next line is compared with the last one that was found.
      continue;
    }
    if (copies > 1) {
      ++check->lines_duplicated;
      check->problems.push_back(name + " is there " + std::to_string(copies) + " times");
    }
    // Each line is compared only with the one found before it, by its first copy. Places 5, 2, 3
    // give one fault, for the 2, since last then moves back to 2.
    if (any && it->second.front() < last) {
      ++check->lines_out_of_order;
      check->problems.push_back(name + " lies before a line the board stored earlier");
    }
    last = it->second.front();
    any = true;
    where.erase(it);
  }
  // Lines the log names were erased as they were found, so what remains has no entry in the log.
  for (const auto& [line, places] : where) {
    check->problems.push_back("HANDLES.UIP holds a line the board never stored: " + line);
  }
}

}  // namespace

std::vector<BaseMessage> OwnTexts(const std::string& dat, const std::string& bin) {
  std::vector<BaseMessage> messages;
  for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
    BaseMessage m{dat.substr(at, mh::kSize), ""};
    int64_t offset = Int32At(m.header, mh::kTextOffset);
    int64_t length = Int32At(m.header, mh::kTextLength);
    // With the position cleared, a message whose text only moved within the text file still
    // compares equal to its earlier self.
    PutInt32(reinterpret_cast<uint8_t*>(m.header.data()), mh::kTextOffset, 0);
    // The text may end exactly at the end of the file: in 100 bytes, position 91 with length 10
    // passes (90 + 10) and length 11 does not. The sums are in 64 bits, so large field values
    // cannot overflow.
    if (offset >= 1 && length >= 0 && offset - 1 + length <= static_cast<int64_t>(bin.size())) {
      m.text = bin.substr(static_cast<size_t>(offset - 1), static_cast<size_t>(length));
    } else if (offset != 0) {
      // The marker makes a bad position differ from an expected text. A position of 0 leaves the
      // text empty instead.
      m.text = "<no text at " + std::to_string(offset) + ">";
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

StoreCheck CheckStores(const BoardFiles& after, const WriterLog& log,
                       const std::set<int32_t>& gone) {
  StoreCheck check;
  const std::string& dat = BytesOf(after, "MSGS/EMAIL.DAT");
  const std::string& bin = BytesOf(after, "MSGS/EMAIL.BIN");
  std::string problem, orphan;
  // Called only for its two findings. The messages themselves come from OwnTexts below, which
  // follows each header's own position and so still works when the order is broken.
  ReadBaseMessages(dat, bin, &problem, &orphan);
  if (!problem.empty()) {
    check.problems.push_back("EMAIL is not in the order the board relies on: " + problem);
  }
  if (!orphan.empty()) {
    check.orphan_bytes = static_cast<int64_t>(orphan.size());
    check.problems.push_back("EMAIL.BIN holds " + std::to_string(orphan.size()) +
                             " unclaimed bytes after its last text: " + Opening(orphan));
  }
  CheckTextOrder(dat, &check);

  // k -> (header number, text found) of each header found for it
  std::map<int64_t, std::vector<std::pair<size_t, std::string>>> stored;
  const std::vector<BaseMessage> messages = OwnTexts(dat, bin);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (Writers(messages[i])) {
      // The writer's number is the id's distance from kFirstWriterId, so the first id gives 0.
      int64_t k = Int32At(messages[i].header, mh::kMessageId) - kFirstWriterId;
      stored[k].emplace_back(i + 1, messages[i].text);
    }
  }
  check.mails = static_cast<int64_t>(log.mails.size());
  std::set<int64_t> logged;
  for (const WriterMail& mail : log.mails) {
    logged.insert(mail.k);
    auto it = stored.find(mail.k);
    size_t copies = it == stored.end() ? 0 : it->second.size();
    const std::string name = "the board's e-mail " + std::to_string(mail.k) + " to " +
                             (gone.count(mail.to) != 0 ? "purged user " : "user ") +
                             std::to_string(mail.to);
    const std::string own = WriterText(mail.k);
    // A purge may take the e-mails of a purged user with it, so only a missing one to a user who
    // stays is lost.
    if (copies == 0 && gone.count(mail.to) == 0) {
      ++check.lost;
      check.problems.push_back(name + " is lost: no header has it; " + WhereIs(bin, own));
    }
    if (copies > 1) {
      ++check.duplicated;
      check.problems.push_back(name + " has " + std::to_string(copies) + " headers");
    }
    // Every copy is checked, also one to a purged user. With no copies the loop does not run, so
    // it is not used when it is the end of the map.
    for (size_t i = 0; i < copies; ++i) {
      const auto& [number, text] = it->second[i];
      if (text == own) continue;
      ++check.misdirected;
      // Read again from the file because OwnTexts cleared the position in its copy; number counts
      // from 1.
      const std::string header = dat.substr((number - 1) * mh::kSize, mh::kSize);
      check.problems.push_back(
          name + " points at another text: header " + std::to_string(number) + " names position " +
          std::to_string(Int32At(header, mh::kTextOffset)) + " of " + std::to_string(bin.size()) +
          " bytes, which holds " + Opening(text) + "; " + WhereIs(bin, own));
    }
  }
  for (const auto& [k, texts] : stored) {
    if (logged.count(k) != 0) continue;
    ++check.unknown;
    check.problems.push_back("a header of e-mail " + std::to_string(k) + " the board never stored");
  }
  CheckLines(after, log, &check);
  return check;
}

MessageCheck CheckKeptMessages(const BoardFiles& before, const BoardFiles& after,
                               const std::set<int32_t>& gone, const std::set<int32_t>& left) {
  MessageCheck check;
  for (const char* base : kBases) {
    const std::string name(base);
    const Int32Field owner = OwnerField(name);
    std::string problem, orphan;
    std::vector<BaseMessage> was = ReadBaseMessages(
        BytesOf(before, name + ".DAT"), BytesOf(before, name + ".BIN"), &problem, &orphan);
    // Without a sound state from before there is nothing to compare with, so the base is skipped.
    // A fault in the state after the purge is reported and the comparison still runs.
    if (!problem.empty()) {
      check.problems.push_back(name + " before the purge: " + problem);
      continue;
    }
    const std::string& dat = BytesOf(after, name + ".DAT");
    const std::string& bin = BytesOf(after, name + ".BIN");
    ReadBaseMessages(dat, bin, &problem, &orphan);
    if (!problem.empty()) check.problems.push_back(name + ": " + problem);
    if (!orphan.empty()) check.problems.push_back(name + ".BIN holds bytes after its last text");
    // Header and text together identify a message, whatever its place in the base; the multiset
    // keeps copies so that doubled messages show.
    std::multiset<std::pair<std::string, std::string>> have;
    for (const BaseMessage& m : OwnTexts(dat, bin)) {
      have.insert({m.header, m.text});
      // The writer may have stored e-mails to a purged user while the purge ran, so those are no
      // fault.
      if (!Writers(m) && gone.count(Int32At(m.header, owner)) != 0) {
        check.problems.push_back(name + " keeps message " +
                                 std::to_string(Int32At(m.header, mh::kMessageId)) +
                                 " of purged user " + std::to_string(Int32At(m.header, owner)));
      }
    }
    for (const BaseMessage& m : was) {
      if (gone.count(Int32At(m.header, owner)) != 0) continue;
      size_t copies = have.count({m.header, m.text});
      // One copy is right, and none is accepted for a user of left. Two or more are a fault for
      // anyone but do not add to lost.
      if (copies == 1 || (copies == 0 && left.count(Int32At(m.header, owner)) != 0)) continue;
      if (copies == 0) ++check.lost;
      check.problems.push_back(name + (copies == 0 ? " lost" : " holds more than once") +
                               " message " + std::to_string(Int32At(m.header, mh::kMessageId)));
    }
  }
  return check;
}

MessageCheck CheckMessagesBack(const BoardFiles& before, const BoardFiles& after,
                               const std::set<int32_t>& left) {
  MessageCheck check;
  for (const char* base : kBases) {
    const std::string name(base);
    const Int32Field owner = OwnerField(name);
    // Dropped from both sides, since these messages may be back or not. The message numbers told
    // below count what remains, from 0.
    auto board_of_left = [&](const BaseMessage& m) {
      return !Writers(m) && left.count(Int32At(m.header, owner)) != 0;
    };
    std::string problem, orphan;
    std::vector<BaseMessage> was = ReadBaseMessages(
        BytesOf(before, name + ".DAT"), BytesOf(before, name + ".BIN"), &problem, &orphan);
    if (!problem.empty()) {
      check.problems.push_back(name + " before the purge: " + problem);
      continue;
    }
    std::vector<BaseMessage> now = ReadBaseMessages(
        BytesOf(after, name + ".DAT"), BytesOf(after, name + ".BIN"), &problem, &orphan);
    if (!problem.empty()) check.problems.push_back(name + ": " + problem);
    std::erase_if(was, board_of_left);
    std::erase_if(now, board_of_left);
    // The board's messages before the purge, in their order, then only the
    // writer's.
    size_t i = 0;
    for (; i < now.size() && i < was.size(); ++i) {
      if (now[i] != was[i]) break;
    }
    if (i != was.size()) {
      // The comparison stops at the first difference, and all from there on count as lost: with 10
      // messages before and 7 matching, lost grows by 3 even if some of them lie further on.
      check.lost += static_cast<int64_t>(was.size() - i);
      check.problems.push_back(name + ": message " + std::to_string(i) +
                               " is not the one that was there (" + std::to_string(was.size() - i) +
                               " of the board's after it)");
    }
    // Goes on from where the match ended, so a board message out of its place is reported here as
    // well.
    for (; i < now.size(); ++i) {
      if (!Writers(now[i])) {
        check.problems.push_back(name + ": message " + std::to_string(i) +
                                 " after the board's own is not the writer's");
      }
    }
  }
  return check;
}

std::vector<std::string> CheckBoardLines(const BoardFiles& before, const BoardFiles& after,
                                         const std::set<int32_t>& gone) {
  auto board_lines = [&](const BoardFiles& board) {
    std::vector<std::string> lines = Lines(BytesOf(board, "HANDLES.UIP"));
    std::erase_if(lines, [&](const std::string& line) {
      // Applied to both states, so a purged user's line is no difference whether it is still there
      // or not.
      return line.rfind(kWriterLinePrefix, 0) == 0 || gone.count(HandleLineUser(line)) != 0;
    });
    return lines;
  };
  const std::vector<std::string> was = board_lines(before);
  const std::vector<std::string> now = board_lines(after);
  if (was == now) return {};
  auto differ = std::mismatch(was.begin(), was.end(), now.begin(), now.end());
  return {"HANDLES.UIP: the board's line " + std::to_string(differ.first - was.begin() + 1) +
          " is not the one that was there (" + std::to_string(was.size()) + " lines before, " +
          std::to_string(now.size()) + " now)"};
}

std::vector<std::string> CheckUsers(const BoardFiles& before, const BoardFiles& after,
                                    const std::set<int32_t>& users, UnmarkedUsers rule,
                                    std::set<int32_t>* unmarked) {
  std::vector<std::string> problems;
  // The writer's e-mails to a purged user are no trace the purge left.
  BoardFiles board_only = after;
  // Only the copy changes: a missing EMAIL.DAT becomes an empty entry in it, and after keeps its
  // files for the checks below.
  std::string& dat = board_only["MSGS/EMAIL.DAT"];
  std::string kept;
  for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
    if (Int32At(dat.substr(at, mh::kSize), mh::kMessageId) < kFirstWriterId) {
      kept += dat.substr(at, mh::kSize);
    }
  }
  dat = kept;
  for (int32_t u : users) {
    if (!MarkedDeleted(after, u)) {
      // The set is added to and not cleared first, so users the caller left in it are checked
      // below too.
      unmarked->insert(u);
      continue;
    }
    for (const std::string& trace : TracesOf(board_only, u)) {
      problems.push_back("selected user " + std::to_string(u) + " is marked deleted but keeps " +
                         trace);
    }
  }
  auto had = HoldingsOfUsers(before, *unmarked);
  auto has = HoldingsOfUsers(after, *unmarked);
  // The kind is what stands before the first colon, or the whole holding when it has none.
  auto kind = [](const std::string& holding) { return holding.substr(0, holding.find(':')); };
  for (int32_t u : *unmarked) {
    // Each holding from before uses up one equal holding from now, so two equal ones before and
    // one now leave one lost.
    std::multiset<std::string> now(has[u].begin(), has[u].end());
    std::set<std::string> kinds_now;
    for (const std::string& holding : has[u]) kinds_now.insert(kind(holding));
    for (const std::string& holding : had[u]) {
      auto it = now.find(holding);
      if (it != now.end()) {
        now.erase(it);
        continue;
      }
      const std::string what = kind(holding);
      const bool message = what.rfind("MSGS/", 0) == 0;
      const bool record = what == "record" || what == "index entry";
      // A purge under way may have taken votes, lines and files, or all of a user's messages of
      // one kind. If 2 of 3 messages of a kind remain, the third is a fault; if none remain, it is
      // not.
      if (rule == UnmarkedUsers::kPurgeUnderWay && !record &&
          !(message && kinds_now.count(what) != 0)) {
        continue;
      }
      // After an undo that is not finished, only the record and the index entry must be there.
      // Under kWhole neither exception applies and every loss is reported.
      if (rule == UnmarkedUsers::kUndoUnderWay && !record) continue;
      problems.push_back("selected user " + std::to_string(u) + " is not marked deleted but lost " +
                         (message && kinds_now.count(what) != 0 ? "part of " : "") + what);
    }
  }
  // Looks from the other side, at every user the run purged, to catch one outside the selection
  // that the loops above do not visit.
  for (int32_t u : PurgedUsers(before, after)) {
    if (users.count(u) == 0) problems.push_back("user " + std::to_string(u) + " was not selected");
  }
  return problems;
}

}  // namespace tamrel::test
