#include "whole_run.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>

#include "board/sys_paths.h"
#include "child_program.h"
#include "held_env.h"
#include "removal/append_wait.h"
#include "removal/scrub_user.h"
#include "run/startup.h"

namespace tamrel::test {

namespace fs = std::filesystem;

namespace {

// The loops write and remove thousands of files: a file system in memory,
// where the system has one, keeps them fast.
#ifndef _WIN32
fs::path ScratchParent() {
  const char* memory = "/dev/shm";
  std::error_code ec;
  if (fs::is_directory(memory, ec) && ::access(memory, W_OK) == 0) return memory;
  return fs::temp_directory_path();
}

std::string MakeScratchDir() {
  std::string pattern = (ScratchParent() / "tamrel-run-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return std::string();
  return name.data();
}
#else
// The board's paths must fit their 40 characters: a short name in the temp
// directory, as the other Windows tests use.
std::string MakeScratchDir() {
  static TempDir* holder = nullptr;
  delete holder;
  holder = new TempDir();
  std::string dir = holder->Sub("r");
  std::error_code ec;
  fs::create_directory(dir, ec);
  return ec ? std::string() : dir;
}
#endif

// No board program appends here: a wait would only slow the loops down.
void WithoutAppendWaits() { AppendWaitSettings().retries = 1; }

#ifndef _WIN32
// A whole run in a process of its own that dies as an operation begins.
// args: the board's directory, the command line, the clock's time, the
// operation, the exit status to die with, then the names of the files held
// open (HeldFilesEnv), if any.
const ChildProgram kRunDyingAt("whole-run-dying-at", [](const std::vector<std::string>& args) {
  if (args.size() < 5) return 2;
  WithoutAppendWaits();
  RunEnv run(PlatformEnv(), args[1], std::stoll(args[2]));
  HeldFilesEnv held(&run, {args.begin() + 5, args.end()});
  FaultEnv env(args.size() > 5 ? static_cast<Env*>(&held) : &run);
  env.CrashAt(std::stoll(args[3]), std::stoi(args[4]));
  ScopedProcessState state;
  if (!state.EnterDir(args[0])) return 2;
  state.UseEnv(&env);
  Main(env);
  return 0;
});
#endif

}  // namespace

void WholeRunTest::SetUp() {
  WithoutAppendWaits();

  root_ = MakeScratchDir();
  ASSERT_FALSE(root_.empty());
  dir_ = (fs::path(root_) / "board").string();
  ASSERT_NO_FATAL_FAILURE(MakeBoard());
}

SampleBoardOptions WholeRunTest::BoardOptions() const {
  SampleBoardOptions options;
  options.users = 60;
  options.emails = 200;
  options.sent_emails = 60;
  options.oneliners = 20;
  options.votes = 3;
  options.seed = 7;
  options.now = kWholeRunNow;
  return options;
}

void WholeRunTest::MakeBoard() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
  SampleBoardOptions options = BoardOptions();
  options.dir = dir_;
  SampleBoardSummary summary;
  std::string err;
  ASSERT_TRUE(MakeSampleBoard(options, &summary, &err)) << err;
  // The clean-up batch would run beside the purge and write files of its own.
  fs::remove(fs::path(dir_) / "ACTCLNUP.BAT");
  ASSERT_NO_FATAL_FAILURE(PrepareBoard());
  before_ = ReadBoard(dir_);
  on_disk_ = before_;
  known_ = true;
}

void WholeRunTest::TearDown() {
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

int WholeRunTest::RunMain(Env* env) {
  known_ = false;
  run_env_.ClearOutput();
  ScopedProcessState run;
  EXPECT_TRUE(run.EnterDir(dir_)) << dir_;
  run.UseEnv(env);
  return Main(*env);
}

#ifndef _WIN32
int WholeRunTest::RunAndDieAt(int64_t n, int status, RunEnv* run,
                              const std::vector<std::string>& held) {
  known_ = false;
  std::vector<std::string> args = {dir_, run->CommandLine(), std::to_string(run->NowUnix()),
                                   std::to_string(n), std::to_string(status)};
  args.insert(args.end(), held.begin(), held.end());
  std::string err;
  const pid_t child = kRunDyingAt.Start(args, &err);
  if (child < 0) {
    ADD_FAILURE() << err;
    return -1;
  }
  return WaitForExit(child);
}
#endif

void WholeRunTest::RunReference() {
  Restore();
  FaultEnv probe(&run_env_);
  probe.KeepTrace();
  ASSERT_EQ(RunMain(&probe), 0);
  after_ = ReadGot();
  trace_ = probe.trace();
  purged_ = PurgedUsers(before_, after_);
  ASSERT_EQ(after_.count(kErrorLog), 0u) << after_[kErrorLog];
  // The run has something to lose: users, their mail, and the sysop's mail.
  ASSERT_GE(purged_.size(), 5u);
  ASSERT_NE(after_.at("MSGS/EMAIL.DAT"), before_.at("MSGS/EMAIL.DAT"));
  ASSERT_NE(after_.at("HANDLES.UIP"), before_.at("HANDLES.UIP"));
  ASSERT_NE(after_.at("DATA/SPOOL.NET"), before_.at("DATA/SPOOL.NET"));
}

void WholeRunTest::PurgeThenUndo(RunEnv* undo, BoardFiles* purged, BoardFiles* undone,
                                 std::vector<FileOpRecord>* trace) {
  ASSERT_EQ(RunMain(run_env()), 0);
  *purged = ReadGot();
  ASSERT_FALSE(PurgedUsers(before_, *purged).empty());
  FaultEnv probe(undo);
  probe.KeepTrace();
  ASSERT_EQ(RunMain(&probe), 0);
  const BoardFiles got = ReadGot();
  ASSERT_TRUE(PurgedUsers(before_, got).empty());
  *undone = LastingFiles(got);
  *trace = probe.trace();
}

void WholeRunTest::RunStartRecovery(Env* env) {
  std::string cfg = ReadFileBytes((fs::path(dir_) / "SYSPATHS.CFG").string());
  ASSERT_EQ(cfg.size(), sys_paths_layout::kSize);
  known_ = false;
  ScopedProcessState run;
  run.LoadPaths(DecodeSystemPaths(reinterpret_cast<const uint8_t*>(cfg.data())));
  ASSERT_TRUE(run.EnterDir(dir_)) << dir_;
  run.UseEnv(env);
  RemoveInterruptedWork(*env);
}

int64_t WholeRunTest::Stride(int64_t plain, int64_t sanitized) {
  const int64_t default_stride = kSanitizedBuild ? sanitized : plain;
  const char* text = std::getenv("TAMREL_FAULT_STRIDE");
  if (text == nullptr || *text == '\0') return default_stride;
  long long stride = std::atoll(text);
  return stride >= 1 ? stride : default_stride;
}

std::string DescribeOp(int64_t n, const FileOpRecord& op) {
  return "operation " + std::to_string(n) + " (" + FileOpName(op.op) + " " + op.path + ")";
}

}  // namespace tamrel::test
