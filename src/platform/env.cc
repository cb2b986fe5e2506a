/*
 * Holds the replaceable Env pointer; while it is null, the platform's own answers.
 */
#include "platform/env.h"

namespace tamrel {
namespace {
Env* g_env = nullptr;
}  // namespace

Env* GetEnv() { return g_env != nullptr ? g_env : PlatformEnv(); }

Env* SetEnv(Env* env) {
  Env* previous = g_env;
  g_env = env;
  return previous;
}

}  // namespace tamrel
