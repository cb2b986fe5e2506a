/*
 * Compares whole boards held in memory as maps from a relative path to the file's bytes. ReadBoard
 * and WriteBoard move such a snapshot from and to disk; the comparing functions take snapshots
 * from before a run, after a fault-free run and after the run under test, and answer a list of
 * problems that is empty when all is well. Message bases go through ReadBaseMessages first, which
 * blanks the text positions so that messages stay equal when a purge moves their text. PurgedUsers
 * supplies the users whose data may be gone, and TracesOf and HoldingsOf look at the same data
 * user by user.
 */
#include "board_state.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board_builder.h"
#include "common/text.h"
#include "test_util.h"

namespace tamrel::test {
namespace {

namespace fs = std::filesystem;
namespace mh = message_header_layout;

using Bytes = std::optional<std::string>;

// Keeps a missing file (nullopt) apart from an empty one, a difference the file comparisons depend
// on and BytesOf drops.
Bytes Find(const BoardFiles& files, const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// The bytes of a file, empty when the board has none, without a copy: the
// checks ask for the user file once per user of a large board.
const std::string& BytesOf(const BoardFiles& files, const std::string& path) {
  // Static, so the reference handed out for a missing file stays valid after the call.
  static const std::string kNone;
  auto it = files.find(path);
  return it == files.end() ? kNone : it->second;
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
  // The length is tested first, since the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() &&
         ToUpper(text.substr(text.size() - suffix.size())) == ToUpper(suffix);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string Describe(const Bytes& b) {
  return b ? std::to_string(b->size()) + " bytes" : std::string("missing");
}

// The size of the independently written pieces of a file, 0 for a file that
// is compared whole.
size_t PieceSize(const std::string& path) {
  if (path == "DATA/USERFILE.DAT") return user_layout::kSize;
  if (path == "DATA/USERFILE.IDX") return user_index_layout::kSize;
  if (StartsWith(path, kMessageDir) && EndsWithNoCase(path, ".QSC")) return qsc_layout::kCellSize;
  if (StartsWith(path, "DATA/VOTE") && EndsWithNoCase(path, ".DAT")) return vote_layout::kCellSize;
  return 0;
}

// Piece i of a file; a piece past the end reads as zeros (a file lengthened
// past it would hold zeros there).
std::string Piece(const std::string& bytes, size_t i, size_t size) {
  std::string piece(size, '\0');
  // With pieces of 4 bytes, a file of 6 bytes gives its last 2 bytes and two zeros for piece 1,
  // and four zeros for piece 2.
  if (i * size < bytes.size()) {
    std::string have = bytes.substr(i * size, size);
    piece.replace(0, have.size(), have);
  }
  return piece;
}

// Accepts any mix of old and new pieces, because a run that stops midway has updated some records
// and not others. Each piece must still be entirely old or entirely new; a half-written one is a
// problem.
void ComparePieces(const std::string& path, const Bytes& before, const Bytes& after,
                   const Bytes& got, size_t size, std::vector<std::string>* problems) {
  if (!got) {
    // The file may be missing when it was missing before or is missing after the fault-free run;
    // then its absence is one of the two proper states.
    if (before && after) problems->push_back(path + ": missing");
    return;
  }
  // A missing side counts as 0 bytes, so a file that the run creates or deletes may have any
  // length up to that of the side that exists.
  size_t low = std::min(before ? before->size() : 0, after ? after->size() : 0);
  size_t high = std::max(before ? before->size() : 0, after ? after->size() : 0);
  if (got->size() < low || got->size() > high) {
    problems->push_back(path + ": " + std::to_string(got->size()) + " bytes, before " +
                        Describe(before) + ", after " + Describe(after));
    return;
  }
  // Rounded up, so that a partial last piece is compared too: 10 bytes in pieces of 4 make 3
  // pieces, the last filled up with zeros on both sides.
  size_t pieces = (got->size() + size - 1) / size;
  for (size_t i = 0; i < pieces; ++i) {
    std::string g = Piece(*got, i, size);
    if ((before && g == Piece(*before, i, size)) || (after && g == Piece(*after, i, size))) {
      continue;
    }
    problems->push_back(path + ": piece " + std::to_string(i + 1) + " is neither as before (" +
                        (before ? ByteDiff(g, Piece(*before, i, size)) : "missing") +
                        ") nor as after (" +
                        (after ? ByteDiff(g, Piece(*after, i, size)) : "missing") + ")");
  }
}

// One message base as ReadBaseMessages sees it. The messages are complete only when problem is
// empty, as reading stops at the first inconsistency; orphan is text that no header claims.
struct BaseState {
  std::vector<BaseMessage> messages;
  std::string problem;
  std::string orphan;
};

// A base whose files are missing reads as an empty, consistent one: no messages, no problem and no
// orphan.
BaseState ReadBase(const BoardFiles& files, const std::string& base) {
  BaseState s;
  s.messages = ReadBaseMessages(BytesOf(files, base + ".DAT"), BytesOf(files, base + ".BIN"),
                                &s.problem, &s.orphan);
  return s;
}

// The header with the fields a sysop mail of another run may differ in set
// to 0: its number, the length of its text, and the system ids (they come
// from NET.1, which a run may fail to find or read).
std::string MailShape(std::string header) {
  // Works on its own copy of the header. Two headers are comparable only when both went through
  // here; every field not blanked must then agree byte for byte.
  auto* p = reinterpret_cast<uint8_t*>(header.data());
  PutInt32(p, mh::kMessageId, 0);
  PutInt32(p, mh::kTextLength, 0);
  PutText(p, mh::kFromSystemId, "");
  PutText(p, mh::kToSystemId, "");
  return header;
}

bool Prefixes(const std::vector<BaseMessage>& all, const std::vector<BaseMessage>& head) {
  // The sizes are compared first because std::equal reads as many elements of all as head has.
  return all.size() >= head.size() && std::equal(head.begin(), head.end(), all.begin());
}

std::string MessageSummary(const std::vector<BaseMessage>& messages) {
  return std::to_string(messages.size()) + " messages";
}

// Sent mail belongs to its sender, a message of any other base to its addressee. The purge checks
// rest on this choice, since it decides whose messages may disappear.
int32_t OwnerOf(const std::string& base, const BaseMessage& m) {
  bool by_sender = base == "MSGS/SNTEMAIL";
  return GetInt32(reinterpret_cast<const uint8_t*>(m.header.data()),
                  by_sender ? mh::kFromUserNo : mh::kToUserNo);
}

// Matches got against before with the messages of some purged users left
// out, each such user's all of them (a user whose record could not be read
// is left alone entirely, so a run may purge fewer users than the fault-free
// one). Answers how many messages of got the match covers; the rest is new.
size_t MatchLeavingOutUsers(const std::string& base, const std::vector<BaseMessage>& before,
                            const std::vector<BaseMessage>& got, const std::set<int32_t>& purged,
                            std::vector<std::string>* problems) {
  // Walks before once while j marks the next unmatched message of got. With before A1 B1 A2 C1 and
  // A purged, got B1 C1 leaves out A twice and answers 2. Order counts: a kept message that has
  // moved is reported as lost.
  std::set<int32_t> left_out;
  size_t j = 0;
  for (const BaseMessage& m : before) {
    if (j < got.size() && got[j] == m) {
      ++j;
      continue;
    }
    int32_t owner = OwnerOf(base, m);
    if (purged.count(owner) == 0) {
      problems->push_back(base + ": lost a message of user " + std::to_string(owner) +
                          " who is not purged");
      // Claims everything as matched, so the callers do not report the remaining messages as
      // surplus on top of this problem.
      return got.size();
    }
    left_out.insert(owner);
  }
  // A user with a message left out may have none among the matched ones. In the example, got A1 B1
  // C1 matches three messages but leaves out A2, so A1 is reported. Messages from j on are new and
  // not looked at here.
  for (size_t i = 0; i < j; ++i) {
    if (left_out.count(OwnerOf(base, got[i])) != 0) {
      problems->push_back(base + ": keeps only some of user " +
                          std::to_string(OwnerOf(base, got[i])) + "'s messages");
      break;
    }
  }
  return j;
}

// The mail base after a faulted run: its messages before the purge less
// some purged users' (all of them, see above), then no mail or the run's
// mail; a failed store may leave the mail's text after the last text.
// *spool_entry: the entry the stored mail puts into the spool file.
void CompareMailBase(const std::string& base, const BaseState& b, const BaseState& a,
                     const BaseState& g, const std::string& got_dat, const BoardFiles& got,
                     const std::set<int32_t>& purged, std::string* spool_entry,
                     std::vector<std::string>* problems) {
  if (a.messages.empty()) {
    problems->push_back(base + ": the fault-free run left no mail");
    return;
  }
  // The fault-free run stores its mail last, so its last message is the pattern for the one new
  // message allowed here.
  const BaseMessage& mail = a.messages.back();
  size_t matched = MatchLeavingOutUsers(base, b.messages, g.messages, purged, problems);
  // The match never covers more messages than got holds, so the difference cannot wrap around. One
  // surplus message is the run's mail; two or more cannot be explained.
  if (g.messages.size() - matched > 1) {
    problems->push_back(base + ": " + std::to_string(g.messages.size() - matched) +
                        " messages more than before");
    return;
  }
  const std::string& error_log = BytesOf(got, kErrorLog);
  const std::string& purge_log = BytesOf(got, kPurgeLog);
  if (matched < g.messages.size()) {
    // With at most one message unmatched, the last one must be the new mail.
    const BaseMessage& m = g.messages.back();
    int32_t id = GetInt32(reinterpret_cast<const uint8_t*>(m.header.data()), mh::kMessageId);
    int32_t want_id =
        GetInt32(reinterpret_cast<const uint8_t*>(mail.header.data()), mh::kMessageId);
    // The number is blanked by MailShape and so tested on its own: it may be 0 or the fault-free
    // run's number, nothing else.
    if (MailShape(m.header) != MailShape(mail.header) || (id != 0 && id != want_id)) {
      problems->push_back(base + ": the mail's header differs from the fault-free run's (" +
                          ByteDiff(m.header, mail.header) + ")");
    }
    // The mail carries the purge log, or nothing when it could not be read.
    bool unread = error_log.find("modStartup Main - can't read") != std::string::npos;
    // An accepted text is either the whole purge log as this run left it or, if the error log
    // tells of a failed read, a bare CR LF. The spool entry set below takes its header from the
    // raw file, because the text position in m.header has been blanked.
    if (m.text != purge_log && !(unread && m.text == "\r\n")) {
      problems->push_back(base + ": the mail does not carry the purge log (" +
                          ByteDiff(m.text, purge_log) + ")");
    }
    *spool_entry = got_dat.substr(got_dat.size() - mh::kSize) + m.text;
  }
  // Loose text is accepted only when no mail was stored and the text is a beginning of the purge
  // log, whole or cut short. Once a header was stored its text is claimed, so nothing may follow
  // it.
  if (!g.orphan.empty() && (matched < g.messages.size() || !StartsWith(purge_log, g.orphan))) {
    problems->push_back(base + ".BIN: " + std::to_string(g.orphan.size()) +
                        " bytes after the last text that are no unstored mail");
  }
}

// The snapshot from before must be consistent, or nothing could be concluded from a comparison
// with it. The mail base alone may gain a message; every other base may only lose messages, and
// only those of purged users.
void CompareBase(const std::string& base, const BoardFiles& before, const BoardFiles& after,
                 const BoardFiles& got, const std::set<int32_t>& purged, std::string* spool_entry,
                 std::vector<std::string>* problems) {
  BaseState b = ReadBase(before, base), a = ReadBase(after, base), g = ReadBase(got, base);
  if (!b.problem.empty() || !b.orphan.empty()) {
    problems->push_back(base + ": the board before the run is no consistent base: " + b.problem);
    return;
  }
  if (!g.problem.empty()) {
    problems->push_back(base + ": " + g.problem);
    return;
  }
  if (base == kMailBase) {
    // Passed on before the orphan check below, since a failed store may leave loose text in the
    // mail base.
    CompareMailBase(base, b, a, g, BytesOf(got, base + ".DAT"), got, purged, spool_entry, problems);
    return;
  }
  if (!g.orphan.empty()) {
    problems->push_back(base + ".BIN: " + std::to_string(g.orphan.size()) +
                        " bytes after the last text");
  }
  size_t matched = MatchLeavingOutUsers(base, b.messages, g.messages, purged, problems);
  if (matched != g.messages.size()) {
    problems->push_back(base + ": " + MessageSummary(g.messages) + ", " +
                        std::to_string(g.messages.size() - matched) + " more than before");
  }
}

bool IsHandleList(const std::string& path) {
  return path == "HANDLES.UIP" || path == "NET4/HANDLES.FID";
}

// A handle list as before, or without the lines of some purged users (all of
// each one's lines), each line ended by CR LF.
void CompareHandleList(const std::string& path, const Bytes& before, const Bytes& got,
                       const std::set<int32_t>& purged, std::vector<std::string>* problems) {
  // Covers an unchanged list and one that is missing on both sides; after this, a list missing on
  // just one side is a problem.
  if (got == before) return;
  if (!got || !before) {
    problems->push_back(path + ": " + Describe(got) + ", before " + Describe(before));
    return;
  }
  // The same walk as for messages, by line: a line of before is either next in got or belongs to a
  // purged user.
  std::vector<std::string> kept = Lines(*got);
  std::set<int32_t> left_out;
  size_t j = 0;
  // The list as it should be, rebuilt from the matched lines. Lines drops the line ends, so only
  // the byte comparison at the end shows a lost CR LF or lines added after the last match.
  std::string rendered;
  for (const std::string& line : Lines(*before)) {
    if (j < kept.size() && kept[j] == line) {
      rendered += line + "\r\n";
      ++j;
      continue;
    }
    int32_t user = HandleLineUser(line);
    if (purged.count(user) == 0) {
      problems->push_back(path + ": lost \"" + line + "\"");
      return;
    }
    left_out.insert(user);
  }
  // A user who lost one line must have lost them all, as with messages.
  for (size_t i = 0; i < j; ++i) {
    if (left_out.count(HandleLineUser(kept[i])) != 0) {
      problems->push_back(path + ": keeps only some of user " +
                          std::to_string(HandleLineUser(kept[i])) + "'s lines");
    }
  }
  if (rendered != *got) problems->push_back(path + ": " + ByteDiff(*got, rendered));
}

// The paths of the boards' files, the purge archives' left out: an archive
// is named by the moment of its purge, and what it holds is proven by
// putting it back.
std::set<std::string> AllPaths(std::initializer_list<const BoardFiles*> boards) {
  // A set, so a path found in several snapshots is visited once, and a file present in just one of
  // them is not overlooked.
  std::set<std::string> paths;
  for (const BoardFiles* files : boards) {
    for (const auto& [path, bytes] : *files) {
      if (!IsArchivePath(path)) paths.insert(path);
    }
  }
  return paths;
}

// "MSGS/EMAIL" for "MSGS/EMAIL.DAT" and "MSGS/EMAIL.BIN"; empty otherwise.
std::string BaseOf(const std::string& path) {
  if (!StartsWith(path, kMessageDir)) return "";
  if (!EndsWithNoCase(path, ".DAT") && !EndsWithNoCase(path, ".BIN")) return "";
  // Both extensions accepted above have four characters, dot included. The result names the pair,
  // so its header and text files are compared together and once.
  return path.substr(0, path.size() - 4);
}

}  // namespace

// Splits at CR LF and keeps empty lines: "a\r\n\r\nb" gives "a", "" and "b". A last line without
// CR LF counts as a line, and a closing CR LF adds none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

int32_t HandleLineUser(const std::string& line) {
  // The user's number follows the first comma, and reading stops at the first character that is no
  // digit: "SMITH,12" gives 12. A line without a comma or number gives 0, which matches no purged
  // user because those numbers start at 1.
  size_t comma = line.find(',');
  if (comma == std::string::npos) return 0;
  return static_cast<int32_t>(std::atol(line.c_str() + comma + 1));
}

bool IsArchivePath(const std::string& path) {
  // The slash is part of the test, so a path counts only when it leads into an archive folder,
  // whichever directory holds that folder.
  return path.find("TAMREL.ARC/") != std::string::npos;
}

// Adds a message to the snapshot only; WriteBoard has to bring it to disk. Both files of the mail
// base must be in the map, as at() throws otherwise.
std::string AppendMail(BoardFiles* board, int32_t to, int32_t id, const std::string& text) {
  namespace mh = message_header_layout;
  std::string& dat = board->at("MSGS/EMAIL.DAT");
  std::string& bin = board->at("MSGS/EMAIL.BIN");
  // The first header serves as a template for the fields not set below. In an empty base there is
  // none, and resize makes it all zeros.
  std::string header = dat.substr(0, mh::kSize);
  header.resize(mh::kSize, '\0');
  auto* h = reinterpret_cast<uint8_t*>(header.data());
  PutInt32(h, mh::kToUserNo, to);
  PutInt32(h, mh::kMessageId, id);
  // Text positions count from 1, and the position must be taken before the text is added. With 100
  // bytes of text present and 20 to add, the header gets position 101 and length 20, which is
  // where ReadBaseMessages expects the next text.
  PutInt32(h, mh::kTextOffset, static_cast<int32_t>(bin.size() + 1));
  PutInt32(h, mh::kTextLength, static_cast<int32_t>(text.size()));
  dat += header;
  bin += text;
  return header;
}

// Turns a purged user's slot into that of somebody new, in the record and in the index entry. The
// user must lie within both files.
void GiveToANewcomer(BoardFiles* board, int32_t user) {
  std::string& records = board->at("DATA/USERFILE.DAT");
  const size_t r = static_cast<size_t>(user - 1) * user_layout::kSize;
  auto* record = reinterpret_cast<uint8_t*>(records.data() + r);
  PutInt16(record, user_layout::kDeleted, 0);
  PutInt16(record, user_layout::kSecurityLevel, 77);
  // The replacement has the length of what it replaces, here and in the index, so the records
  // behind it keep their places.
  records.replace(r + user_layout::kFlags.offset, 3, "NEW");
  std::string& index = board->at("DATA/USERFILE.IDX");
  const size_t i = static_cast<size_t>(user - 1) * user_index_layout::kSize;
  index.replace(i + user_index_layout::kHandle.offset, 8, "NEWCOMER");
}

std::vector<std::string> ArchiveNames(const BoardFiles& board) {
  const std::string root = "DATA/TAMREL.ARC/";
  std::set<std::string> names;
  for (const auto& [path, bytes] : board) {
    // A name counts only when a slash follows it, so a file directly in the root is no archive.
    // The set keeps one name per folder however many files are inside.
    const size_t end = path.find('/', root.size());
    if (path.starts_with(root) && end != std::string::npos) {
      names.insert(path.substr(root.size(), end - root.size()));
    }
  }
  // "-10" after "-9", as the tool lists them.
  std::vector<std::string> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    // Only names of different length that agree in their first 15 characters go by length, shorter
    // first; this also puts a name without a suffix before its numbered followers. All others go
    // by plain text order.
    return a.size() != b.size() && a.substr(0, 15) == b.substr(0, 15) ? a.size() < b.size() : a < b;
  });
  return sorted;
}

// The keys are relative to main_dir and use forward slashes on every platform, so they can be
// compared with literals such as "DATA/USERFILE.DAT". Folders without files leave no entry.
BoardFiles ReadBoard(const std::string& main_dir) {
  BoardFiles files;
  for (const auto& entry : fs::recursive_directory_iterator(main_dir)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), main_dir).generic_string()] =
        ReadFileBytes(entry.path().string());
  }
  return files;
}

// Turns the directory into the snapshot and touches only what differs. A caller that knows the
// present content can pass it as now and save the reading; it must match the disk, because a file
// wrongly listed as equal is not rewritten and an unlisted one is not removed.
void WriteBoard(const std::string& main_dir, const BoardFiles& files, const BoardFiles* now) {
  BoardFiles read;
  if (now == nullptr) {
    read = ReadBoard(main_dir);
    now = &read;
  }
  for (const auto& [path, bytes] : *now) {
    if (files.count(path) == 0) fs::remove(fs::path(main_dir) / path);
  }
  // Purge archives the snapshot holds none of go whole, empty folders
  // included (a run may die right after making one).
  if (std::none_of(files.begin(), files.end(),
                   [](const auto& f) { return IsArchivePath(f.first); })) {
    // The error code keeps an absent folder from throwing; no archive may ever have been made.
    std::error_code ec;
    fs::remove_all(fs::path(main_dir) / "DATA" / "TAMREL.ARC", ec);
    for (const auto& [path, bytes] : *now) {
      if (size_t at = path.find("TAMREL.ARC/"); at != std::string::npos) {
        // "TAMREL.ARC" has 10 characters, so the cut falls just before the slash:
        // "DATA/TAMREL.ARC/x" gives "DATA/TAMREL.ARC". This reaches archive folders outside DATA
        // as well.
        fs::remove_all(fs::path(main_dir) / path.substr(0, at + 10), ec);
      }
    }
  }
  for (const auto& [path, bytes] : files) {
    auto it = now->find(path);
    if (it == now->end() || it->second != bytes) {
      WriteFileBytes((fs::path(main_dir) / path).string(), bytes);
    }
  }
}

// Checks that the texts lie back to back in header order. With a text file of 30 bytes, a header
// at 1 with length 10 moves the expected position to 11, and one at 11 with length 20 moves it to
// 31; 31 - 1 equals the size, so nothing is left over.
std::vector<BaseMessage> ReadBaseMessages(const std::string& dat, const std::string& bin,
                                          std::string* problem, std::string* orphan) {
  problem->clear();
  orphan->clear();
  std::vector<BaseMessage> messages;
  int64_t next = 1;
  size_t count = dat.size() / mh::kSize;
  // Stops after the first problem, since the expected position means nothing from there on. The
  // message that caused it is still in the result, without its text.
  for (size_t i = 0; i < count && problem->empty(); ++i) {
    BaseMessage m{dat.substr(i * mh::kSize, mh::kSize), ""};
    auto* h = reinterpret_cast<uint8_t*>(m.header.data());
    int32_t offset = GetInt32(h, mh::kTextOffset);
    int32_t length = GetInt32(h, mh::kTextLength);
    // Blanked so that a message compares equal after a purge has removed texts in front of it and
    // moved its own. The position read above is the one used below.
    PutInt32(h, mh::kTextOffset, 0);
    // A header with position 0 or less has no text in this file, as network mail does; it keeps an
    // empty text and leaves the expected position where it was.
    if (offset >= 1) {
      if (offset != next) {
        *problem = "header " + std::to_string(i + 1) + " points at text position " +
                   std::to_string(offset) + " instead of " + std::to_string(next);
      } else if (offset - 1 + int64_t{length} > static_cast<int64_t>(bin.size())) {
        *problem = "header " + std::to_string(i + 1) + " points past the end of the text file";
      } else {
        m.text = bin.substr(static_cast<size_t>(offset - 1), static_cast<size_t>(length));
        // The sum is made in 64 bits, so a large position and length from a damaged header cannot
        // overflow.
        next = offset + int64_t{length};
      }
    }
    messages.push_back(std::move(m));
  }
  if (problem->empty() && dat.size() % mh::kSize != 0) {
    *problem = "a partial header of " + std::to_string(dat.size() % mh::kSize) +
               " bytes trails the header file";
  }
  // Text behind the last claimed byte is handed back for the caller to judge, because in the mail
  // base it can be acceptable. It stays empty when there is a problem.
  if (problem->empty() && next - 1 < static_cast<int64_t>(bin.size())) {
    *orphan = bin.substr(static_cast<size_t>(next - 1));
  }
  return messages;
}

bool IsWorkFile(const std::string& path) { return EndsWithNoCase(path, ".tamrel-work"); }

bool IsRecoveryFile(const std::string& path) {
  return EndsWithNoCase(path, ".TAMREL-RECOVER") || EndsWithNoCase(path, ".tamrel-undo");
}

// Judges a board left by a run in which something failed. Each file must be as before, as after
// the fault-free run, or in one of the mixed states its kind allows. Files that only the run
// itself works with go to leftovers and are no problems here.
std::vector<std::string> CompareFaultedRun(const BoardFiles& before, const BoardFiles& after,
                                           const BoardFiles& got,
                                           std::vector<std::string>* leftovers) {
  std::vector<std::string> problems;
  // Taken from the fault-free run, so this is the largest set of users the faulted run may have
  // purged, not the set it did purge.
  const std::set<int32_t> purged = PurgedUsers(before, after);
  std::set<std::string> bases;
  // Set while the mail base is compared, and only when that base holds a new mail. The bases
  // therefore come before the other files; with the entry still empty, the spool file must be
  // exactly as before.
  std::string spool_entry;
  for (const std::string& path : AllPaths({&before, &after, &got})) {
    std::string base = BaseOf(path);
    if (!base.empty()) bases.insert(base);
  }
  for (const std::string& base : bases) {
    CompareBase(base, before, after, got, purged, &spool_entry, &problems);
  }
  for (const std::string& path : AllPaths({&before, &after, &got})) {
    // The two logs tell of the run itself and differ with each fault, so they are not compared;
    // the bases are already done.
    if (path == kPurgeLog || path == kErrorLog || !BaseOf(path).empty()) continue;
    Bytes b = Find(before, path), a = Find(after, path), g = Find(got, path);
    // Only a work or recovery file that belongs to neither proper state is set apart; one that was
    // there before is compared like any other file.
    if ((IsWorkFile(path) || IsRecoveryFile(path)) && !b && !a) {
      if (g) leftovers->push_back(path);
      continue;
    }
    // Files of independent records may mix old and new per record, handle lists may lose whole
    // users, and what is left must match one state in full.
    if (size_t size = PieceSize(path)) {
      ComparePieces(path, b, a, g, size, &problems);
    } else if (IsHandleList(path)) {
      CompareHandleList(path, b, g, purged, &problems);
    } else if (path == kSpoolFile && b && g) {
      // The spool file gets the mail exactly as the mail base got it.
      if (*g != *b && *g != *b + spool_entry) {
        problems.push_back(path + ": neither as before nor with the stored mail added (" +
                           ByteDiff(*g, *b + spool_entry) + ")");
      }
    } else if (g != b && g != a && !(g && g->empty() && (!a || !b))) {
      // (A file the run deletes is emptied first, by the board's convention,
      // so a failed deletion may leave it empty; a file the run creates by
      // appending may be left empty when the append failed.)
      problems.push_back(path + ": " + Describe(g) + ", neither as before (" +
                         (b && g ? ByteDiff(*g, *b) : Describe(b)) + ") nor as after (" +
                         (a && g ? ByteDiff(*g, *a) : Describe(a)) + ")");
    }
  }
  return problems;
}

// Stricter than CompareFaultedRun: the board must have reached the state after the fault-free run,
// and only what depends on the number of mails sent may differ. Here purged is given by the
// caller.
std::vector<std::string> CompareRerun(const BoardFiles& before, const BoardFiles& after,
                                      const BoardFiles& got, const std::set<int32_t>& purged) {
  std::vector<std::string> problems;
  std::set<std::string> bases;
  const std::set<std::string> mail_traces = {"DATA/SPOOL.NET", "DATA/DBSEQ.DAT",
                                             "DATA/STATTOSK.DAT"};
  for (const std::string& path : AllPaths({&before, &after, &got})) {
    if (path == kPurgeLog || path == kErrorLog || mail_traces.count(path) != 0) continue;
    if (StartsWith(path, "NODE/IN") && EndsWithNoCase(path, ".QUE")) continue;
    Bytes a = Find(after, path), g = Find(got, path);
    // A work or recovery file is a problem at this point, even if it was there before the run.
    if (IsWorkFile(path) || IsRecoveryFile(path)) {
      if (g) problems.push_back(path + ": left over");
      continue;
    }
    std::string base = BaseOf(path);
    if (!base.empty()) {
      bases.insert(base);
      continue;
    }
    // Taken only when both sides have the same size and at least one record, so the counter lies
    // within the data. Otherwise the plain comparison below reports the difference.
    if (path == "DATA/USERFILE.DAT" && a && g && a->size() == g->size() &&
        a->size() >= user_layout::kSize) {
      // The sysop's mail counter counts the mails the runs sent.
      std::string want = *a, have = *g;
      // The field is blanked at the start of the file, that is in user 1's record alone; a changed
      // counter of another user still shows.
      PutInt32(reinterpret_cast<uint8_t*>(want.data()), user_layout::kEmailsSent, 0);
      PutInt32(reinterpret_cast<uint8_t*>(have.data()), user_layout::kEmailsSent, 0);
      if (have != want) problems.push_back(path + ": " + ByteDiff(have, want));
      continue;
    }
    if (g != a) {
      problems.push_back(path + ": " + Describe(g) + ", not as after a fault-free run (" +
                         (a && g ? ByteDiff(*g, *a) : Describe(a)) + ")");
    }
  }

  for (const std::string& base : bases) {
    BaseState b = ReadBase(before, base), a = ReadBase(after, base), g = ReadBase(got, base);
    if (!g.problem.empty()) {
      problems.push_back(base + ": " + g.problem);
      continue;
    }
    bool mail_base = base == kMailBase;
    // Loose text is tolerated only in the mail base and only when it begins like a sysop mail: a
    // run that failed between text and header leaves such a text.
    if (!g.orphan.empty() && !(mail_base && StartsWith(g.orphan, "Tamrel v"))) {
      problems.push_back(base + ".BIN: " + std::to_string(g.orphan.size()) +
                         " bytes after the last text");
    }
    // Every kept message is there, with its text; no purged user's is.
    std::multiset<std::pair<std::string, std::string>> have;
    // A multiset, as two messages may be identical in header and text. Each one found below is
    // taken out, so two before the run need two afterwards.
    for (const BaseMessage& m : g.messages) {
      if (purged.count(OwnerOf(base, m)) != 0) {
        problems.push_back(base + ": holds a message of purged user " +
                           std::to_string(OwnerOf(base, m)));
      }
      have.insert({m.header, m.text});
    }
    for (const BaseMessage& m : b.messages) {
      if (purged.count(OwnerOf(base, m)) != 0) continue;
      auto it = have.find({m.header, m.text});
      if (it == have.end()) {
        problems.push_back(base + ": lost a message of user " + std::to_string(OwnerOf(base, m)));
      } else {
        have.erase(it);
      }
    }
    // The kept messages, then (in the mail base, when the fault-free run
    // sent the sysop its notification) one sysop mail from each run that
    // purged somebody: none, one or two.
    std::vector<BaseMessage> want = a.messages;
    size_t mails = 0;
    if (mail_base && !want.empty() && StartsWith(want.back().text, "Tamrel v")) {
      // A copy, because the element itself goes with pop_back. What stays in want are the kept
      // messages alone.
      BaseMessage mail = want.back();
      want.pop_back();
      // Counts the sysop mails that follow the kept messages and stops at the first message of
      // another kind. With 5 kept messages and 7 in got, the last two being mails, mails becomes 2
      // and 5 + 2 accounts for all.
      for (size_t i = want.size(); i < g.messages.size(); ++i, ++mails) {
        if (MailShape(g.messages[i].header) != MailShape(mail.header) ||
            !StartsWith(g.messages[i].text, "Tamrel v")) {
          break;
        }
      }
    }
    // The kept messages must also come first and in their old order, which the search by content
    // above does not show.
    if (mails > 2 || g.messages.size() != want.size() + mails || !Prefixes(g.messages, want)) {
      problems.push_back(base + ": " + MessageSummary(g.messages) +
                         ", not those of a fault-free run (" + MessageSummary(a.messages) + ")");
    }
  }

  for (const char* list : {"HANDLES.UIP", "NET4/HANDLES.FID"}) {
    // The loop over the files has already compared the lists as a whole; this pass names each line
    // that a user who was not purged has lost.
    std::vector<std::string> kept = Lines(BytesOf(got, list));
    std::multiset<std::string> have(kept.begin(), kept.end());
    for (const std::string& line : Lines(BytesOf(before, list))) {
      if (purged.count(HandleLineUser(line)) != 0) continue;
      if (have.count(line) == 0) problems.push_back(std::string(list) + ": lost \"" + line + "\"");
    }
  }
  return problems;
}

namespace {

// The user whose personal file "DATA/MM<u>.<n>", "DATA/AB<u>.DAT" or
// "DATA/IRC<u>.DAT" is (letter case aside); 0 for any other path.
int32_t PersonalFileUser(const std::string& path) {
  // The rest works on the upper-case name, but the directory must be written exactly so.
  if (!StartsWith(path, "DATA/")) return 0;
  std::string name = ToUpper(path.substr(5));
  for (const char* kind : {"MM", "AB", "IRC"}) {
    if (!StartsWith(name, kind)) continue;
    // At most 9 digits are taken, so the number fits 32 bits. After a longer number the next
    // character is a digit instead of a dot, and the answer is 0.
    size_t at = std::string(kind).size(), end = at;
    while (end < name.size() && end - at < 9 && name[end] >= '0' && name[end] <= '9') ++end;
    if (end == at || end >= name.size() || name[end] != '.') return 0;
    std::string rest = name.substr(end + 1);
    bool numbered = !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
    // The kind decides which extension counts: "DATA/mm12.3" is user 12's, while "DATA/AB12.3" is
    // nobody's.
    if (std::string(kind) == "MM" ? !numbered : rest != "DAT") return 0;
    return static_cast<int32_t>(std::atol(name.c_str() + at));
  }
  return 0;
}

}  // namespace

// Checks that a user is marked only once everything else of theirs is gone, which must hold at
// whatever moment a run stopped. The users come from got itself, so no fault-free run is needed
// for comparison.
std::vector<std::string> TracesOfMarkedUsers(const BoardFiles& before, const BoardFiles& got) {
  std::vector<std::string> problems;
  const std::set<int32_t> marked = PurgedUsers(before, got);
  if (marked.empty()) return problems;
  auto traced = [&](int32_t user, const std::string& what) {
    problems.push_back("user " + std::to_string(user) + " is marked deleted but " + what);
  };
  std::set<std::string> bases;
  for (const auto& [path, bytes] : got) {
    if (std::string base = BaseOf(path); !base.empty()) bases.insert(base);
    // The answer 0 for other files is never in marked, as user numbers start at 1.
    if (int32_t user = PersonalFileUser(path); marked.count(user) != 0) {
      traced(user, "keeps " + path);
    }
    if (IsHandleList(path)) {
      for (const std::string& line : Lines(bytes)) {
        if (marked.count(HandleLineUser(line)) != 0) {
          traced(HandleLineUser(line), "has a line in " + path + ": \"" + line + "\"");
        }
      }
    }
    if (StartsWith(path, "DATA/VOTE") && EndsWithNoCase(path, ".DAT")) {
      for (int32_t user : marked) {
        // Each user has one cell, in the order of the numbers. A file that ends before the cell
        // holds no vote of that user.
        size_t at = static_cast<size_t>(user - 1) * vote_layout::kCellSize;
        if (at + vote_layout::kCellSize <= bytes.size() &&
            GetInt16(reinterpret_cast<const uint8_t*>(bytes.data()) + at, Int16Field{0}) != 0) {
          traced(user, "has a vote in " + path);
        }
      }
    }
  }
  for (const std::string& base : bases) {
    for (const BaseMessage& m : ReadBase(got, base).messages) {
      int32_t owner = OwnerOf(base, m);
      if (marked.count(owner) != 0) traced(owner, "owns a message in " + base);
    }
  }
  return problems;
}

// Finds users whose deleted field is set in after but not in before, so those deleted earlier are
// left out. A record that before is too short to hold counts as not deleted, and a partial record
// at the end of after is ignored.
std::set<int32_t> PurgedUsers(const BoardFiles& before, const BoardFiles& after) {
  std::set<int32_t> users;
  const std::string& b = BytesOf(before, "DATA/USERFILE.DAT");
  const std::string& a = BytesOf(after, "DATA/USERFILE.DAT");
  for (size_t at = 0; at + user_layout::kSize <= a.size(); at += user_layout::kSize) {
    auto deleted = [&](const std::string& file) {
      return at + user_layout::kSize <= file.size() &&
             GetInt16(reinterpret_cast<const uint8_t*>(file.data()) + at, user_layout::kDeleted) !=
                 0;
    };
    // The offset gives the number, counted from 1: a record at twice the record size is user 3.
    if (deleted(a) && !deleted(b)) users.insert(static_cast<int32_t>(at / user_layout::kSize) + 1);
  }
  return users;
}

std::vector<std::string> TracesOf(const BoardFiles& board, int32_t user) {
  // Indexing the map yields an empty list for a user without traces.
  return TracesOf(board, std::set<int32_t>{user})[user];
}

std::map<int32_t, std::vector<std::string>> TracesOf(const BoardFiles& board,
                                                     const std::set<int32_t>& users) {
  std::map<int32_t, std::vector<std::string>> traces;
  for (const char* base : {"MSGS/EMAIL", "MSGS/SNTEMAIL", "MSGS/ONELINE"}) {
    const std::string& dat = BytesOf(board, std::string(base) + ".DAT");
    const Int32Field owner = std::string(base) == "MSGS/SNTEMAIL" ? mh::kFromUserNo : mh::kToUserNo;
    // Reads the headers directly instead of through ReadBase, which stops at the first
    // inconsistency; a header is thus found even when the texts do not fit. A partial header at
    // the end is passed over.
    for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
      int32_t user = GetInt32(reinterpret_cast<const uint8_t*>(dat.data()) + at, owner);
      if (users.count(user) != 0) {
        traces[user].push_back(std::string(base) + ".DAT: header " +
                               std::to_string(at / mh::kSize + 1));
      }
    }
  }
  for (const char* list : {"HANDLES.UIP", "NET4/HANDLES.FID"}) {
    for (const std::string& line : Lines(BytesOf(board, list))) {
      if (int32_t user = HandleLineUser(line); users.count(user) != 0) {
        traces[user].push_back(std::string(list) + ": \"" + line + "\"");
      }
    }
  }
  for (const auto& [path, bytes] : board) {
    if (StartsWith(path, "DATA/VOTE") && EndsWithNoCase(path, ".DAT")) {
      for (int32_t user : users) {
        size_t at = static_cast<size_t>(user - 1) * vote_layout::kCellSize;
        if (at + vote_layout::kCellSize <= bytes.size() &&
            GetInt16(reinterpret_cast<const uint8_t*>(bytes.data()) + at, Int16Field{0}) != 0) {
          traces[user].push_back(path + ": the user's vote");
        }
      }
    }
    // A personal file: DATA/MM<user>.<n>, DATA/AB<user>.DAT, DATA/IRC<user>.DAT.
    for (const char* kind : {"DATA/MM", "DATA/AB", "DATA/IRC"}) {
      if (!StartsWith(path, kind)) continue;
      const size_t digits = std::string(kind).size();
      const size_t end = path.find_first_not_of("0123456789", digits);
      // Needs at least one digit, something behind the digits, and no more than 9 of them, so that
      // the number fits 32 bits.
      if (end == digits || end == std::string::npos || end - digits > 9) continue;
      const int32_t user = static_cast<int32_t>(std::atol(path.c_str() + digits));
      if (users.count(user) == 0) continue;
      // The name is built again from the number and compared, so leading zeros do not pass:
      // "DATA/MM007.1" is no file of user 7. Letter case counts here too, unlike in
      // PersonalFileUser.
      const std::string u = std::to_string(user);
      // "DATA/MM" and the dot make 8 characters, so the extension of "DATA/MM12.3" starts at 10.
      // It must be made of digits and must not be empty.
      bool numbered = StartsWith(path, "DATA/MM" + u + ".") &&
                      path.find_first_not_of("0123456789", 8 + u.size()) == std::string::npos &&
                      path.size() > 8 + u.size();
      if (numbered || path == "DATA/AB" + u + ".DAT" || path == "DATA/IRC" + u + ".DAT") {
        traces[user].push_back(path);
      }
    }
  }
  return traces;
}

std::vector<std::string> HoldingsOf(const BoardFiles& board, int32_t user) {
  // The list is moved out of the temporary map before that map is destroyed.
  return std::move(HoldingsOfUsers(board, {user})[user]);
}

// Lists all that the board holds for each user, content included, so that comparing the lists from
// two boards shows whether a user was left untouched. Messages come with blanked text positions,
// so other users' removed messages make no difference.
std::map<int32_t, std::vector<std::string>> HoldingsOfUsers(const BoardFiles& board,
                                                            const std::set<int32_t>& users) {
  std::map<int32_t, std::vector<std::string>> holdings;
  auto piece = [&](const std::string& file, int32_t user, size_t size) {
    const std::string& bytes = BytesOf(board, file);
    size_t at = static_cast<size_t>(user - 1) * size;
    // A record that is not wholly in the file becomes "(none)", which differs from a record full
    // of zeros.
    return at + size <= bytes.size() ? bytes.substr(at, size) : std::string("(none)");
  };
  // A vote cell past the file's end is no vote, as the board reads it: the
  // same holding as a cell of zeros (a purge that lengthens the file for
  // the users it takes gives a user it left such a cell).
  auto vote = [&](const std::string& file, int32_t user) {
    const std::string& bytes = BytesOf(board, file);
    size_t at = static_cast<size_t>(user - 1) * vote_layout::kCellSize;
    std::string cell(vote_layout::kCellSize, '\0');
    // The test is needed because copy throws when its start lies past the end. A cell cut short by
    // the end of the file keeps its zeros behind the bytes it has.
    if (at < bytes.size()) bytes.copy(cell.data(), std::min(cell.size(), bytes.size() - at), at);
    return cell;
  };
  auto add = [&](int32_t user, std::string holding) {
    // Lets the loops below pass on whatever owner they meet, 0 included; only the users asked for
    // get an entry.
    if (users.count(user) != 0) holdings[user].push_back(std::move(holding));
  };
  for (int32_t user : users) {
    add(user, "record: " + piece("DATA/USERFILE.DAT", user, user_layout::kSize));
    add(user, "index entry: " + piece("DATA/USERFILE.IDX", user, user_index_layout::kSize));
  }
  for (const char* base : {"MSGS/EMAIL", "MSGS/SNTEMAIL", "MSGS/ONELINE"}) {
    for (const BaseMessage& m : ReadBase(board, base).messages) {
      add(OwnerOf(base, m), std::string(base) + ": " + m.header + m.text);
    }
  }
  for (const auto& [path, bytes] : board) {
    if (IsHandleList(path)) {
      for (const std::string& line : Lines(bytes)) add(HandleLineUser(line), path + ": " + line);
    } else if (StartsWith(path, "DATA/VOTE") && EndsWithNoCase(path, ".DAT")) {
      // Every user asked for gets an entry for each vote file, with or without a vote, so the
      // lists of two boards with the same vote files stay comparable.
      for (int32_t user : users) add(user, path + ": " + vote(path, user));
    } else if (int32_t user = PersonalFileUser(path); user != 0) {
      add(user, path + ": " + bytes);
    }
  }
  return holdings;
}

bool MarkedDeleted(const BoardFiles& board, int32_t user) {
  const std::string& records = BytesOf(board, "DATA/USERFILE.DAT");
  const std::string& index = BytesOf(board, "DATA/USERFILE.IDX");
  size_t r = static_cast<size_t>(user - 1) * user_layout::kSize;
  size_t i = static_cast<size_t>(user - 1) * user_index_layout::kSize;
  // Both the record and the index entry must be wholly present; a user missing from either file is
  // not marked.
  if (r + user_layout::kSize > records.size() || i + user_index_layout::kSize > index.size()) {
    return false;
  }
  UserIndexRecord entry = DecodeUserIndexRecord(reinterpret_cast<const uint8_t*>(index.data()) + i);
  // Both marks are required: the deleted field must be exactly 1 and the handle in the index must
  // begin with the marker. A purge that got only one of them written answers false here, while
  // PurgedUsers looks at the record alone and takes any value but 0.
  return GetInt16(reinterpret_cast<const uint8_t*>(records.data()) + r, user_layout::kDeleted) ==
             1 &&
         entry.handle.rfind(kDeletedMarker, 0) == 0;
}

// Drops the logs, the archives and a few named files from its own copy. Both boards have to go
// through here before DifferingFiles, or the dropped files show up as gone or new.
BoardFiles LastingFiles(BoardFiles board) {
  std::erase_if(board, [](const auto& file) {
    const std::string& path = file.first;
    // The endings match these files in whichever directory they lie.
    return path == kPurgeLog || path == kErrorLog || path.ends_with("NLKDATA.DAT") ||
           path.ends_with("SYSPATHS.BAK") || IsArchivePath(path);
  });
  return board;
}

// Checks both ways: files of want that are gone or changed, then files that only got has. Unlike
// CompareFaultedRun it knows no permitted differences.
std::vector<std::string> DifferingFiles(const BoardFiles& want, const BoardFiles& got) {
  std::vector<std::string> problems;
  for (const auto& [path, bytes] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      problems.push_back(path + " is gone");
    } else if (it->second != bytes) {
      problems.push_back(path + " differs: " + ByteDiff(it->second, bytes));
    }
  }
  for (const auto& [path, bytes] : got) {
    if (want.count(path) == 0) problems.push_back(path + " is new");
  }
  return problems;
}

}  // namespace tamrel::test
