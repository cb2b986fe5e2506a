// The board's networks and nodes, read only: NETWORKS.LST and NET.<n> in
// DataDir, CONTROL.DAT in NodeDir.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/records.h"

namespace tamrel {

class Env;

// Finds the first line of NETWORKS.LST whose field 1 has the network's
// number as its numeric value. *fields always holds elements 0..8 (0 unused,
// empty texts when not found); a line is split at its first seven commas.
// False without logging for a missing list or a network below 1; *failed -1
// (logged) when the list cannot be read.
bool GetNetworkInfo(Env& env, int32_t network_number, std::vector<std::string>* fields,
                    int16_t* failed);

// The value of key in NET.<network>; empty when the network is below 1, the
// file is missing or the key is absent (none of them a failure). A file that
// is there but can't be read gives empty with *failed -1 (logged).
std::string GetNetEntry(Env& env, int32_t network_number, std::string_view key, int16_t* failed);

// The value of key in text made of KEY=value lines, as GetKeyValue reads them.
std::string KeyValueIn(std::string_view key, const std::string& text);

// The value after the first "=" of the first line of file whose text before
// it, trimmed, equals the trimmed key, letter case aside. Empty when there is
// none or the file cannot be read; never logs.
std::string GetKeyValue(Env& env, std::string_view key, std::string_view file);

// Node n (from 0) of CONTROL.DAT. *failed -1 (logged) for a negative node, a
// missing file or a read error, with the record as far as it was read.
NodeRecord GetNode(Env& env, int32_t node_number, int16_t* failed);

}  // namespace tamrel
