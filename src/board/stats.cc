/*
 * Hands out message numbers and loads and stores the statistics record, both kept in files under
 * the loaded data directory. The paths are built anew on each call, so SetLoadedPaths must have
 * run first. Inner steps report through an error string, which the public calls turn into a log
 * entry and a failure result.
 */
#include "board/stats.h"

#include <array>
#include <limits>
#include <memory>
#include <string>

#include "board/record_io.h"
#include "board/sys_paths.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "platform/env.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modNalk";
constexpr int32_t kSequenceLimit = 4000000;

std::string SeqPath() { return JoinPath(LoadedPaths().data_dir, "DBSEQ.DAT"); }
std::string StatsPath() { return JoinPath(LoadedPaths().data_dir, "STATTOSK.DAT"); }

// The read-change-write of DBSEQ.DAT on one open file; false with *err.
bool DrawNumber(Env& env, const std::string& path, int32_t* number, std::string* err) {
  std::unique_ptr<File> file = env.OpenFile(path, OpenMode::kWrite, err);
  if (!file) return false;
  int64_t size = file->Size(err);
  if (size < 0) return false;
  // Zeroed so that a file shorter than the number reads as if padded: the single byte 7 gives 7,
  // and 8 is drawn.
  uint8_t cell[seq_layout::kSize] = {};
  if (size == 0) {
    PutInt32(cell, seq_layout::kLastNumber, 1);
    if (!file->WriteAt(0, cell, sizeof cell, err)) return false;
  }
  size_t got = 0;
  if (!file->ReadAt(0, cell, sizeof cell, &got, err)) return false;
  // Added in 64 bits, as 2147483647 + 1 would overflow int32_t before the check below could see
  // it.
  int64_t next = int64_t{GetInt32(cell, seq_layout::kLastNumber)} + 1;
  if (next > std::numeric_limits<int32_t>::max()) {
    *err = path + ": message number " + DecimalText(next - 1) + " has no successor";
    return false;
  }
  // A stored 3999999 gives 4000000 and so becomes 1; a negative number passes, -5 giving -4.
  if (next >= kSequenceLimit) next = 1;
  PutInt32(cell, seq_layout::kLastNumber, static_cast<int32_t>(next));
  // The number is handed out after it is stored, so a failed write gives the caller none.
  if (!file->WriteAt(0, cell, sizeof cell, err)) return false;
  *number = static_cast<int32_t>(next);
  return true;
}

}  // namespace

int32_t GetSeqNum(Env& env, int16_t* failed) {
  *failed = 0;
  int32_t number = 0;
  std::string err;
  if (!DrawNumber(env, SeqPath(), &number, &err)) {
    *failed = -1;
    LogFailure("GetSeqNum", kModule, err);
    return 0;
  }
  return number;
}

StatsRecord GetStatToskDat(Env& env, int16_t* failed) {
  *failed = 0;
  std::array<uint8_t, stats_layout::kSize> bytes{};
  std::string err;
  if (!ReadBytesAt(env, StatsPath(), 0, bytes.data(), bytes.size(), &err)) {
    *failed = -1;
    LogFailure("GetStatToskDat", kModule, err);
  }
  return DecodeStatsRecord(bytes.data());
}

bool PutStatToskDat(Env& env, const StatsRecord& stats) {
  std::array<uint8_t, stats_layout::kSize> bytes{};
  EncodeStatsRecord(stats, bytes.data());
  std::string err;
  if (!WriteBytesAt(env, StatsPath(), 0, bytes.data(), bytes.size(), &err)) {
    LogFailure("PutStatToskDat", kModule, err);
    return false;
  }
  return true;
}

}  // namespace tamrel
