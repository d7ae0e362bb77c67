// Scope inference: at most one auxiliary-model call per turn, on the user's prompt,
// and only when the prompt states a prohibition at all, turning what it forbids into
// the turn's ExecutionScope. Fail-soft: any failure gives the empty scope.
// Threading: no state of its own; safe from any thread (the auxiliary client is).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guards/scope.h"

namespace tolva::providers {
class AuxiliaryClient;
}

namespace tolva::guards {

inline constexpr std::string_view SCOPE_EXTRACTION_TASK = "scope_guard_extraction";
inline constexpr std::string_view SCOPE_GUARD_SETTING = "scope_guard.enabled";
inline constexpr size_t SCOPE_PROMPT_CAP = 16000;
inline constexpr int64_t SCOPE_REPLY_MAX_TOKENS = 600;
extern const std::string_view SCOPE_EXTRACTION_SYSTEM;

// The scope the prompt states: empty without a prohibition cue (no call is made),
// without a client, or when the call fails or its reply holds no usable rule.
ExecutionScope infer_scope(const std::shared_ptr<providers::AuxiliaryClient>& auxiliary, std::string_view prompt,
                           const std::optional<std::string>& openai_key);

// A plain turn's scope: inferred when the guard is enabled and the client is available
// for the key, else empty.
ExecutionScope inferred_turn_scope(bool enabled, const std::shared_ptr<providers::AuxiliaryClient>& auxiliary,
                                   std::string_view prompt, const std::optional<std::string>& openai_key);

}  // namespace tolva::guards
