// The test binary's entry: the tests, or one of the child programs that
// tests start in processes of their own (tests/child_program.h).
#include <gtest/gtest.h>

#include "child_program.h"

int main(int argc, char** argv) {
  if (tamrel::test::IsChildProgramCall(argc, argv)) {
    return tamrel::test::RunChildProgram(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
