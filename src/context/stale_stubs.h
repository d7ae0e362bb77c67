// Stale-result stubs: old or superseded file reads and searches replaced by a one-line
// stub, at replay (from the persisted messages) and within a run (superseded reads
// only), and the entropy signal built on them: how many results a session or a run
// has superseded, against the `context.entropy_stale_results` limit.
// Threading: pure functions over the caller's values, plus ledger_entropy_pressure,
// which reads the store; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/replay.h"
#include "platform/json_text.h"

namespace tolva::store {
class Store;
}

namespace tolva::context {

inline constexpr size_t STALE_READ_KEEP_TURNS = 2;
inline constexpr size_t STALE_SEARCH_KEEP_TURNS = 1;
inline constexpr size_t STALE_STUB_MIN_CHARS = 1500;
inline constexpr std::string_view STALE_STUB_PREFIX = "[stale tool result elided";
inline constexpr std::string_view SUPERSEDED_REASON = "superseded by a later read/write of this path";
inline constexpr std::string_view OLDER_TURN_REASON = "from an older turn";

// "{prefix}: {name}[ of {target}] returned {chars} chars — {reason}. {how to recover}]".
std::string stale_stub_text(std::string_view name, const std::optional<std::string>& target, size_t chars,
                            std::string_view reason, const std::optional<std::string>& call_id);

// The first non-empty `path`, `query` or `call_id` of a call's JSON-object arguments.
std::optional<std::string> tool_call_target(const Json& arguments);

// Call id -> stub for the persisted messages (store camelCase objects, in order).
agent::StaleStubs compute_stale_tool_stubs(const Json& messages);

// Stubs, in place, read outputs that a later read or write of the same path made
// stale; returns how many were stubbed now (a second pass stubs nothing new).
int64_t stub_superseded_tool_outputs(std::vector<Json>& items);

// The number of stale stubs the session's current replay gets.
int64_t ledger_entropy_pressure(const store::Store& store, const std::string& session_id);

}  // namespace tolva::context
