// DBSEQ.DAT and STATTOSK.DAT in DataDir: the last message number handed out
// and the board's statistics.
#pragma once

#include <cstdint>

#include "board/records.h"

namespace tamrel {

class Env;

// Draws the next message number: the stored one plus 1, or 1 once that
// reaches 4000000; a missing or empty file starts from 1 (so answers 2). The
// new number is stored. 0 with *failed -1 (logged) on failure, also when the
// stored number is 2147483647.
int32_t GetSeqNum(Env& env, int16_t* failed);

// The first 88 bytes of STATTOSK.DAT (zeros past a short file's end).
// *failed -1 (logged) when the file is missing or unreadable, with the
// record as far as it was read.
StatsRecord GetStatToskDat(Env& env, int16_t* failed);
// Writes the 88 bytes at the start of STATTOSK.DAT (created when missing).
bool PutStatToskDat(Env& env, const StatsRecord& stats);

}  // namespace tamrel
