#include "removal/handle_list.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"
#include "removal/append_wait.h"
#include "removal/live_switch.h"
#include "removal/purge_archive.h"

namespace tamrel {
namespace {

constexpr char kProcedure[] = "ScrubUser";
constexpr char kModule[] = "modNalk";
constexpr size_t kBufferSize = 1 << 16;
// Times a list is filtered again because it grew during its pass, where late
// lines can't be carried over after the replacement.
constexpr int kMaxPasses = 5;

// Removes the work copy when the filtering does not complete.
class WorkCopy {
 public:
  WorkCopy(Env& env, std::string path) : env_(env), path_(std::move(path)) {}
  ~WorkCopy() {
    if (!kept_) KillFile(env_, path_);
  }
  WorkCopy(const WorkCopy&) = delete;
  WorkCopy& operator=(const WorkCopy&) = delete;
  void Keep() { kept_ = true; }
  const std::string& path() const { return path_; }

 private:
  Env& env_;
  std::string path_;
  bool kept_ = false;
};

bool Fail(const std::string& description) {
  LogFailure(kProcedure, kModule, description);
  return false;
}

// One filtering of a list into its work copy. The list stays open: after
// the work copy has replaced it, lines that a board program (which opened the
// list just before) still writes into it are carried over.
struct Pass {
  Pass(const std::vector<int32_t>* users, const std::vector<PlacedLine>& put_back)
      : filter(users, put_back) {}
  std::unique_ptr<File> list;
  int64_t offset = 0;  // how far the list was read
  HandleLineFilter filter;
};

// Filters what the list holds past pass->offset, up to its end as it is when
// read, onto the work copy's end at *written; a last line part-way written is
// given a moment to finish.
bool FilterToEnd(Env& env, const std::string& path, Pass* pass, File* work, int64_t* written,
                 std::string* err) {
  File* list = pass->list.get();
  HandleLineFilter& filter = pass->filter;
  std::vector<char> buf(kBufferSize);
  std::string out;
  int64_t& offset = pass->offset;
  int waits = 0;
  auto flush = [&]() {
    bool ok = work->WriteAt(*written, out.data(), out.size(), err);
    *written += static_cast<int64_t>(out.size());
    out.clear();
    return ok;
  };
  for (;;) {
    int64_t size = list->Size(err);
    if (size < 0) return false;
    if (size < offset) {
      *err = path + " shrank while it was being filtered";
      return false;
    }
    if (size > offset) {
      size_t got = 0;
      size_t want = static_cast<size_t>(std::min<int64_t>(size - offset, kBufferSize));
      if (!list->ReadAt(offset, buf.data(), want, &got, err)) return false;
      if (got == 0) {
        *err = path + " shrank while it was being filtered";
        return false;
      }
      filter.Feed(buf.data(), got, &out);
      offset += static_cast<int64_t>(got);
      if (out.size() >= kBufferSize && !flush()) return false;
      continue;
    }
    // Caught up. A last line without its ending may be a board program in the
    // middle of adding it: give it a moment to finish.
    if (filter.LineOpen() && waits < AppendWaitSettings().retries) {
      ++waits;
      PauseForWriter(env);
      continue;
    }
    break;
  }
  filter.Finish(&out);
  return flush() && work->Sync(err);
}

// Filters the list into the work copy, up to its end as it is when read.
bool FilterPass(Env& env, const std::string& path, const std::string& work_path, Pass* pass,
                bool* changed, std::string* err) {
  pass->list = env.OpenFile(path, OpenMode::kRead, err);
  if (!pass->list) return false;
  auto work = env.OpenFile(work_path, OpenMode::kTruncate, err);
  if (!work) return false;
  int64_t written = 0;
  if (!FilterToEnd(env, path, pass, work.get(), &written, err)) return false;
  *changed = pass->filter.Changed();
  return true;
}

// Filters the lines added to the list since the pass's last look onto the
// work copy's end.
bool CatchUp(Env& env, const std::string& path, const std::string& work_path, Pass* pass,
             std::string* err) {
  auto work = env.OpenFile(work_path, OpenMode::kWrite, err);
  if (!work) return false;
  int64_t written = work->Size(err);
  return written >= 0 && FilterToEnd(env, path, pass, work.get(), &written, err);
}

// Puts the lines the filter dropped since the first *archived into the
// archive with their places, and flushes it.
bool ArchiveDropped(PurgeArchive* archive, const std::string& path, const HandleLineFilter& filter,
                    size_t* archived, std::string* err) {
  const auto& dropped = filter.dropped();
  for (; *archived < dropped.size(); ++*archived) {
    const HandleLineFilter::Dropped& d = dropped[*archived];
    if (!archive->Add(kArchivedLines, {path, d.place, d.line}, err)) return false;
  }
  return archive->Flush(err);
}

// After the replacement: appends the kept lines a board program wrote into
// the old list since the pass's last look to the new list; with grace, gives
// one that opened the old list just before the switch (and has it open for
// writing still) a moment to finish first. False, with *err, on failure.
bool CarryLateLines(Env& env, const std::string& path, Pass* pass, PurgeArchive* archive,
                    size_t* archived, bool grace, std::string* err) {
  if (grace && !NobodyWrites(env, {pass->list.get()})) GraceForWriter(env);
  int64_t size = pass->list->Size(err);
  if (size < 0) return false;
  if (size <= pass->offset) return true;
  std::string late(static_cast<size_t>(size - pass->offset), '\0');
  size_t got = 0;
  if (!pass->list->ReadAt(pass->offset, late.data(), late.size(), &got, err)) return false;
  pass->offset += static_cast<int64_t>(got);
  std::string out;
  pass->filter.Feed(late.data(), got, &out);
  pass->filter.Finish(&out);
  if (archive != nullptr && !ArchiveDropped(archive, path, pass->filter, archived, err)) {
    return false;
  }
  if (out.empty()) return true;
  auto list = env.OpenFile(path, OpenMode::kWrite, err);
  return list && AppendWholeAlone(list.get(), out, err);
}

class CaughtUpSwitch : public SwitchFollower {
 public:
  CaughtUpSwitch(Env& env, const std::string& path, const std::string& work_path, Pass* pass,
                 PurgeArchive* archive, size_t* archived, bool* carried, std::string* carry_err,
                 std::string* err)
      : env_(env),
        path_(path),
        work_path_(work_path),
        pass_(*pass),
        archive_(archive),
        archived_(*archived),
        carried_(*carried),
        carry_err_(*carry_err),
        err_(*err) {}

  bool Run() {
    WriterWait wait(env_);
    std::string why;
    switch (RunLiveSwitch(env_, this, work_path_, path_, &wait, &why, 2 * kSwitchTries - 1)) {
      case SwitchEnd::kSwitched:
        return true;
      case SwitchEnd::kFailed:
        return false;
      case SwitchEnd::kRefused:
        err_ = why;
        return false;
      case SwitchEnd::kHeldEveryTry:
        break;
      case SwitchEnd::kNoQuietMoment:
        // The last try found lines added: they go onto the work copy first.
        if (!CatchUpNow()) return false;
        break;
    }
    err_.clear();
    return ReplaceFollowedFile(env_, work_path_, path_, &err_);
  }

  // The pass left the work copy caught up; after a try that found lines
  // added, they are filtered onto it first.
  Prepared Prepare(WriterWait*) override {
    ++tries_;
    if (catch_up_) {
      catch_up_ = false;
      if (!CatchUpNow()) return Prepared::kFailed;
    }
    err_.clear();
    return Prepared::kTry;
  }

  bool StillAsLooked(WriterWait*, bool* failed) override {
    if (tries_ >= kSwitchTries) return true;
    int64_t size = pass_.list->Size(&err_);
    *failed = size < 0;
    return size == pass_.offset;
  }

  void CarryInMoment() override {
    carried_ = CarryLateLines(env_, path_, &pass_, archive_, &archived_, false, &carry_err_);
  }

  // Another program had the list open at that moment: it is adding a line,
  // which the next look finds.
  void Missed(bool another_program, WriterWait*) override {
    if (another_program) {
      PauseForWriter(env_);
    } else {
      catch_up_ = true;
    }
  }

 protected:
  Env& env() const { return env_; }

 private:
  bool CatchUpNow() {
    return CatchUp(env_, path_, work_path_, &pass_, &err_) &&
           (archive_ == nullptr ||
            ArchiveDropped(archive_, path_, pass_.filter, &archived_, &err_));
  }

  Env& env_;
  const std::string& path_;
  const std::string& work_path_;
  Pass& pass_;
  PurgeArchive* const archive_;
  size_t& archived_;
  bool& carried_;
  std::string& carry_err_;
  std::string& err_;
  int tries_ = 0;
  bool catch_up_ = false;
};

// Puts the work copy in place of the list where its pass left the board
// following it (the list stays open after its replacement). Lines the board
// adds before the switch are filtered onto the work copy's end, found at the
// last moment before the switch, so that they keep their place ahead of the
// lines added to the new list; the switch is tried again after each catch-up.
// Lines that went into the old list between the last look and the switch are
// carried in the moment of the switch (*carried false, with *carry_err, when
// that failed). Past kSwitchTries (a board that adds lines without a pause)
// the switch no longer waits for a look that finds none: what came since
// the last catch-up goes over in that moment. Past twice as many (a board
// program that has the list open at every try) the switch waits for the
// list to be free, and lines added meanwhile are carried after it.
bool SwitchCaughtUp(Env& env, const std::string& path, const std::string& work_path, Pass* pass,
                    PurgeArchive* archive, size_t* archived, bool* carried, std::string* carry_err,
                    std::string* err) {
  return CaughtUpSwitch(env, path, work_path, pass, archive, archived, carried, carry_err, err)
      .Run();
}

// What a list's switch made on its own keeps: the pass and what its
// follower reports (held first, so that it is there before the follower).
struct ListSwitchState {
  ListSwitchState(std::string list, const std::vector<int32_t>* users)
      : path(std::move(list)), work_path(WorkCopyName(path)), pass(users, {}) {}
  const std::string path;
  const std::string work_path;
  Pass pass;
  size_t archived = 0;
  bool carried = true;
  std::string carry_err, err;
};
class StandaloneListSwitch : private ListSwitchState, public CaughtUpSwitch {
 public:
  StandaloneListSwitch(Env& env, std::string list, const std::vector<int32_t>* users,
                       PurgeArchive* archive)
      : ListSwitchState(std::move(list), users),
        CaughtUpSwitch(env, path, work_path, &pass, archive, &archived, &carried, &carry_err,
                       &err) {}

  bool Start(std::string* why) {
    bool changed = false;
    return FilterPass(env(), path, work_path, &pass, &changed, why);
  }
};

}  // namespace

std::unique_ptr<SwitchFollower> HandleListSwitchFollower(Env& env, const std::string& path,
                                                         const std::vector<int32_t>* users,
                                                         PurgeArchive* archive, std::string* err) {
  auto follower = std::make_unique<StandaloneListSwitch>(env, path, users, archive);
  if (!follower->Start(err)) return nullptr;
  return follower;
}

bool HandleLineBelongsTo(const std::string& line, const std::vector<int32_t>& users) {
  const int32_t owner = HandleLineOwner(line);
  return owner != 0 && std::binary_search(users.begin(), users.end(), owner);
}

int32_t HandleLineOwner(const std::string& line) {
  // The second of the comma-separated fields (SplitToArray's second piece),
  // found without splitting: every line of every list passes here.
  std::string_view text(line);
  size_t first = text.find(',');
  std::string_view field;
  if (first != std::string_view::npos) {
    size_t second = text.find(',', first + 1);
    field = text.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  }
  double number = LeadingNumber(field);
  if (number != std::floor(number) || number < 1 || number > 2147483647.0) return 0;
  return static_cast<int32_t>(number);
}

HandleLineFilter::HandleLineFilter(const std::vector<int32_t>* users,
                                   std::vector<PlacedLine> put_back)
    : users_(users), put_back_(std::move(put_back)) {
  std::stable_sort(put_back_.begin(), put_back_.end(),
                   [](const PlacedLine& a, const PlacedLine& b) { return a.first < b.first; });
}

void HandleLineFilter::PutBack(bool all, std::string* out) {
  while (next_back_ < put_back_.size() && (all || put_back_[next_back_].first <= out_lines_)) {
    out->append(put_back_[next_back_++].second);
    out->append(kCrLf);
    ++out_lines_;
    changed_ = true;
  }
}

void HandleLineFilter::EndLine(std::string* out, bool crlf) {
  if (HandleLineBelongsTo(line_, *users_)) {
    changed_ = true;
    dropped_.push_back({lines_, line_});
  } else {
    PutBack(false, out);
    ++out_lines_;
    out->append(line_);
    out->append(kCrLf);
    if (!crlf) changed_ = true;
  }
  line_.clear();
  line_open_ = false;
  ++lines_;
}

void HandleLineFilter::Feed(const char* data, size_t n, std::string* out) {
  for (size_t i = 0; i < n;) {
    if (pending_cr_) {
      pending_cr_ = false;
      bool crlf = data[i] == '\n';
      EndLine(out, crlf);
      if (crlf) {
        ++i;
        continue;
      }
    }
    // Up to the next CR the bytes belong to the line, a lone LF included.
    const auto* cr = static_cast<const char*>(std::memchr(data + i, '\r', n - i));
    size_t end = cr == nullptr ? n : static_cast<size_t>(cr - data);
    if (end > i) {
      line_.append(data + i, end - i);
      line_open_ = true;
    }
    if (cr == nullptr) break;
    pending_cr_ = true;
    i = end + 1;
  }
}

void HandleLineFilter::Finish(std::string* out) {
  if (pending_cr_) {
    pending_cr_ = false;
    EndLine(out, false);
  } else if (line_open_) {
    EndLine(out, false);
  }
  PutBack(true, out);
}

std::string WorkCopyName(const std::string& path) { return path + ".tamrel-work"; }

namespace {

// FilterHandleList without the bookkeeping of kept users, the dropped lines
// kept in archive when it is not null; with put_back, PutLinesBack.
bool FilterList(Env& env, const std::string& list_path, const std::vector<int32_t>& users,
                PurgeArchive* archive, const std::vector<PlacedLine>& put_back = {}) {
  // Through a link the list it leads to is rewritten, and the link stays.
  const std::string path = FollowLinks(env, list_path);
  WorkCopy work(env, WorkCopyName(path));
  KillFile(env, work.path());
  std::string err;
  // Lines added after the pass's last look land in the old list. Where it
  // stays open after its replacement, they are carried over then; where it
  // does not, nobody can write into it any more, the purge must not hold it
  // either, and a list that grew during its pass is filtered again.
  const bool carry_late = env.ReplacedFileStaysOpen();
  std::unique_ptr<Pass> pass;
  for (int round = 1;; ++round) {
    bool changed = false;
    pass = std::make_unique<Pass>(&users, put_back);
    if (!FilterPass(env, path, work.path(), pass.get(), &changed, &err)) return Fail(err);
    if (!changed) return true;  // nothing to drop: the list stays as it is
    if (carry_late) break;
    int64_t now = pass->list->Size(&err);
    pass->list.reset();
    if (now < 0) return Fail(err);
    if (now == pass->offset) break;
    if (round == kMaxPasses) {
      return Fail(path + " kept growing while it was being filtered; left unchanged");
    }
  }
  size_t archived = 0;
  if (archive != nullptr && (!ArchiveDropped(archive, path, pass->filter, &archived, &err) ||
                             !NoteSwitching(archive, path, &err))) {
    return Fail(err);
  }
  bool carried = true;
  std::string carry_err;
  const bool replaced = carry_late ? SwitchCaughtUp(env, path, work.path(), pass.get(), archive,
                                                    &archived, &carried, &carry_err, &err)
                                   : ReplaceFileOrRewrite(env, work.path(), path, &err);
  if (!replaced) return Fail(err);
  work.Keep();
  if (carried && carry_late) {
    carried = CarryLateLines(env, path, pass.get(), archive, &archived, true, &carry_err);
  }
  if (!carried) {
    LogFailure(kProcedure, kModule,
               path + ": filtered, but lines added meanwhile may be missing: " + carry_err);
  }
  // The new list and its name on the disk before its users are marked.
  std::string flush_err;
  std::unique_ptr<File> written = env.OpenFile(path, OpenMode::kWrite, &flush_err);
  const bool on_disk =
      written && written->Sync(&flush_err) && SyncDirectoryOf(env, path, &flush_err);
  written.reset();
  if (archive != nullptr && !ArchiveDone(archive, path, &err)) {
    LogFailure(kProcedure, kModule,
               path + ": can't note the purge in " + archive->dir() + ": " + err);
  }
  if (!on_disk) return Fail(path + ": filtered, but it can't be flushed: " + flush_err);
  return true;
}

}  // namespace

bool PutLinesBack(Env& env, const std::string& path, std::vector<PlacedLine> lines) {
  static const std::vector<int32_t> kNobody;
  // Lines put back are no purge's: nothing goes into an archive.
  return lines.empty() || FilterList(env, path, kNobody, nullptr, lines);
}

bool FilterHandleList(const RemovalContext& context, const std::string& path,
                      const std::vector<int32_t>& users, KeptUsers* kept) {
  Env& env = context.env;
  if (FilterList(env, path, users, context.archive)) return true;
  // Which of the users have lines beyond the point of failure is not known:
  // none of them is done with this list.
  if (kept != nullptr) kept->KeepAll(users, path);
  return false;
}

}  // namespace tamrel
