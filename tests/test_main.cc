// The test binary's entry: the tests, or one of the child programs that
// tests start in processes of their own (tests/child_program.h).
#include <gtest/gtest.h>

#include "child_program.h"
#include "common/file_util.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  // The second names of replaced files as the program gives them.
  tamrel::SetSecondNameSuffix(tamrel::kWorkFileSuffix);
  if (tamrel::test::IsChildProgramCall(argc, argv)) {
    return tamrel::test::RunChildProgram(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
