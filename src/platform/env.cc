/*
 * Keeps one process-wide suffix in a function-local static, built at first use, and hands out the
 * platform's Env unwrapped.
 */
#include "platform/env.h"

namespace tamrel {
namespace {
std::string& Suffix() {
  static std::string suffix = ".work";
  return suffix;
}
}  // namespace

Env* GetEnv() { return PlatformEnv(); }

void SetSecondNameSuffix(std::string_view suffix) { Suffix() = std::string(suffix); }

const std::string& SecondNameSuffix() { return Suffix(); }

}  // namespace tamrel
