// Where the items a purge took out of one file (a message base's headers
// with their texts, a handle list's lines) go when only some of them go
// back, apart from any file.
//
// An archived item knows its place among the file's items, and where its
// text lay, as the file was before the purge that took it. Put back alone,
// an item goes where it would be had the purge never taken it, among the
// items that stayed and those put back before: its old place less the items
// still out that lay before it, its text likewise. Items put back later then
// find their old places again, and once all are back the file is as it was.
//
// A purge that ended and the run that finished it are one purge: the later
// run counted places in the file as the earlier one left it. Their items
// are held in the earlier purge's terms (a place past every one the earlier
// purge took is counted on past them), so that the items of both line up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamrel {

// One item a purge took out of a file.
struct TakenItem {
  size_t purge = 0;      // which purge of the group took it: 0 the earliest, then on
  int64_t place = -1;    // among the file's items before that purge; -1: stored during it
  int64_t text_at = -1;  // where its text began in the text file then, from 0; -1: none
  int64_t text_size = 0;
  bool there = false;  // back in the file already
  bool back = false;   // goes back now
};

// Where an item is, or goes, in the file once the items marked back are
// in: its place (-1 for an item stored during its purge, which goes after
// the file's items) and where its text begins (-1 when it has none).
struct ItemPlace {
  int64_t place = -1;
  int64_t text_at = -1;
};

// For each of items (there or back; the others are still out, and stay
// out), in order, where it stands once those marked back are in.
std::vector<ItemPlace> PlacesOnceBack(const std::vector<TakenItem>& items);

}  // namespace tamrel
