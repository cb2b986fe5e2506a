// The one door to the operating system. The board logic never includes an OS
// header: every file, console, clock, lock and process call goes through Env.
// Exactly one implementation is compiled in (env_posix.cc or env_windows.cc);
// tests substitute their own or wrap the real one with EnvWrapper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// An open file. Every method answers false (or -1) on failure and puts the
// OS's description, naming the path, into *err. Closed by its destructor.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at offset; *got is the number read (short at the end).
  virtual bool ReadAt(int64_t offset, void* buf, size_t n, size_t* got, std::string* err) = 0;
  // Writes all n bytes at offset, extending the file when needed.
  virtual bool WriteAt(int64_t offset, const void* buf, size_t n, std::string* err) = 0;
  // Writes all n bytes at the file's current end.
  virtual bool Append(const void* buf, size_t n, std::string* err) = 0;
  // The same while no other program writes the file, for a file the board's
  // programs append to by taking its length and writing there: a system
  // whose own append is not one step (Wine's is not) would otherwise let one
  // of their stores and this append land on the same bytes. On Windows this
  // program's handles on the file let go of it for the moment, and a handle
  // that shares no writing appends (the board's one-operation opens wait for
  // it); where a program keeps the file open for writing, or elsewhere, as
  // Append.
  virtual bool AppendAlone(const void* buf, size_t n, std::string* err) {
    return Append(buf, n, err);
  }
  // Current length in bytes, or -1.
  virtual int64_t Size(std::string* err) = 0;
  virtual bool Truncate(int64_t length, std::string* err) = 0;
  // Flushes the file's data to the disk.
  virtual bool Sync(std::string* err) = 0;
  // Tells the system that bytes [offset, offset + length) are read for the
  // last time, so that their memory may go to other uses at once (nothing
  // where it has no way to hear it). Nothing written is lost by it.
  virtual void ReadForTheLastTime(int64_t offset, int64_t length) {
    (void)offset;
    (void)length;
  }
};

// A hold on an open file that keeps other programs from opening it while it
// lasts (Env::FenceWriters): their opens wait until it is lifted, which its
// destruction does.
class WriterFence {
 public:
  virtual ~WriterFence() = default;
  // Whether a program has begun an open the fence holds since it went up;
  // it waits for the fence to go.
  virtual bool Knocked() = 0;
};

enum class FenceState {
  kUp,     // the fence holds
  kInUse,  // an open the fence would hold out stands already; nothing is held
  kNone,   // the system gives no such hold here
};

enum class OpenMode {
  kRead,      // an existing file, for reading
  kWrite,     // reading and writing; created when missing, kept otherwise
  kTruncate,  // reading and writing; created when missing, emptied otherwise
  // Reading and writing an existing file that no other program writes while
  // it is open: on Windows others may go on reading it, but an open of it
  // for writing fails (a sharing violation, which the board's programs wait
  // out) until it is closed; the open itself waits, within half a second,
  // for the moment between two of their operations, and fails when one
  // keeps the file open for writing. Elsewhere as kWrite, without creating
  // the file: nothing there can keep another program's writes out.
  kWriteAlone,
};

// The local zone as the system reports it. bias_minutes follows the rule
// UTC = local time + bias; the adjustments apply in standard or daylight time.
struct ZoneInfo {
  enum class State { kNone, kStandard, kDaylight };
  int32_t bias_minutes = 0;
  int32_t standard_bias_minutes = 0;
  int32_t daylight_bias_minutes = 0;
  State state = State::kNone;
};

class Env {
 public:
  virtual ~Env() = default;

  // --- Files. Paths are the board's own: backslashes separate directories and
  // a drive letter may lead. Each implementation maps them to its system.
  virtual std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                         std::string* err) = 0;
  virtual bool IsFile(const std::string& path) = 0;       // exists and is no directory
  virtual bool IsDirectory(const std::string& path) = 0;  // exists and is a directory
  virtual int64_t FileSize(const std::string& path) = 0;  // -1 unless IsFile
  virtual bool RemoveFile(const std::string& path, std::string* err) = 0;
  virtual bool CreateDir(const std::string& path, std::string* err) = 0;
  virtual bool RemoveDir(const std::string& path, std::string* err) = 0;  // an empty one
  // Flushes a directory's entries to the disk: the names given, taken or
  // moved in it (files created, replaced, linked, removed; directories made)
  // are there after a power cut as they are now. A file's own bytes go with
  // File::Sync; a name moved between two directories needs both flushed,
  // the one it went to first. Where the system keeps no such state of its
  // own (Windows journals its directories), true.
  virtual bool SyncDir(const std::string& path, std::string* err) = 0;
  // Puts source in target's place in one step (target replaced when present).
  // The file that takes target's place keeps what the board's programs need
  // to go on using it: POSIX owner, group and permission bits, Windows
  // attributes. Fails, leaving both files as they were, when that can't be
  // given to source (an account that may not give the old owner), and when
  // target is one the running account may not write, or read-only (no write
  // permission at all, the read-only attribute): a file the board protects
  // keeps its protection. A missing target is simply created. Fails as well
  // when another program holds target so that it can't be put aside
  // (Windows); HeldOpen then tells that from other failures.
  virtual bool ReplaceFile(const std::string& source, const std::string& target,
                           std::string* err) = 0;
  // ReplaceFile, with ready asked at the last moment before target's name
  // goes to source (after whatever the system needs done first): a caller
  // that follows what other programs write into target looks at it there.
  // When ready answers false, nothing is replaced and *not_ready is set
  // (*err left alone); so it is when another program had target open at
  // that moment (Windows: the rename is tried once, *err says so), and the
  // caller looks again. settled, when not empty, is called right after the
  // switch, while the file now under target's name is kept from programs
  // that don't share its deletion, as the board's don't (Windows; elsewhere
  // nothing can keep them out): what went into the replaced file between
  // ready's look and the switch goes into the new one there, ahead of what
  // the board writes into it next. By default ready, then a ReplaceFile,
  // then settled.
  virtual bool ReplaceFileWhen(const std::string& source, const std::string& target,
                               const std::function<bool()>& ready,
                               const std::function<void()>& settled, bool* not_ready,
                               std::string* err) {
    *not_ready = !ready();
    if (*not_ready || !ReplaceFile(source, target, err)) return false;
    if (settled) settled();
    return true;
  }
  // Keeps other programs from opening file for writing while the fence
  // returned lives, when file is open here for reading only (Linux: a read
  // lease; they may go on reading it), and from opening it at all when it is
  // open here for writing (a write lease). Their opens wait for the fence
  // to go; so would this program's own opens of the file, other than through
  // file. *state kInUse, and no fence, when such an open stands already
  // (this program's other handles included); kNone where the system gives
  // no such hold (another account's file without the right to lease it, a
  // file system without leases, Windows), and by default.
  virtual std::unique_ptr<WriterFence> FenceWriters(File* file, FenceState* state) {
    (void)file;
    *state = FenceState::kNone;
    return nullptr;
  }
  // Moves source to target, a name in an existing directory that no entry
  // holds in any letter case (the caller made the directory and chose the
  // name; nothing is looked up on the way). Fails, leaving source where it
  // is, when target exists. By default a ReplaceFile; an implementation may
  // do it with fewer calls.
  virtual bool MoveToFreeName(const std::string& source, const std::string& target,
                              std::string* err) {
    return ReplaceFile(source, target, err);
  }
  // Whether another program holds the file at path open so that nothing can
  // be put in its place however long one waits (Windows: open without delete
  // sharing), while its content may still be rewritten through a handle of
  // ours. False for a file that has other names (hard links), which would
  // see such a rewrite as well, and for one ReplaceFile refuses for its
  // protection. Asked after ReplaceFile failed; never so on POSIX, where a
  // file held open is renamed over all the same.
  virtual bool HeldOpen(const std::string& path) = 0;
  // Whether a file ReplaceFile put another in the place of stays open, for
  // reading and writing, to whoever held it (POSIX; Windows for a holder that
  // shares deletion, as every handle of ours does), so that the replacing
  // program can follow what is written into it after the switch. Where it
  // does not, nobody may hold a file across its replacement, the replacing
  // program included.
  virtual bool ReplacedFileStaysOpen() = 0;
  // Copies source's content over target (created or replaced).
  virtual bool CopyFileOver(const std::string& source, const std::string& target,
                            std::string* err) = 0;
  // Gives existing a second name (a hard link where the file system has
  // them, else a copy); new_path must not exist.
  virtual bool LinkFile(const std::string& existing, const std::string& new_path,
                        std::string* err) = 0;
  // Names of the entries of a directory (no "." or ".."); false when unreadable.
  virtual bool ListDir(const std::string& path, std::vector<std::string>* names,
                       std::string* err) = 0;
  virtual bool SetCurrentDir(const std::string& path, std::string* err) = 0;
  // Whether path itself (its last component) is a symbolic link, whatever
  // it points to, a missing file included.
  virtual bool IsLink(const std::string& path) = 0;
  // The path of the file that path leads to once the symbolic links of its
  // last component are followed, a relative link from the link's directory,
  // as a board path (backslashes) that names that file again. path itself
  // when it is no link, when the links loop or chain too long, when the file
  // can't be named so, or where links are not followed.
  virtual std::string ResolveLink(const std::string& path) = 0;
  // The short (8.3) form of an existing path; empty when there is none.
  virtual std::string ShortPath(const std::string& path) = 0;
  // Whether this process may write the existing file at path, or make and
  // remove entries in the existing directory at path, as the system would
  // decide an open for it now (the account's rights, a read-only file or
  // file system). False when there is nothing at path. Changes nothing.
  virtual bool MayWrite(const std::string& path) = 0;

  // --- Processes.
  // Starts program with one argument as a detached process that inherits no
  // open file and whose standard streams lead nowhere; does not wait for it.
  virtual bool StartDetached(const std::string& program, const std::string& argument,
                             std::string* err) = 0;
  // Takes the system-wide lock of that name for the rest of the process's life.
  // False when another process holds it (or it cannot be made).
  virtual bool AcquireNamedLock(const std::string& name) = 0;
  // The command line after the program name, as one text.
  virtual std::string CommandLine() = 0;
  // The executable's file name without directory and extension.
  virtual std::string ProgramName() = 0;

  // --- Clock and zone.
  virtual int64_t NowUnix() = 0;
  // Microseconds from a fixed but arbitrary moment of a clock that never goes
  // back (a change of the system's time leaves it alone): for measuring
  // intervals, never for dates.
  virtual int64_t NowMicros() = 0;
  // Sleeps for at least that many microseconds (none when zero or negative).
  virtual void SleepForMicroseconds(int64_t micros) = 0;
  // False when the system cannot tell its zone.
  virtual bool LocalZone(ZoneInfo* zone) = 0;

  // --- Console.
  virtual void ConsoleSetup() = 0;    // control handlers, modes saved and set
  virtual void ConsoleRestore() = 0;  // modes and colour as they were
  // Writes the bytes to standard output at once; answers the count written.
  virtual int64_t ConsoleWrite(const char* data, size_t n) = 0;
  // Writes the bytes to standard error at once; answers the count written.
  virtual int64_t StderrWrite(const char* data, size_t n) = 0;
  virtual bool StdoutIsConsole() = 0;
  // Whether standard output and standard error lead to the same terminal,
  // console or file, so that a line meant for both is written once.
  virtual bool StderrIsStdout() = 0;
  // The line end of what goes to standard output and standard error: CR LF on
  // Windows, LF on POSIX. Files the board reads keep CR LF everywhere.
  virtual std::string_view ConsoleLineEnd() = 0;
  // Whether the progress counter goes to standard output when it is no
  // console (a file or a pipe). Windows writes the counts there too; on POSIX
  // a scheduler's log gets the report without them.
  virtual bool ProgressWhenRedirected() = 0;
  // Puts the cursor at that column of its row; nothing when output is redirected.
  virtual void ConsoleSetColumn(int column) = 0;
  virtual bool ConsoleFlushInput() = 0;
  // Shows a critical-error message that needs no answer from a scheduler run.
  virtual void ShowModalError(const std::string& title, const std::string& text) = 0;
};

// The Env a process starts with: main hands it to the run, which hands it
// on to everything that touches a file, the clock or a process. Nothing
// below main asks for it; a test hands its own Env in the same way.
Env* GetEnv();
// The platform's own Env (a process-wide singleton).
Env* PlatformEnv();

// Records the process arguments for CommandLine() and ProgramName().
void SetProcessArguments(int argc, char** argv);

// The ending of the second name that a replacement gives, for a moment, to a
// file this program holds open (Windows): a death in that moment leaves the
// name behind, and the program's next run removes such names by their
// ending, which it sets here. ".work" until set.
void SetSecondNameSuffix(std::string_view suffix);
const std::string& SecondNameSuffix();

// Forwards every operation to another Env, those with a default of Env's own
// included (a wrapped Windows Env keeps its hold on the moment of a switch);
// a test overrides only what it needs.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  std::unique_ptr<File> OpenFile(const std::string& path, OpenMode mode,
                                 std::string* err) override {
    return target_->OpenFile(path, mode, err);
  }
  bool IsFile(const std::string& path) override { return target_->IsFile(path); }
  bool IsDirectory(const std::string& path) override { return target_->IsDirectory(path); }
  int64_t FileSize(const std::string& path) override { return target_->FileSize(path); }
  bool RemoveFile(const std::string& path, std::string* err) override {
    return target_->RemoveFile(path, err);
  }
  bool CreateDir(const std::string& path, std::string* err) override {
    return target_->CreateDir(path, err);
  }
  bool RemoveDir(const std::string& path, std::string* err) override {
    return target_->RemoveDir(path, err);
  }
  bool SyncDir(const std::string& path, std::string* err) override {
    return target_->SyncDir(path, err);
  }
  bool ReplaceFile(const std::string& source, const std::string& target,
                   std::string* err) override {
    return target_->ReplaceFile(source, target, err);
  }
  bool ReplaceFileWhen(const std::string& source, const std::string& target,
                       const std::function<bool()>& ready, const std::function<void()>& settled,
                       bool* not_ready, std::string* err) override {
    return target_->ReplaceFileWhen(source, target, ready, settled, not_ready, err);
  }
  std::unique_ptr<WriterFence> FenceWriters(File* file, FenceState* state) override {
    return target_->FenceWriters(file, state);
  }
  bool MoveToFreeName(const std::string& source, const std::string& target,
                      std::string* err) override {
    return target_->MoveToFreeName(source, target, err);
  }
  bool HeldOpen(const std::string& path) override { return target_->HeldOpen(path); }
  bool ReplacedFileStaysOpen() override { return target_->ReplacedFileStaysOpen(); }
  bool CopyFileOver(const std::string& source, const std::string& target,
                    std::string* err) override {
    return target_->CopyFileOver(source, target, err);
  }
  bool LinkFile(const std::string& existing, const std::string& new_path,
                std::string* err) override {
    return target_->LinkFile(existing, new_path, err);
  }
  bool ListDir(const std::string& path, std::vector<std::string>* names,
               std::string* err) override {
    return target_->ListDir(path, names, err);
  }
  bool SetCurrentDir(const std::string& path, std::string* err) override {
    return target_->SetCurrentDir(path, err);
  }
  bool IsLink(const std::string& path) override { return target_->IsLink(path); }
  std::string ResolveLink(const std::string& path) override { return target_->ResolveLink(path); }
  std::string ShortPath(const std::string& path) override { return target_->ShortPath(path); }
  bool MayWrite(const std::string& path) override { return target_->MayWrite(path); }
  bool StartDetached(const std::string& program, const std::string& argument,
                     std::string* err) override {
    return target_->StartDetached(program, argument, err);
  }
  bool AcquireNamedLock(const std::string& name) override {
    return target_->AcquireNamedLock(name);
  }
  std::string CommandLine() override { return target_->CommandLine(); }
  std::string ProgramName() override { return target_->ProgramName(); }
  int64_t NowUnix() override { return target_->NowUnix(); }
  int64_t NowMicros() override { return target_->NowMicros(); }
  void SleepForMicroseconds(int64_t micros) override { target_->SleepForMicroseconds(micros); }
  bool LocalZone(ZoneInfo* zone) override { return target_->LocalZone(zone); }
  void ConsoleSetup() override { target_->ConsoleSetup(); }
  void ConsoleRestore() override { target_->ConsoleRestore(); }
  int64_t ConsoleWrite(const char* data, size_t n) override {
    return target_->ConsoleWrite(data, n);
  }
  int64_t StderrWrite(const char* data, size_t n) override { return target_->StderrWrite(data, n); }
  bool StdoutIsConsole() override { return target_->StdoutIsConsole(); }
  bool StderrIsStdout() override { return target_->StderrIsStdout(); }
  std::string_view ConsoleLineEnd() override { return target_->ConsoleLineEnd(); }
  bool ProgressWhenRedirected() override { return target_->ProgressWhenRedirected(); }
  void ConsoleSetColumn(int column) override { target_->ConsoleSetColumn(column); }
  bool ConsoleFlushInput() override { return target_->ConsoleFlushInput(); }
  void ShowModalError(const std::string& title, const std::string& text) override {
    target_->ShowModalError(title, text);
  }

 private:
  Env* target_;
};

}  // namespace tamrel
