// Up to the header file's switch: with the work copies written, what the
// board appends to the base meanwhile is carried into them, and the header
// file goes in place at a quiet moment, after the recovery record and the
// previous header file's second name (see base_replacement.h).
//
// Where a replaced file does not stay open to its holders, both files are
// switched right after each other instead, nothing held, and the step ends
// with both in place.
#pragma once

#include "removal/base_rewrite.h"

namespace tamrel {

// kGoOn: the new header file is in place, the previous files still open
// (the text file's switch follows). kReplaced: both were switched
// (nothing held). Otherwise a failure recorded in rw->result.
Ended SwitchHeaderFile(BaseRewrite* rw);

}  // namespace tamrel
