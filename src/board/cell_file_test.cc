#include "board/cell_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tamrel {
namespace {

// A file in memory that notes every write and can fail reads or writes.
class MemoryFile : public File {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}

  bool ReadAt(int64_t offset, void* buf, size_t n, size_t* got, std::string* err) override {
    ++reads_;
    *got = 0;
    if (fail_reads_) {
      *err = "read(CELLS): Input/output error";
      return false;
    }
    auto at = static_cast<size_t>(offset);
    if (at < bytes_.size()) *got = std::min(n, bytes_.size() - at);
    std::memcpy(buf, bytes_.data() + std::min(at, bytes_.size()), *got);
    return true;
  }
  bool WriteAt(int64_t offset, const void* buf, size_t n, std::string* err) override {
    writes_.emplace_back(offset, n);
    if (offset == fail_write_at_) {
      *err = "write(CELLS): No space left on device";
      return false;
    }
    auto at = static_cast<size_t>(offset);
    if (bytes_.size() < at + n) bytes_.resize(at + n, '\0');
    std::memcpy(bytes_.data() + at, buf, n);
    return true;
  }
  bool Append(const void*, size_t, std::string*) override { return false; }
  int64_t Size(std::string*) override { return static_cast<int64_t>(bytes_.size()); }
  bool Truncate(int64_t, std::string*) override { return false; }
  bool Sync(std::string*) override { return true; }

  std::string bytes_;
  std::vector<std::pair<int64_t, size_t>> writes_;
  int reads_ = 0;
  bool fail_reads_ = false;
  int64_t fail_write_at_ = -1;
};

// Cells of two bytes from the values given (a value stands for both bytes).
std::string Cells(std::initializer_list<char> values) {
  std::string bytes;
  for (char v : values) bytes.append(2, v);
  return bytes;
}

TEST(CellFileTest, ClearCellsWritesOnlyTheCellsNotZeroYet) {
  using Writes = std::vector<std::pair<int64_t, size_t>>;
  struct Case {
    const char* name;
    std::string before;
    std::vector<int32_t> users;
    bool fail_reads;
    int64_t fail_write_at;
    std::string after;
    Writes writes;
    std::vector<int32_t> failed;
    size_t errors;
  } cases[] = {
      {"neighbours in one write", Cells({1, 1, 1, 0, 1}), {2, 3, 5}, false, -1,
       Cells({1, 0, 0, 0, 0}), Writes{{2, 4}, {8, 2}}, {}, 0},
      {"zero cells stay unwritten", Cells({0, 0, 7}), {1, 2}, false, -1, Cells({0, 0, 7}), Writes{},
       {}, 0},
      {"a zero cell between splits the write", Cells({3, 0, 3}), {1, 2, 3}, false, -1,
       Cells({0, 0, 0}), Writes{{0, 2}, {4, 2}}, {}, 0},
      {"users in any order, repeated", Cells({5, 5, 5}), {3, 1, 3}, false, -1, Cells({0, 5, 0}),
       Writes{{0, 2}, {4, 2}}, {}, 0},
      {"past the end only the last cell", Cells({9, 9}), {4, 6}, false, -1,
       Cells({9, 9, 0, 0, 0, 0}), Writes{{10, 2}}, {}, 0},
      {"cut short by the end and not zero", std::string("\0\0\7", 3), {2, 5}, false, -1,
       std::string(10, '\0'), Writes{{2, 2}, {8, 2}}, {}, 0},
      {"cut short by the end and zero", std::string("\1\1\0", 3), {2, 5}, false, -1,
       Cells({1, 0, 0, 0, 0}), Writes{{8, 2}}, {}, 0},
      {"unreadable: every cell written", Cells({0, 4, 0, 0}), {1, 2, 4}, true, -1,
       Cells({0, 0, 0, 0}), Writes{{0, 4}, {6, 2}}, {}, 1},
      {"user 0 fails alone", Cells({6, 6}), {0, 2}, false, -1, Cells({6, 0}), Writes{{2, 2}}, {0},
       1},
      {"a failed write keeps its run", Cells({8, 8, 0, 8}), {1, 2, 4}, false, 0,
       Cells({8, 8, 0, 0}), Writes{{0, 4}, {6, 2}}, {1, 2}, 1},
  };
  for (const Case& c : cases) {
    MemoryFile file(c.before);
    file.fail_reads_ = c.fail_reads;
    file.fail_write_at_ = c.fail_write_at;
    std::vector<int32_t> failed;
    std::vector<std::string> errors;
    bool all = ClearCells(&file, "CELLS", c.users, 2, &failed, &errors);
    EXPECT_EQ(all, c.failed.empty()) << c.name;
    EXPECT_EQ(file.bytes_, c.after) << c.name;
    EXPECT_EQ(file.writes_, c.writes) << c.name;
    EXPECT_EQ(failed, c.failed) << c.name;
    EXPECT_EQ(errors.size(), c.errors) << c.name;
  }
}

// Cells are read again a page at a time, just before they are written, so
// that the board's writes between the read and the write stay few; a run
// of neighbours that crosses a page goes down in two writes.
TEST(CellFileTest, ClearCellsReadsAPageAtATime) {
  MemoryFile file(std::string(3 * 4096, '\1'));
  std::vector<int32_t> failed;
  std::vector<std::string> errors;
  EXPECT_TRUE(ClearCells(&file, "CELLS", {1, 2048, 2049, 2050, 6000}, 2, &failed, &errors));
  EXPECT_EQ(file.reads_, 3);
  using Writes = std::vector<std::pair<int64_t, size_t>>;
  EXPECT_EQ(file.writes_, (Writes{{0, 2}, {4094, 2}, {4096, 4}, {11998, 2}}));
  std::string want(3 * 4096, '\1');
  for (int64_t at : {0, 4094, 4096, 4098, 11998}) want.replace(static_cast<size_t>(at), 2, 2, '\0');
  EXPECT_EQ(file.bytes_, want);
}

}  // namespace
}  // namespace tamrel
