#include "board/cell_file.h"

#include <algorithm>

#include "board/record_io.h"

namespace tamrel {
namespace {

// The bytes read again before a stretch is written: a page, so that what
// the board writes between that read and the writes is little.
constexpr int64_t kStretchBytes = 4096;

bool AllZero(const char* bytes, size_t n) {
  return std::all_of(bytes, bytes + n, [](char c) { return c == '\0'; });
}

// The cells of users[first, end) (ascending), read again and cleared.
class Stretch {
 public:
  Stretch(File* file, size_t cell_size, std::vector<int32_t>* failed,
          std::vector<std::string>* errors)
      : file_(file), cell_(cell_size), failed_(failed), errors_(errors) {}

  // Clears users[first, end); last_overall: the highest user of the whole
  // call, whose cell past the end is written.
  bool Clear(const std::vector<int32_t>& users, size_t first, size_t end, int32_t last_overall) {
    const int64_t begin = Offset(users[first]);
    const int64_t stop = Offset(users[end - 1]) + static_cast<int64_t>(cell_);
    bytes_.assign(static_cast<size_t>(stop - begin), '\0');
    size_t got = 0;
    std::string err;
    bool blind = !file_->ReadAt(begin, bytes_.data(), bytes_.size(), &got, &err);
    if (blind) {
      errors_->push_back(err + "; the cells there are written as they come");
      got = bytes_.size();
    }
    bool all = true;
    size_t run_first = end;  // users[run_first, k) form the run being gathered
    for (size_t k = first; k <= end; ++k) {
      bool wanted = false;
      if (k < end) {
        auto at = static_cast<size_t>(Offset(users[k]) - begin);
        if (at + cell_ <= got) {
          wanted = blind || !AllZero(bytes_.data() + at, cell_);
        } else {
          // Cut short by the file's end, or past it.
          wanted = users[k] == last_overall || (at < got && !AllZero(bytes_.data() + at, got - at));
        }
      }
      bool joins = wanted && run_first < k && users[k] == users[k - 1] + 1;
      if (run_first < k && !joins) {
        all = WriteRun(users, run_first, k) && all;
        run_first = end;
      }
      if (wanted && run_first == end) run_first = k;
    }
    return all;
  }

 private:
  int64_t Offset(int32_t user) const { return (int64_t{user} - 1) * static_cast<int64_t>(cell_); }

  bool WriteRun(const std::vector<int32_t>& users, size_t first, size_t end) {
    zeros_.assign((end - first) * cell_, '\0');
    std::string err;
    if (file_->WriteAt(Offset(users[first]), zeros_.data(), zeros_.size(), &err)) return true;
    errors_->push_back(err);
    failed_->insert(failed_->end(), users.begin() + static_cast<std::ptrdiff_t>(first),
                    users.begin() + static_cast<std::ptrdiff_t>(end));
    return false;
  }

  File* file_;
  size_t cell_;
  std::vector<int32_t>* failed_;
  std::vector<std::string>* errors_;
  std::string bytes_;
  std::string zeros_;
};

}  // namespace

bool ClearCells(File* file, const std::string& path, const std::vector<int32_t>& users,
                size_t cell_size, std::vector<int32_t>* failed, std::vector<std::string>* errors) {
  std::vector<int32_t> sorted;
  bool all = true;
  for (int32_t user : users) {
    int64_t offset = 0;
    std::string err;
    if (RecordOffset(path, user, cell_size, &offset, &err)) {
      sorted.push_back(user);
    } else {
      errors->push_back(err);
      failed->push_back(user);
      all = false;
    }
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.empty()) return all;
  Stretch stretch(file, cell_size, failed, errors);
  const auto cell = static_cast<int64_t>(cell_size);
  for (size_t first = 0; first < sorted.size();) {
    size_t end = first + 1;
    const int64_t limit = (int64_t{sorted[first]} - 1) * cell + std::max(kStretchBytes, cell);
    while (end < sorted.size() && int64_t{sorted[end]} * cell <= limit) ++end;
    all = stretch.Clear(sorted, first, end, sorted.back()) && all;
    first = end;
  }
  // Once for all the cells: the users are marked deleted after this, and a
  // mark that lasts a power cut must not outlast the cells.
  std::string err;
  if (!file->Sync(&err)) {
    errors->push_back(err);
    failed->insert(failed->end(), sorted.begin(), sorted.end());
    return false;
  }
  return all;
}

}  // namespace tamrel
