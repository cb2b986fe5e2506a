#pragma once

namespace tamrel {

// Shown in the banner and by /VER, written in every error-log line and into
// the board's data stamp.
inline constexpr char kAppVersion[] = "1.1.130628";

}  // namespace tamrel
