#include "common/file_util.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tamrel {
namespace {

using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

TEST(FileUtilTest, WriteTextFileAddsCrLfUnlessEmpty) {
  TempDir dir;
  std::string path = dir.Sub("A.TXT");
  ASSERT_TRUE(WriteTextFile(path, "abc"));
  EXPECT_EQ(ReadFileBytes(path), "abc\r\n");
  ASSERT_TRUE(WriteTextFile(" " + path + " ", ""));
  EXPECT_EQ(ReadFileBytes(path), "");
}

}  // namespace
}  // namespace tamrel
