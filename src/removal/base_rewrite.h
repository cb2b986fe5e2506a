// What every step of one message base's rewrite shares: what is rewritten
// (the base, the users, the archive: the job, read-only), the two pairs of
// files (the one state the steps share and change), the one result, and the
// placing of a message the board stored during the rewrite. What a step
// hands the next goes in a struct of its own (FirstPassFound,
// HeaderSwitchHandoff, TextSwitchHandoff). The steps are
// first_pass.h, header_file_switch.h, text_file_switch.h and
// after_text_switch.h, called in that order by message_base_purge.cc;
// docs/BASE_REWRITE.md names what the board may do during each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "removal/base_pair.h"
#include "removal/base_replacement.h"
#include "removal/text_positions.h"

namespace tamrel {

class PurgeArchive;
struct FirstPassFound;

inline constexpr char kStalledStore[] =
    "a message was still being stored when the wait for it ended (a header without its "
    "text, or part of a header); base left as it is";

// Where a rewrite ends, or (from one of its steps) is to end. A step that
// fails names the stage its replacement is to be settled from; the rewrite
// ends at that stage, with the failure.
enum class Ended {
  kGoOn,         // the step is done; the next one follows
  kNoHeaders,    // the header file is empty: nothing to rewrite
  kNothingToDo,  // the base holds no message of the users (or none goes back)
  kLeft,         // failed before a replacement began, or one the next run settles
  kNotReplaced,  // failed; the replacement is dropped
  kDatReplaced,  // failed between the switches; the header file goes back
  kReplaced,     // both files are in place
};

// The outcome of a rewrite: where it ended, its first failure (empty while
// none) and lines to log that are no failure of it (a message left as the
// board wrote it, text bytes kept that no header claims, a follow-up after
// the switch that could not finish). The entry points log them once, notes
// first.
struct RewriteResult {
  Ended ended = Ended::kGoOn;
  std::string failure;
  std::vector<std::string> notes;

  // Records why (unless a failure is recorded already); answers false.
  bool Fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
    return false;
  }
  bool failed() const { return !failure.empty(); }
};

// Which way a rewrite goes: the users' messages out of the base (a purge),
// or archived messages back into it (/UNDO).
enum class Way { kPurge, kPutBack };

struct BaseRewrite {
  BaseRewrite(Env& env, Way way, std::vector<int32_t> users, std::string_view base_name,
              bool by_sender, PurgeArchive* archive, const char* procedure);

  // --- What is rewritten: set at the start, read by every step.
  Env& env;  // every file operation of the rewrite goes through it
  const Way way;
  const std::vector<int32_t> users;  // sorted; none when putting back
  // users as one flag per user number up to the highest (every header asks);
  // empty when that number is out of all proportion, and users is searched.
  const std::vector<bool> user_flags;
  const std::string base;
  const bool by_sender;
  const BaseFiles f;
  PurgeArchive* const archive;  // where removed messages are kept; may be null
  const char* const procedure;  // for the log
  // Whether the previous files stay open across their replacement, so that
  // what the board still writes into them is carried over.
  const bool carry_late;

  // --- The files: the one state every step changes, and hands on as it
  // leaves it.
  PreviousFiles old;
  NewFiles fresh;

  // Text bytes of the previous text file read ahead for the archive: the
  // users' texts lie in order, many of them in one window. A cache of
  // ArchiveMessage's own; no step counts on what it holds.
  std::string archive_window;
  int64_t archive_window_at = 0;

  RewriteResult result;
  bool Fail(std::string why) { return result.Fail(std::move(why)); }
  // Notes text bytes the board stored during the rewrite that no header
  // claimed: kept at the end of the text file.
  void NoteUnclaimed(int64_t bytes);
  // Why a base is left when the board leaves no quiet moment to switch one
  // of its files (what: "header file", "text file"): the next run, on a
  // calmer board, finishes it for the users waiting (their count).
  std::string TooBusy(std::string_view what, size_t waiting) const;
  // "base: why", for the log.
  std::string Line(std::string_view why) const;

  bool Owned(const uint8_t* header) const;
  int32_t Owner(const uint8_t* header) const;

  // Keeps one message with its text (what of it the text file holds) in the
  // archive; place -1 for one the board stored during the rewrite.
  // text_file_end: how far the text file was seen to reach by the look that
  // found the header, where that look came after the rewrite's last count
  // (old.bin_seen) — a text the board stored since is kept whole.
  bool ArchiveMessage(int64_t place, const uint8_t* header, std::string* why,
                      int64_t text_file_end = 0);
  bool FlushArchive(std::string* why);
  // Whether the archive holds messages not flushed yet.
  bool ArchiveUnflushed() const;
  // Appends old text bytes r, read from the previous text file, to the new
  // text file; *begin is where they went.
  bool CopyLateText(TextRange r, int64_t* begin, std::string* why);

  // Where a message the board stored during the rewrite goes. *offset is the
  // TextOffset its header takes in the new header file: a text below the
  // floor keeps its place among the kept texts; a later one goes to the end
  // of the new text file (once: a second header for the same text points at
  // the same copy). *keep is false for a message of the users when may_drop
  // (its header is not yet in a file the board reads): its text is left out
  // and it goes into the archive. False, with *why, when the text can't be
  // placed. A message left out is written to the archive, not flushed:
  // the look that carries it flushes the archive once, before anything
  // could make its leaving the board's (FlushArchive).
  // first: where a text below the floor lands.
  bool PlaceLateMessage(const FirstPassFound& first, const uint8_t* header, bool may_drop,
                        LateTexts* late, bool* keep, int32_t* offset, std::string* why);

  // Appends a copy of a header to the new header file once it is in place,
  // where the board appends too: the copy is found by reading back what was
  // added (*at, also noted in fresh.copies). A board program that measured the
  // file just before may have written its own header over it already: it
  // goes down again (and a later look finds one written over after that).
  bool AppendHeaderCopy(const Header& h, int64_t* at, std::string* why);
};

// Message ids in the log.
std::string MessageIdText(const uint8_t* header);

}  // namespace tamrel
