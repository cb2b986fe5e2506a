#include "platform/env.h"

namespace tamrel {
namespace {
Env* g_env = nullptr;

std::string& Suffix() {
  static std::string suffix = ".work";
  return suffix;
}
}  // namespace

Env* GetEnv() { return g_env != nullptr ? g_env : PlatformEnv(); }

Env* SetEnv(Env* env) {
  Env* previous = g_env;
  g_env = env;
  return previous;
}

void SetSecondNameSuffix(std::string_view suffix) { Suffix() = std::string(suffix); }

const std::string& SecondNameSuffix() { return Suffix(); }

}  // namespace tamrel
