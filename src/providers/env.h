// The environment as the providers read it: one injectable lookup, so tests and
// callers hand in their own instead of the process environment.
// Threading: the process lookup only reads the environment; safe from any thread as
// long as nothing writes it.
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

}  // namespace tolva::providers
