// /STATS: the board at a glance. The users not deleted by days since their
// last call, with how many of each band the given switches would select,
// and the totals. Reads the user file only; writes nothing but the console.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "run/settings.h"

namespace tamrel {

class Env;

struct AgeTable {
  // Users not deleted in the bands 0-30, 31-90, 91-180, 181-365, 366-730 and
  // over 730 days (a last call on a later date than today counts as 0).
  std::array<int64_t, 6> users{};
  std::array<int64_t, 6> selected{};  // of them, those the purge would remove
  int64_t records = 0;
  int64_t deleted = 0;
  int64_t exempt = 0;   // selected by the criteria but kept by /KEEP or /KEEPFLAG
  bool warn = false;    // /WARN given: the totals tell who is to be warned
  int64_t to_warn = 0;  // users /WARN would warn (selected now or within its days)
};

// The band of a day count: 0 to 5.
size_t AgeBand(int32_t days);

// Adds one record to the table. days: since its last call; selected: the
// criteria select it; exempt: an exemption keeps it.
void CountUser(bool deleted, int32_t days, bool selected, bool exempt, AgeTable* table);

// The table as the console shows it, one line each, none wider than 80
// characters: the bands with their counts and a bar of '#' scaled to the
// largest band, then the totals (with /WARN, a line of who is to be warned).
std::vector<std::string> AgeTableLines(const AgeTable& table);

// Walks the user file and prints the table. With /WARN a band's selected
// users are those the purge would remove (warned long enough before), and
// the warnings file is read, never written. A user file that is missing
// counts as empty; one that can't be read is logged and shows no table.
void ShowAgeTable(Env& env, const RunSettings& settings);

}  // namespace tamrel
