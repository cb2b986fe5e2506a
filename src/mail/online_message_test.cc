#include "mail/online_message.h"

#include <gtest/gtest.h>

#include <string>

#include "mail_test_util.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::PathExists;
using test::ReadFileBytes;
using test::SetOnline;

const std::string kC1 = test::Color('1');
const std::string kC2 = test::Color('2');
const std::string kC3 = test::Color('3');
const std::string kC6 = test::Color('6');

TEST(OnlineMessageTest, LineForms) {
  struct Case {
    std::string text, from, want;
  } cases[] = {
      {"Sysop just sent you some email!", "",
       kC6 + "*** " + kC1 + "Sysop just sent you some email!"},
      {"  spaced  ", "", kC6 + "*** " + kC1 + "  spaced  "},
      {"  hi there  ", "Joe", kC6 + "*** From: " + kC3 + "Joe" + kC2 + ": " + kC1 + "hi there"},
  };
  // Only the form with a sender trims the text; without one the blanks around it stay.
  for (const Case& c : cases) {
    EXPECT_EQ(OnlineMessageLine(c.text, c.from), c.want)
        << "text [" << c.text << "] from [" << c.from << "]";
  }
}

TEST(OnlineMessageTest, LongTextKeepsItsFirst255Characters) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  std::string text(250, 'a');
  text += "bcdefghij" + std::string(41, 'z');  // 300 characters
  ASSERT_TRUE(SendOnlineMessage(env, text, 0, 0, ""));
  EXPECT_EQ(ReadFileBytes(b.NodeFile("IN0.QUE")),
            kC6 + "*** " + kC1 + text.substr(0, 255) + "\r\n");
}

TEST(OnlineMessageTest, BlankTextQueuesNothing) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  SetOnline(b, 0, 3);
  for (const char* text : {"", "    "}) {
    EXPECT_FALSE(SendOnlineMessage(env, text, 0, 0, "")) << "[" << text << "]";
    EXPECT_FALSE(SendOnlineMessage(env, text, 3, 0, "Joe")) << "[" << text << "]";
  }
  EXPECT_FALSE(PathExists(b.NodeFile("IN0.QUE")));
  EXPECT_TRUE(b.ErrorLog().empty());
}

TEST(OnlineMessageTest, NodeNumberWithoutUserQueuesUnconditionally) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  ASSERT_TRUE(SendOnlineMessage(env, "first", 0, 7, ""));
  ASSERT_TRUE(SendOnlineMessage(env, "second", 0, 7, ""));
  EXPECT_EQ(ReadFileBytes(b.NodeFile("IN7.QUE")),
            kC6 + "*** " + kC1 + "first\r\n" + kC6 + "*** " + kC1 + "second\r\n");
  EXPECT_FALSE(PathExists(b.NodeFile("IN0.QUE")));
}

TEST(OnlineMessageTest, SearchesNodeZeroForTheUserOrAnybody) {
  Env& env = *PlatformEnv();
  const std::string line = kC6 + "*** " + kC1 + "note\r\n";
  struct Case {
    const char* name;
    int32_t online;  // on node 0; 99: no CONTROL.DAT at all
    int32_t user, node;
    bool queued;
  } cases[] = {
      {"the user is on node 0", 4, 4, 0, true},
      {"node number ignored for a user", 4, 4, 9, true},
      {"another user is on node 0", 5, 4, 0, false},
      {"nobody is on node 0", 0, 4, 0, false},
      {"everybody: user below 0", 5, -1, 0, true},
      {"everybody: user 0, node below 0", 5, 0, -1, true},
      {"everybody, but nobody online", 0, -1, 0, false},
      {"everybody, negative online number", -3, -1, 0, false},
      {"no node file", 99, 4, 0, false},
  };
  for (const Case& c : cases) {
    BoardBuilder b;
    if (c.online != 99) SetOnline(b, 0, c.online);
    EXPECT_TRUE(SendOnlineMessage(env, "note", c.user, c.node, "")) << c.name;
    EXPECT_EQ(ReadFileBytes(b.NodeFile("IN0.QUE")), c.queued ? line : "") << c.name;
    // Only node 0 is searched, and a node number is no target in a search.
    EXPECT_FALSE(PathExists(b.NodeFile("IN9.QUE"))) << c.name;
  }
}

TEST(OnlineMessageTest, SearchDoesNotReachNodesAboveTheHighest) {
  Env& env = *PlatformEnv();
  BoardBuilder b;
  SetOnline(b, 0, 0);
  SetOnline(b, 1, 4);
  EXPECT_TRUE(SendOnlineMessage(env, "note", 4, 0, ""));
  EXPECT_FALSE(PathExists(b.NodeFile("IN1.QUE")));
  EXPECT_FALSE(PathExists(b.NodeFile("IN0.QUE")));
}

}  // namespace
}  // namespace tamrel
