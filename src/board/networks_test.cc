/*
 * Tests the network, key and node lookups against files written into a board that BoardBuilder
 * sets up. Most tests run a table of cases, each with its own board, so that the error log checked
 * at the end holds that case's entries alone. FaultEnv stands in for the platform where an open or
 * a read has to fail. Together they separate the plain "not found" answers, which leave failed at
 * 0 and the log empty, from failures, which give -1 and one log entry.
 */
#include "board/networks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "board_builder.h"
#include "fault_env.h"
#include "test_util.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::FaultEnv;
using test::LogEntryOf;
using test::WriteFileBytes;

using Fields = std::vector<std::string>;

// The position argument 0 makes rfind a test of how the entry starts, so the text of the error
// after the dash is left open.
bool LoggedOnce(const BoardBuilder& b, const std::string& procedure) {
  std::vector<std::string> log = b.ErrorLog();
  return log.size() == 1 && LogEntryOf(log[0]).rfind("modNalk " + procedure + " - ", 0) == 0;
}

// The first case has two lines worth 1, "1" and " 01 ", and must give the earlier. In the last, a
// bare LF doesn't end a line: the whole list is one line with field 1 equal to 1, so network 2 is
// absent.
TEST(NetworksTest, GetNetworkInfoFindsTheFirstLineWithTheNumber) {
  Env& env = *PlatformEnv();
  // Nine empty texts: the unused element 0 and fields 1 to 8.
  const Fields none(9);
  struct Case {
    const char* name;
    std::string list;
    int32_t network;
    bool want_found;
    Fields want;
  } cases[] = {
      {"first of two lines for network 1",
       "1,1,a,b,c,d,e,0\r\n 01 ,4,x\r\n",
       1,
       true,
       {"", "1", "1", "a", "b", "c", "d", "e", "0"}},
      {"numeric value of field 1",
       " 01 ,4,x\r\n",
       1,
       true,
       {"", " 01 ", "4", "x", "", "", "", "", ""}},
      {"field 8 takes the rest",
       "2,4,a,b,c,d,e,1,extra,more\r\n",
       2,
       true,
       {"", "2", "4", "a", "b", "c", "d", "e", "1,extra,more"}},
      {"blank lines skipped",
       "\r\n    \r\n3,1\r\n",
       3,
       true,
       {"", "3", "1", "", "", "", "", "", ""}},
      {"a field without a number is 0",
       "abc,9\r\n1,2",
       1,
       true,
       {"", "1", "2", "", "", "", "", "", ""}},
      {"number followed by text", "4x,5\r\n", 4, true, {"", "4x", "5", "", "", "", "", "", ""}},
      {"absent network", "1,1\r\n2,4\r\n", 3, false, none},
      {"lines end only at CR LF", "1,1\n2,4", 2, false, none},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    WriteFileBytes(b.DataFile("NETWORKS.LST"), c.list);
    // The stale text and the 7 below are values no lookup gives, so the checks prove that both
    // outputs are set even when nothing is found.
    Fields fields = {"stale"};
    int16_t failed = 7;
    EXPECT_EQ(GetNetworkInfo(env, c.network, &fields, &failed), c.want_found) << c.name;
    EXPECT_EQ(failed, 0) << c.name;
    EXPECT_EQ(fields, c.want) << c.name;
    EXPECT_TRUE(b.ErrorLog().empty()) << c.name;
  }
}

TEST(NetworksTest, GetNetworkInfoWithoutListOrNumberReadsNothing) {
  struct Case {
    const char* name;
    bool list_present;
    int32_t network;
  } cases[] = {
      {"network 0", true, 0},
      {"negative network", true, -1},
      {"missing list", false, 1},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    // The list has lines for 0 and -1, so a lookup that skipped the check of the number would have
    // something to find.
    if (c.list_present) WriteFileBytes(b.DataFile("NETWORKS.LST"), "0,1\r\n-1,1\r\n");
    // Any attempt to read the list would fail and be logged.
    FaultEnv env;
    env.FailOpen("NETWORKS.LST", OpenMode::kRead);
    Fields fields;
    int16_t failed = 7;
    EXPECT_FALSE(GetNetworkInfo(env, c.network, &fields, &failed)) << c.name;
    EXPECT_EQ(failed, 0) << c.name;
    EXPECT_EQ(fields, Fields(9)) << c.name;
    EXPECT_TRUE(b.ErrorLog().empty()) << c.name;
  }
}

TEST(NetworksTest, GetNetworkInfoReadErrorIsLogged) {
  BoardBuilder b;
  // Network 1 is in the list, so the false below can only come from the failed read.
  WriteFileBytes(b.DataFile("NETWORKS.LST"), "1,1\r\n");
  FaultEnv env;
  env.FailReads("NETWORKS.LST");
  Fields fields;
  int16_t failed = 0;
  EXPECT_FALSE(GetNetworkInfo(env, 1, &fields, &failed));
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(fields, Fields(9));
  EXPECT_TRUE(LoggedOnce(b, "GetNetworkInfo"));
}

// Only the key is trimmed and compared without letter case: "systemid = 12" gives " 12" with its
// space. The whole key has to match, so NETDIRS doesn't answer for NETDIR.
TEST(NetworksTest, GetNetEntryReadsTheNetworksSettings) {
  Env& env = *PlatformEnv();
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    int32_t network;
    std::string key, want;
  } cases[] = {
      {"case and spaces around the key", "NET.1", "FOO=1\r\nsystemid = 12\r\n", 1, "SYSTEMID",
       " 12"},
      {"first line wins", "NET.1", "SYSTEMID=1\r\nSYSTEMID=2\r\n", 1, "SYSTEMID", "1"},
      {"a line without = has an empty value", "NET.1", "SYSTEMID\r\nSYSTEMID=5\r\n", 1, "SYSTEMID",
       ""},
      {"value after the first =, as it stands", "NET.4", "NETDIR=C:\\a=b \r\n", 4, "NETDIR",
       "C:\\a=b "},
      {"key given with spaces", "NET.4", "NETDIR=x\r\n", 4, "  netdir ", "x"},
      {"missing key", "NET.4", "NETDIRS=x\r\n", 4, "NETDIR", ""},
      {"missing file", "NET.2", "NETDIR=x\r\n", 3, "NETDIR", ""},
      {"two-digit network", "NET.12", "NETDIR=twelve\r\n", 12, "NETDIR", "twelve"},
      {"empty key matches nothing", "NET.1", "=x\r\n", 1, "  ", ""},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    WriteFileBytes(b.DataFile(c.file), c.content);
    int16_t failed = 7;
    EXPECT_EQ(GetNetEntry(env, c.network, c.key, &failed), c.want) << c.name;
    EXPECT_EQ(failed, 0) << c.name;
    EXPECT_TRUE(b.ErrorLog().empty()) << c.name;
  }
}

TEST(NetworksTest, GetNetEntryReadErrorIsLoggedNotTakenForAMissingEntry) {
  BoardBuilder b;
  WriteFileBytes(b.DataFile("NET.4"), "NETDIR=x\r\n");
  FaultEnv env;
  env.FailReads("NET.4");
  int16_t failed = 0;
  // The same empty text as for a missing key; failed and the log are what tell the two apart.
  EXPECT_EQ(GetNetEntry(env, 4, "NETDIR", &failed), "");
  EXPECT_EQ(failed, -1);
  EXPECT_TRUE(LoggedOnce(b, "GetNetEntry"));
}

TEST(NetworksTest, GetNetEntryBelowOneReadsNothing) {
  Env& env = *PlatformEnv();
  for (int32_t network : {0, -1}) {
    BoardBuilder b;
    // Both files exist and hold the key, so an empty answer shows that the number was refused
    // before a file name was made from it.
    WriteFileBytes(b.DataFile("NET.0"), "NETDIR=x\r\n");
    WriteFileBytes(b.DataFile("NET.-1"), "NETDIR=x\r\n");
    int16_t failed = 7;
    EXPECT_EQ(GetNetEntry(env, network, "NETDIR", &failed), "") << network;
    EXPECT_EQ(failed, 0) << network;
  }
}

TEST(NetworksTest, GetKeyValueNeedsKeyAndFile) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  // The line with nothing before its "=" is there to catch an empty key that gets as far as the
  // comparison.
  WriteFileBytes(b.DataFile("KEYS.TXT"), "=empty\r\nA=1\r\n");
  std::string file = b.paths().data_dir + "\\KEYS.TXT";
  EXPECT_EQ(GetKeyValue(env, " a ", "  " + file + " "), "1");
  EXPECT_EQ(GetKeyValue(env, "", file), "");
  EXPECT_EQ(GetKeyValue(env, "A", "   "), "");
  // The path names a directory, which can't be read as a file; that too gives an empty text and no
  // log entry.
  EXPECT_EQ(GetKeyValue(env, "A", b.paths().data_dir), "");
  EXPECT_TRUE(b.ErrorLog().empty());
}

// Makes a record whose bytes all differ, as steps of 3 modulo 256 don't repeat within 106 bytes.
// The seed shifts the pattern: the first byte is 0, 50 or 100 for seeds 0, 1 and 2. A read at a
// wrong offset therefore shows.
std::string NodeBytes(int seed) {
  std::string s(node_layout::kSize, '\0');
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char>((i * 3 + static_cast<size_t>(seed) * 50) % 256);
  return s;
}

TEST(NetworksTest, GetNodeReadsRecordNodePlusOne) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  std::string node1 = NodeBytes(1);
  // Puts 7, low byte first, into the four bytes of kOnlineUser at offset 28. The length 4 is
  // needed because the text would otherwise end at its first zero byte.
  node1.replace(28, 4, std::string("\x07\x00\x00\x00", 4));
  WriteFileBytes(b.NodeFile("CONTROL.DAT"), NodeBytes(0) + node1 + NodeBytes(2));
  struct Case {
    int32_t node;
    std::string want_raw;
  } cases[] = {
      {0, NodeBytes(0)},
      {1, node1},
      {2, NodeBytes(2)},
      {3, std::string(node_layout::kSize, '\0')},
  };
  // Node 2 starts at byte 212 and ends with the file at 318. Node 3 would start right there, and
  // must give zero bytes without counting as a failure.
  for (const Case& c : cases) {
    int16_t failed = 7;
    NodeRecord n = GetNode(env, c.node, &failed);
    EXPECT_EQ(failed, 0) << c.node;
    EXPECT_EQ(std::string(n.raw.begin(), n.raw.end()), c.want_raw) << c.node;
  }
  int16_t failed = 7;
  EXPECT_EQ(GetNode(env, 1, &failed).online_user, 7);
  EXPECT_TRUE(b.ErrorLog().empty());
}

TEST(NetworksTest, GetNodeFailuresLogOnce) {
  struct Case {
    const char* name;
    int32_t node;
    bool present, fail_reads;
  } cases[] = {
      {"negative node", -1, true, false},
      {"missing CONTROL.DAT", 0, false, false},
      {"read error", 0, true, true},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    // Node 0's bytes are not zero from the second on, so the check for an all-zero record below
    // would notice file contents returned despite the failure.
    if (c.present) WriteFileBytes(b.NodeFile("CONTROL.DAT"), NodeBytes(0) + NodeBytes(1));
    FaultEnv env;
    if (c.fail_reads) env.FailReads("CONTROL.DAT");
    int16_t failed = 0;
    NodeRecord n = GetNode(env, c.node, &failed);
    EXPECT_EQ(failed, -1) << c.name;
    EXPECT_EQ(std::string(n.raw.begin(), n.raw.end()), std::string(node_layout::kSize, '\0'))
        << c.name;
    EXPECT_TRUE(LoggedOnce(b, "GetNode")) << c.name;
  }
}

}  // namespace
}  // namespace tamrel
