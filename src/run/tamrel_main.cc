/*
 * Stores the arguments before Main runs; Main's result is the exit status.
 */
#include "platform/env.h"
#include "run/startup.h"

int main(int argc, char** argv) {
  tamrel::SetProcessArguments(argc, argv);
  return tamrel::Main(*tamrel::GetEnv());
}
