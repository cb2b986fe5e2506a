/*
 * Computes in memory what a message base looks like after the messages of some users are purged.
 * PurgeModel first collects the text ranges of the owned headers and merges them, then copies the
 * text between them, and last copies the other headers with their offsets lowered. Both passes
 * over dat use the same owned test, so a header is either cut or kept.
 */
#include "testing/message_base_model.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"

namespace tamrel::test {

namespace mh = message_header_layout;

PurgedBase PurgeModel(const std::string& dat, const std::string& bin,
                      const std::set<int32_t>& users, bool by_sender) {
  PurgedBase m;
  const auto bin_size = static_cast<int64_t>(bin.size());
  std::vector<std::pair<int64_t, int64_t>> cut;
  auto owned = [&](const uint8_t* h) {
    return users.count(GetInt32(h, by_sender ? mh::kFromUserNo : mh::kToUserNo)) != 0;
  };
  for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
    const auto* h = reinterpret_cast<const uint8_t*>(dat.data()) + at;
    if (!owned(h)) continue;
    m.any = true;
    int64_t offset = GetInt32(h, mh::kTextOffset);
    int64_t length = std::max<int64_t>(GetInt32(h, mh::kTextLength), 0);
    // TextOffset counts from 1, so byte offset - 1 is the first of the text. A header pointing
    // outside the text file loses no text but is still dropped.
    if (offset < 1 || offset - 1 >= bin_size) continue;
    cut.emplace_back(offset - 1, std::min(offset - 1 + length, bin_size));
  }
  std::sort(cut.begin(), cut.end());
  std::vector<std::pair<int64_t, int64_t>> merged;
  for (auto r : cut) {
    // Ranges that touch or overlap become one, so shared bytes are counted once in removed_before.
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  // The removed bytes below pos; a position inside a removed text (an empty
  // text can lie there) lands where that text was cut out.
  auto removed_before = [&](int64_t pos) {
    int64_t total = 0;
    for (auto r : merged) {
      if (r.first < pos) total += std::min(r.second, pos) - r.first;
    }
    return total;
  };
  int64_t from = 0;
  for (auto r : merged) {
    m.bin.append(bin, static_cast<size_t>(from), static_cast<size_t>(r.first - from));
    from = r.second;
  }
  m.bin.append(bin, static_cast<size_t>(from), std::string::npos);
  for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
    std::string h = dat.substr(at, mh::kSize);
    auto* p = reinterpret_cast<uint8_t*>(h.data());
    if (owned(p)) continue;
    int32_t offset = GetInt32(p, mh::kTextOffset);
    if (offset >= 1) {
      // If a removed text fills bytes 0 to 9, a kept text at offset 11 moves to 11 - 10 = 1.
      PutInt32(p, mh::kTextOffset, static_cast<int32_t>(offset - removed_before(offset - 1)));
    }
    m.dat += h;
  }
  return m;
}

std::set<int32_t> HeaderOwners(const std::string& dat, bool by_sender) {
  std::set<int32_t> owners;
  for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
    const auto* h = reinterpret_cast<const uint8_t*>(dat.data()) + at;
    owners.insert(GetInt32(h, by_sender ? mh::kFromUserNo : mh::kToUserNo));
  }
  return owners;
}

}  // namespace tamrel::test
