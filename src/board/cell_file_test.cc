#include "board/cell_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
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

// The writes a file took, as "offset+length" each, in order.
std::string WritesOf(const MemoryFile& file) {
  std::string text;
  for (const auto& [offset, length] : file.writes_) {
    text += (text.empty() ? "" : " ") + std::to_string(offset) + "+" + std::to_string(length);
  }
  return text;
}

// A fault of the file: none, every read, or the write at offset 0.
enum class Fault { kNone, kReads, kWriteAt0 };

// The numbers in a text such as "2 3 5".
std::vector<int32_t> Numbers(const char* text) {
  std::vector<int32_t> numbers;
  std::istringstream in(text);
  for (int32_t n = 0; in >> n;) numbers.push_back(n);
  return numbers;
}

TEST(CellFileTest, ClearCellsWritesOnlyTheCellsNotZeroYet) {
  struct Case {
    const char* name;
    std::string before;
    const char* users;
    Fault fault;
    std::string after;
    const char* writes;  // "offset+length" each
    const char* failed;  // users
  } cases[] = {
      {"neighbours in one write", Cells({1, 1, 1, 0, 1}), "2 3 5", Fault::kNone,
       Cells({1, 0, 0, 0, 0}), "2+4 8+2", ""},
      {"zero cells stay unwritten", Cells({0, 0, 7}), "1 2", Fault::kNone, Cells({0, 0, 7}), "",
       ""},
      {"a zero cell between splits the write", Cells({3, 0, 3}), "1 2 3", Fault::kNone,
       Cells({0, 0, 0}), "0+2 4+2", ""},
      {"users in any order, repeated", Cells({5, 5, 5}), "3 1 3", Fault::kNone, Cells({0, 5, 0}),
       "0+2 4+2", ""},
      {"past the end only the last cell", Cells({9, 9}), "4 6", Fault::kNone,
       Cells({9, 9, 0, 0, 0, 0}), "10+2", ""},
      {"cut short by the end and not zero", Cells({0}) + '\7', "2 5", Fault::kNone,
       Cells({0, 0, 0, 0, 0}), "2+2 8+2", ""},
      {"cut short by the end and zero", Cells({1}) + '\0', "2 5", Fault::kNone,
       Cells({1, 0, 0, 0, 0}), "8+2", ""},
      {"unreadable: every cell written", Cells({0, 4, 0, 0}), "1 2 4", Fault::kReads,
       Cells({0, 0, 0, 0}), "0+4 6+2", ""},
      {"user 0 fails alone", Cells({6, 6}), "0 2", Fault::kNone, Cells({6, 0}), "2+2", "0"},
      {"a failed write keeps its run", Cells({8, 8, 0, 8}), "1 2 4", Fault::kWriteAt0,
       Cells({8, 8, 0, 0}), "0+4 6+2", "1 2"},
  };
  for (const Case& c : cases) {
    MemoryFile file(c.before);
    file.fail_reads_ = c.fault == Fault::kReads;
    file.fail_write_at_ = c.fault == Fault::kWriteAt0 ? 0 : -1;
    std::vector<int32_t> failed;
    std::vector<std::string> errors;
    bool all = ClearCells(&file, "CELLS", Numbers(c.users), 2, &failed, &errors);
    EXPECT_EQ(all, failed.empty()) << c.name;
    EXPECT_EQ(file.bytes_, c.after) << c.name;
    EXPECT_EQ(WritesOf(file), c.writes) << c.name;
    EXPECT_EQ(failed, Numbers(c.failed)) << c.name;
    // One description for each failure, and one for the stretch read blind.
    EXPECT_EQ(errors.empty(), failed.empty() && c.fault == Fault::kNone) << c.name;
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
  EXPECT_EQ(WritesOf(file), "0+2 4094+2 4096+4 11998+2");
  std::string want(3 * 4096, '\1');
  for (int64_t at : {0, 4094, 4096, 4098, 11998}) want.replace(static_cast<size_t>(at), 2, 2, '\0');
  EXPECT_EQ(file.bytes_, want);
}

}  // namespace
}  // namespace tamrel
