// The exit statuses of a run, for a scheduler to act on. Each run that ends
// with one other than kExitDone says why in one line on standard error.
#pragma once

namespace tamrel {

// The run did what was asked: purged, nobody selected, a dry run, /STATS,
// /ARCHIVES, the help, the version, /UNDO done.
inline constexpr int kExitDone = 0;
// The purge or /UNDO ran, but some users were kept for the next run or a
// problem was logged in NLKERROR.LOG (or /UNDO found a newer purge that kept
// no archive in its way).
inline constexpr int kExitProblems = 1;
// The run-away guard refused the purge (a dry run that would be refused too).
inline constexpr int kExitRefused = 2;
// The command line was refused; nothing of the board was touched.
inline constexpr int kExitUsage = 64;
// No board: SYSPATHS.CFG missing or empty, the main or data directory
// missing, USERFILE.DAT missing or unreadable; or /UNDO named no archive.
inline constexpr int kExitNoBoard = 66;
// "An error has occurred."
inline constexpr int kExitFailure = 70;
// Another copy is running; nothing was done.
inline constexpr int kExitBusy = 75;
// This account may not write the board's files; nothing was changed.
inline constexpr int kExitNoWrite = 77;

}  // namespace tamrel
