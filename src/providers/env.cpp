#include "providers/env.h"

#include "platform/env.h"

namespace tolva::providers {

EnvLookup process_env() {
  // Credentials were taken out of the environment at start-up; the kept copy has them.
  return [](std::string_view name) { return env::get(name); };
}

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace tolva::providers
