// Replays the fuzz corpus (fuzz/corpus/<target>/: seeds and the inputs that
// once broke something) through the same targets the fuzzers run, so that
// every test run checks them again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "targets.h"
#include "test_util.h"

namespace tamrel::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::string>* g_failures = nullptr;

void Record(const std::string& what) { g_failures->push_back(what); }

void Replay(const std::string& target, int (*run)(const uint8_t*, size_t)) {
  fs::path dir = fs::path(TAMREL_FUZZ_CORPUS) / target;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 10u) << "the corpus in " << dir << " is missing";
  std::vector<std::string> failures;
  g_failures = &failures;
  SetFailureHandler(Record);
  for (const fs::path& file : files) {
    failures.clear();
    std::string bytes = test::ReadFileBytes(file.string());
    run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_TRUE(failures.empty()) << file.filename() << ": " << failures.front();
  }
  SetFailureHandler(nullptr);
  g_failures = nullptr;
}

TEST(FuzzCorpusTest, SwitchesAndNumbers) { Replay("switches", FuzzSwitches); }

TEST(FuzzCorpusTest, TextHelpers) { Replay("text", FuzzText); }

TEST(FuzzCorpusTest, MessageBasePurge) { Replay("message_base", FuzzMessageBase); }

TEST(FuzzCorpusTest, MessageBaseUndo) { Replay("message_base_undo", FuzzMessageBaseUndo); }

}  // namespace
}  // namespace tamrel::fuzz
