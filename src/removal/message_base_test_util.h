// Message bases for the tests of a base's rewrite: generated bases, the
// purge as the files define it, and a fixture with a board of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board_builder.h"
#include "common/text.h"
#include "fault_env.h"
#include "platform/env.h"
#include "removal/append_wait.h"
#include "removal/base_replacement.h"
#include "removal/purge_archive.h"
#include "removal/restore_users.h"
#include "test_util.h"
#include "testing/message_base_model.h"
#include "testing/sleepless_env.h"

namespace tamrel::mbtest {

using test::BoardBuilder;
using test::ByteDiff;
using test::FaultEnv;
using test::LogEntryOf;
using test::PathExists;
using test::ReadFileBytes;
using test::WriteFileBytes;

namespace mh = message_header_layout;
inline constexpr size_t kHeaderSize = mh::kSize;

// ---------------------------------------------------------------------------
// Building bases.

struct Base {
  std::string dat;
  std::string bin;
  bool operator==(const Base&) const = default;
};

// A header of random bytes (so untouched bytes that shift or change show)
// with the four fields the purge reads.
inline std::string Header(std::mt19937& rng, int32_t from, int32_t to, int32_t offset,
                          int32_t length) {
  std::string h(kHeaderSize, '\0');
  for (char& c : h) c = static_cast<char>(rng() & 0xFF);
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  PutInt32(p, mh::kFromUserNo, from);
  PutInt32(p, mh::kToUserNo, to);
  PutInt32(p, mh::kTextOffset, offset);
  PutInt32(p, mh::kTextLength, length);
  return h;
}

inline int32_t FieldOf(const std::string& dat, size_t record, Int32Field f) {
  return GetInt32(reinterpret_cast<const uint8_t*>(dat.data()) + record * kHeaderSize, f);
}

inline std::string RandomText(std::mt19937& rng, size_t length) {
  std::string t(length, '\0');
  for (char& c : t) c = static_cast<char>(rng() & 0xFF);
  return t;
}

// Appends a message whose text goes at the end of the text file.
inline void AddMessage(std::mt19937& rng, Base* base, int32_t from, int32_t to,
                       const std::string& text) {
  base->dat += Header(rng, from, to, static_cast<int32_t>(base->bin.size() + 1),
                      static_cast<int32_t>(text.size()));
  base->bin += text;
}

struct GenOptions {
  int messages = 12;
  size_t max_text = 60;
};

// A base as the board writes it: texts in header order, owners drawn from
// users 1..6, some network mail (TextOffset 0, text elsewhere), now and then
// bytes between texts that no header points at, and sometimes a partial
// record at the end of the header file.
inline Base Generate(uint32_t seed, const GenOptions& options) {
  std::mt19937 rng(seed);
  Base base;
  for (int i = 0; i < options.messages; ++i) {
    auto from = static_cast<int32_t>(1 + rng() % 6);
    auto to = static_cast<int32_t>(1 + rng() % 6);
    if (rng() % 7 == 0) {
      base.dat += Header(rng, from, to, 0, static_cast<int32_t>(rng() % 40));
      continue;
    }
    if (rng() % 9 == 0) base.bin += RandomText(rng, 1 + rng() % 5);
    AddMessage(rng, &base, from, to, RandomText(rng, rng() % (options.max_text + 1)));
  }
  if (rng() % 3 == 0) base.dat += RandomText(rng, 1 + rng() % (kHeaderSize - 1));
  return base;
}

// The purge as the board's files define it, done in memory. A base that
// holds no message of the users is left exactly as it is (partial record
// and all): the purge does not rewrite it.
inline Base Model(const Base& in, const std::set<int32_t>& users, bool by_sender) {
  test::PurgedBase purged = test::PurgeModel(in.dat, in.bin, users, by_sender);
  return purged.any ? Base{purged.dat, purged.bin} : in;
}

inline std::string Qsc(std::vector<int32_t> cells) {
  std::string out(cells.size() * 4, '\0');
  for (size_t i = 0; i < cells.size(); ++i) {
    PutInt32(reinterpret_cast<uint8_t*>(out.data()), Int32Field{i * 4}, cells[i]);
  }
  return out;
}

inline std::string Describe(const std::vector<int32_t>& users) {
  std::ostringstream s;
  for (int32_t u : users) s << u << ' ';
  return s.str();
}

class MessageBasePurgeTest : public testing::Test {
 protected:
  std::string Path(const std::string& base, const char* ext) const {
    return b_.MessageFile(base + ext);
  }
  void Write(const std::string& name, const Base& base) {
    WriteFileBytes(Path(name, ".DAT"), base.dat);
    WriteFileBytes(Path(name, ".BIN"), base.bin);
  }
  Base Read(const std::string& name) const {
    return {ReadFileBytes(Path(name, ".DAT")), ReadFileBytes(Path(name, ".BIN"))};
  }
  // Names of the files in the message directory.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(b_.paths().message_dir)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  std::vector<std::string> LogEntries() const {
    std::vector<std::string> entries;
    for (const std::string& line : b_.ErrorLog()) entries.push_back(LogEntryOf(line));
    return entries;
  }

  BoardBuilder b_;
  test::SleeplessEnv sleepless_{PlatformEnv()};
};

// Equal bases, or where the two first differ.
inline testing::AssertionResult SameBase(const Base& got, const Base& want) {
  std::string dat = ByteDiff(got.dat, want.dat), bin = ByteDiff(got.bin, want.bin);
  if (dat.empty() && bin.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "header file: " << (dat.empty() ? "same" : dat)
                                     << "; text file: " << (bin.empty() ? "same" : bin);
}

}  // namespace tamrel::mbtest
