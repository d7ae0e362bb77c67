// How the providers read the environment: through one injectable lookup, so that a
// turn or a test can hand in its own. process_env() is the only reader of the process
// environment. Threading: the process lookup is safe from any thread while nobody
// writes the environment; a lookup handed in must be as safe as its callers need.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolva::providers {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup process_env();

// The variable as it is; nullopt when it is unset or empty, or when `env` is empty.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name);

}  // namespace tolva::providers
