// After the text file's switch: the base is rewritten (purged, or its
// archived messages back). Stores that were under
// way at the switch still land: texts that waited for their headers (at the
// end of the new text file already), texts a board program still wrote into
// the previous text file (moved to the end of the new one), headers written
// into either header file that name them. Each such header is pointed at
// its text when it comes; a board that keeps a store under way is waited
// for within the bounds of AppendWait.
#pragma once

#include "removal/base_rewrite.h"
#include "removal/first_pass.h"
#include "removal/text_file_switch.h"

namespace tamrel {

// What could not be followed is noted in rw->result.notes (the base stays
// purged): a failure here is no failure of the rewrite. first: where a late
// text below the floor lands.
void FollowStoresUnderWay(BaseRewrite* rw, const FirstPassFound& first, TextSwitchHandoff handoff);

}  // namespace tamrel
