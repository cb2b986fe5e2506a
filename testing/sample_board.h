// A deterministic sample board for demonstrations and tests: the user file
// and its index, the mail bases, the handle lists, votes, per-user files, the
// network and node files and the path configuration, written the way the
// board stores them. The same options and seed give the same bytes.
//
// This is a fixture builder, not board logic: it writes through the standard
// library into a directory of the machine it runs on, with native paths.
#pragma once

#include <cstdint>
#include <string>

namespace tamrel {

struct SampleBoardOptions {
  std::string dir;  // the board's main directory; made absolute, created when missing
  int32_t users = 200;
  int32_t emails = 600;       // EMAIL base, network mail among them
  int32_t sent_emails = 200;  // SNTEMAIL base
  int32_t oneliners = 40;     // ONELINE base
  int32_t votes = 3;          // VOTE1.DAT .. VOTE<votes>.DAT
  uint64_t seed = 1;
  int64_t now = 0;  // "today" in Unix seconds, 0 to 2147483647
  // SYSPATHS.CFG, NET.4 and the clean-up batch file name the directories as
  // Windows programs under Wine see them ("Z:" and the absolute path with
  // backslashes), and the batch file is one for cmd.exe. Windows builds
  // write Windows paths anyway.
  bool windows_paths = false;
};

// Upper bounds of the counts that MakeSampleBoard accepts.
inline constexpr int32_t kSampleMaxUsers = 1000000;
inline constexpr int32_t kSampleMaxMessages = 5000000;
inline constexpr int32_t kSampleMaxVotes = 99;

struct SampleBoardSummary {
  std::string main_dir;  // the main directory as written to SYSPATHS.CFG
  int32_t deleted_users = 0;
  int32_t network_emails = 0;  // EMAIL headers with TextOffset 0
  int32_t users_with_files = 0;
  int32_t last_message_id = 0;
  int64_t files = 0;
  int64_t bytes = 0;
};

// The absolute, normalised form of dir, without a trailing separator.
std::string SampleBoardMainDir(const std::string& dir);

// Writes the board into options.dir. False, with a one-line reason in *err,
// when an option is out of range, when one of the board's paths would not fit
// its 40-character field (nothing is written then), or when a file cannot be
// written.
bool MakeSampleBoard(const SampleBoardOptions& options, SampleBoardSummary* summary,
                     std::string* err);

// The one-line summary that make_board prints.
std::string SampleBoardSummaryLine(const SampleBoardOptions& options,
                                   const SampleBoardSummary& summary);

}  // namespace tamrel
