#include "removal/handle_list.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"
#include "removal/append_wait.h"

namespace tamrel {
namespace {

constexpr char kProcedure[] = "ScrubUser";
constexpr char kModule[] = "modNalk";
constexpr size_t kBufferSize = 1 << 16;
// Times a list is filtered again because it grew after it was read.
constexpr int kMaxPasses = 5;

enum class PassResult { kDone, kGrew, kFailed };

// Removes the work copy when the filtering does not complete.
class WorkCopy {
 public:
  explicit WorkCopy(std::string path) : path_(std::move(path)) {}
  ~WorkCopy() {
    if (!kept_) KillFile(path_);
  }
  WorkCopy(const WorkCopy&) = delete;
  WorkCopy& operator=(const WorkCopy&) = delete;
  void Keep() { kept_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool kept_ = false;
};

bool Fail(const std::string& description) {
  LogFailure(kProcedure, kModule, description);
  return false;
}

// Filters the list into the work copy once. *end is how far the list was read.
PassResult FilterPass(const std::string& path, const std::vector<int32_t>& users,
                      const std::string& work_path, bool* changed, std::string* err) {
  auto list = GetEnv()->OpenFile(path, OpenMode::kRead, err);
  if (!list) return PassResult::kFailed;
  auto work = GetEnv()->OpenFile(work_path, OpenMode::kTruncate, err);
  if (!work) return PassResult::kFailed;
  HandleLineFilter filter(&users);
  std::vector<char> buf(kBufferSize);
  std::string out;
  int64_t offset = 0;
  int64_t written = 0;
  int waits = 0;
  auto flush = [&]() {
    bool ok = work->WriteAt(written, out.data(), out.size(), err);
    written += static_cast<int64_t>(out.size());
    out.clear();
    return ok;
  };
  for (;;) {
    int64_t size = list->Size(err);
    if (size < 0) return PassResult::kFailed;
    if (size < offset) {
      *err = path + " shrank while it was being filtered";
      return PassResult::kFailed;
    }
    if (size > offset) {
      size_t got = 0;
      size_t want = static_cast<size_t>(std::min<int64_t>(size - offset, kBufferSize));
      if (!list->ReadAt(offset, buf.data(), want, &got, err)) return PassResult::kFailed;
      if (got == 0) {
        *err = path + " shrank while it was being filtered";
        return PassResult::kFailed;
      }
      filter.Feed(buf.data(), got, &out);
      offset += static_cast<int64_t>(got);
      if (out.size() >= kBufferSize && !flush()) return PassResult::kFailed;
      continue;
    }
    // Caught up. A last line without its ending may be a board program in the
    // middle of adding it: give it a moment to finish.
    if (filter.LineOpen() && waits < AppendWaitSettings().retries) {
      ++waits;
      PauseForWriter();
      continue;
    }
    break;
  }
  filter.Finish(&out);
  if (!flush() || !work->Sync(err)) return PassResult::kFailed;
  *changed = filter.Changed();
  int64_t now = list->Size(err);
  if (now < 0) return PassResult::kFailed;
  if (now < offset) {
    *err = path + " shrank while it was being filtered";
    return PassResult::kFailed;
  }
  return now == offset ? PassResult::kDone : PassResult::kGrew;
}

}  // namespace

bool HandleLineBelongsTo(const std::string& line, const std::vector<int32_t>& users) {
  std::vector<std::string> fields;
  SplitToArray(",", line, &fields, 4, 4);
  double number = LeadingNumber(fields[2]);
  if (number != std::floor(number) || number < 1 || number > 2147483647.0) return false;
  return std::binary_search(users.begin(), users.end(), static_cast<int32_t>(number));
}

void HandleLineFilter::EndLine(std::string* out, bool crlf) {
  if (HandleLineBelongsTo(line_, *users_)) {
    changed_ = true;
  } else {
    out->append(line_);
    out->append(kCrLf);
    if (!crlf) changed_ = true;
  }
  line_.clear();
  line_open_ = false;
}

void HandleLineFilter::Feed(const char* data, size_t n, std::string* out) {
  for (size_t i = 0; i < n; ++i) {
    char c = data[i];
    if (pending_cr_) {
      pending_cr_ = false;
      bool crlf = c == '\n';
      EndLine(out, crlf);
      if (crlf) continue;
    }
    if (c == '\r') {
      pending_cr_ = true;
    } else {
      line_.push_back(c);
      line_open_ = true;
    }
  }
}

void HandleLineFilter::Finish(std::string* out) {
  if (pending_cr_) {
    pending_cr_ = false;
    EndLine(out, false);
  } else if (line_open_) {
    EndLine(out, false);
  }
}

std::string WorkCopyName(const std::string& path) { return path + ".tamrel-work"; }

bool FilterHandleList(const std::string& path, const std::vector<int32_t>& users) {
  WorkCopy work(WorkCopyName(path));
  KillFile(work.path());
  std::string err;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    bool changed = false;
    PassResult result = FilterPass(path, users, work.path(), &changed, &err);
    if (result == PassResult::kFailed) return Fail(err);
    if (result == PassResult::kGrew) continue;
    if (!changed) return true;  // nothing to drop: the list stays as it is
    if (!GetEnv()->ReplaceFile(work.path(), path, &err)) return Fail(err);
    work.Keep();
    return true;
  }
  return Fail(path + " kept growing while it was being filtered; left unchanged");
}

}  // namespace tamrel
