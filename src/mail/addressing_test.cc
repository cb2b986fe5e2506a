/*
 * Runs ResolveAddress against a small board written to disk and compares the resolved fields with
 * expected ones. SetUp writes the network files and the users, Forward changes a user's forwarding
 * in the user file, and Resolve sends an address from user 1. The cases cover the local or remote
 * decision, forwarding, stops and the sender's name. Most are tables whose rows are resolved one
 * after another on the same board.
 */
#include "mail/addressing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "board/user_file.h"
#include "mail_test_util.h"

namespace tamrel {
namespace {

using test::BoardBuilder;
using test::WriteFileBytes;

// A board whose id on network 1 is BOARD, with networks 1 (plain), 2 (kind
// 1: numbered recipients), 3 (plain), 4 (kind 4, real names) and 5 (kind 4,
// handles), and users 1 to 6.
class AddressingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(b_.DataFile("NET.1"), "NAME=Home\r\nSYSTEMID=BOARD\r\n");
    WriteFileBytes(b_.DataFile("NETWORKS.LST"),
                   "1,0,Home\r\n2,1,Numbered\r\n3,0,Plain\r\n4,4,a,b,c,d,e,1\r\n"
                   "5,4,a,b,c,d,e,0\r\n");
    for (const char* handle : {"Sysop", "Fwd Local", "Target", "Fwd Remote", "Eve", "Frank"}) {
      UserRecord u = BoardBuilder::User(handle, std::string(handle) + " Real");
      b_.AddUser(u);
    }
  }

  // Makes user forward to (number or name) at system on network.
  void Forward(int32_t user, int32_t number, const char* name, const char* system,
               int16_t network) {
    Env& env = *PlatformEnv();
    int16_t failed = 0;
    // The record is read, changed and written back, so the user's handle and real name survive.
    // Calling this again for the same user replaces the earlier forwarding.
    UserRecord u = GetUser(env, user, &failed);
    u.email_forward = 1;
    u.forward_user_number = number;
    u.forward_name = name;
    u.forward_system = system;
    u.forward_network = network;
    b_.SetUser(user, u);
  }

  // The sender is user 1, "Sysop" with the real name "Sysop Real". The defaults describe e-mail in
  // a base that shows handles; the sender name cases vary both.
  bool Resolve(const std::string& address, ResolvedAddress* out, int16_t name_mode = 0,
               bool is_email = true) {
    Env& env = *PlatformEnv();
    int16_t failed = 0;
    UserRecord sender = GetUser(env, 1, &failed);
    MessageBaseInfo info;
    info.base_name = "EMAIL";
    info.name_mode = name_mode;
    return ResolveAddress(env, address, sender, info, is_email, out);
  }

  // The test framework builds a new fixture for each test, so forwarding set in one test does not
  // reach the next.
  BoardBuilder b_;
};

struct Want {
  std::string user, name, system, network;
};

// Joins the four target fields into one text, so a failed comparison shows them all at once. The
// sender's fields are left out, which is why expected values can leave them empty.
std::string Describe(const ResolvedAddress& r) {
  return "user [" + r.to_user + "] name [" + r.to_name + "] system [" + r.to_system +
         "] network [" + r.to_network + "]";
}

// Local rows expect system and network "0" and the handle as the name, even when the address gave
// the real name in lower case. Remote rows on a plain network expect user "0" with the user part
// as the name: "5@OTHER*1" becomes name "5", not Eve. "5@OTHER*3*4" keeps the network text "3*4",
// although the network is looked up as 3.
TEST_F(AddressingTest, LocalOrRemoteByTheAddress) {
  struct Case {
    std::string address;
    Want want;
  } cases[] = {
      {"1", {"1", "Sysop", "0", "0"}},
      {"Eve", {"5", "Eve", "0", "0"}},
      {"eve real", {"5", "Eve", "0", "0"}},
      {"5@BOARD*1", {"5", "Eve", "0", "0"}},
      {"5@*1", {"5", "Eve", "0", "0"}},
      {"5 @ BOARD * 1", {"5", "Eve", "0", "0"}},
      {"5@OTHER*1", {"0", "5", "OTHER", "1"}},
      {"5@BOARD*3", {"0", "5", "BOARD", "3"}},
      {"5@*3", {"0", "5", "", "3"}},
      {"5@ANY*0", {"5", "Eve", "0", "0"}},
      {"5@ANY*x", {"5", "Eve", "0", "0"}},
      {"5@ANY", {"5", "Eve", "0", "0"}},
      // Further "@" and "*" stay inside the last part.
      {"5@OTHER*3*4", {"0", "5", "OTHER", "3*4"}},
      {"5@OTHER@X*3", {"0", "5", "OTHER@X", "3"}},
      // Network 2 takes recipients by number alone.
      {"7@OTHER*2", {"7", "", "OTHER", "2"}},
      {"Joe@OTHER*2", {"0", "Joe", "OTHER", "2"}},
      // An unlisted network has no kind.
      {"7@OTHER*9", {"0", "7", "OTHER", "9"}},
  };
  for (const Case& c : cases) {
    ResolvedAddress r;
    ASSERT_TRUE(Resolve(c.address, &r)) << c.address;
    EXPECT_EQ(Describe(r),
              Describe({"", c.want.user, c.want.name, c.want.system, c.want.network, ""}))
        << c.address;
    EXPECT_EQ(r.from_system_id, "BOARD") << c.address;
  }
}

// Covers a name no user has, numbers that are no user's, an empty user part, and a name that
// network 0 makes local. Remote mail has no such check: "Joe@OTHER*2" resolves although no user is
// called Joe.
TEST_F(AddressingTest, UnknownLocalRecipientStops) {
  for (const char* address : {"Nobody", "0", "-2", "@BOARD*1", "Nobody@ANY*0"}) {
    ResolvedAddress r;
    EXPECT_FALSE(Resolve(address, &r)) << address;
  }
}

// With NET.1 gone the own id falls back to "0". So "5@0*1" now means this board, while
// "5@BOARD*1", local in the other tests, goes out as remote mail.
TEST_F(AddressingTest, WithoutSystemIdTheBoardIsZero) {
  std::remove(b_.DataFile("NET.1").c_str());
  struct Case {
    std::string address;
    Want want;
  } cases[] = {
      {"5@0*1", {"5", "Eve", "0", "0"}},
      {"5@BOARD*1", {"0", "5", "BOARD", "1"}},
  };
  for (const Case& c : cases) {
    ResolvedAddress r;
    ASSERT_TRUE(Resolve(c.address, &r)) << c.address;
    EXPECT_EQ(r.from_system_id, "0");
    EXPECT_EQ(Describe(r),
              Describe({"", c.want.user, c.want.name, c.want.system, c.want.network, ""}))
        << c.address;
  }
}

// User 2 forwards to 3, and 3 forwards to 6, yet the result is 3. The blanks around " BOARD " show
// that the stored system is trimmed before it is compared with the own id.
TEST_F(AddressingTest, ForwardingToALocalUserGoesOneStep) {
  Forward(2, 3, "", " BOARD ", 1);
  Forward(3, 6, "", "BOARD", 1);  // not followed
  for (const char* address : {"2", "Fwd Local"}) {
    ResolvedAddress r;
    ASSERT_TRUE(Resolve(address, &r)) << address;
    EXPECT_EQ(Describe(r), Describe({"", "3", "Target", "0", "0", ""})) << address;
  }
}

// The number goes before the name: the name is used where the number is below 1. Number 9 stays a
// number on network 2, which takes numbered recipients, and becomes the name "9" with user "0" on
// network 3. The last two rows show that both the own system and network 1 are needed for
// forwarding to count as local.
TEST_F(AddressingTest, ForwardingElsewhereTakesTheTargetAsItIs) {
  struct Case {
    const char* name;
    int32_t number;
    const char* forward_name;
    const char* system;
    int16_t network;
    Want want;
  } cases[] = {
      {"by number, numbered network", 9, "Far Joe", " OTHER ", 2, {"9", "", "OTHER", "2"}},
      {"by name, numbered network", 0, " Far Joe ", "OTHER", 2, {"0", "Far Joe", "OTHER", "2"}},
      {"by number, plain network", 9, "", "OTHER", 3, {"0", "9", "OTHER", "3"}},
      {"own system on another network", 9, "", "BOARD", 3, {"0", "9", "BOARD", "3"}},
      {"another system on network 1", 9, "", "OTHER", 1, {"0", "9", "OTHER", "1"}},
  };
  for (const Case& c : cases) {
    Forward(4, c.number, c.forward_name, c.system, c.network);
    ResolvedAddress r;
    ASSERT_TRUE(Resolve("4", &r)) << c.name;
    EXPECT_EQ(Describe(r),
              Describe({"", c.want.user, c.want.name, c.want.system, c.want.network, ""}))
        << c.name;
  }
}

// Own system and network 1 select the local path before the number is looked at, so number 0 is
// read as a user and fails.
TEST_F(AddressingTest, ForwardingToAMissingLocalUserStops) {
  Forward(2, 0, "", "BOARD", 1);
  ResolvedAddress r;
  EXPECT_FALSE(Resolve("2", &r));
}

// The target is complete and valid, so the flag value 2 is the one thing that keeps the mail with
// user 2.
TEST_F(AddressingTest, ForwardingOnlyWhenTheFlagIsOne) {
  Env& env = *PlatformEnv();
  Forward(2, 3, "", "BOARD", 1);
  int16_t failed = 0;
  UserRecord u = GetUser(env, 2, &failed);
  u.email_forward = 2;
  b_.SetUser(2, u);
  ResolvedAddress r;
  ASSERT_TRUE(Resolve("2", &r));
  EXPECT_EQ(r.to_user, "2");
}

// Mode 7 shows that an unknown mode falls back to the handle. Network 4 gives the real name and
// network 5 the handle, so the rows for 5 with modes 1 and 2 prove that the base's mode is
// overruled.
TEST_F(AddressingTest, SenderName) {
  struct Case {
    const char* address;
    int16_t name_mode;
    bool is_email;
    const char* want;
  } cases[] = {
      {"5", 0, true, "Sysop"},
      {"5", 1, true, "Sysop Real"},
      {"5", 2, true, "Anonymous"},
      {"5", 7, true, "Sysop"},
      {"5@OTHER*3", 2, true, "Anonymous"},
      // E-mail to a kind-4 network: the network decides, not the base.
      {"5@OTHER*4", 2, true, "Sysop Real"},
      {"5@OTHER*4", 0, true, "Sysop Real"},
      {"5@OTHER*5", 1, true, "Sysop"},
      {"5@OTHER*5", 2, true, "Sysop"},
      // Not e-mail: the base decides.
      {"5@OTHER*4", 2, false, "Anonymous"},
      {"5@OTHER*4", 0, false, "Sysop"},
  };
  for (const Case& c : cases) {
    ResolvedAddress r;
    ASSERT_TRUE(Resolve(c.address, &r, c.name_mode, c.is_email)) << c.address;
    EXPECT_EQ(r.from_name, c.want)
        << c.address << " mode " << c.name_mode << " email " << c.is_email;
  }
}

}  // namespace
}  // namespace tamrel
