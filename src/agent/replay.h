// Between the store and the model: a session's persisted messages replayed as input
// items at the start of a run, the records a run persists for its events, and the
// repair of an item list a provider rejected before it is retried. Pure functions
// (the repair changes the caller's own list); safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json_text.h"
#include "store/records.h"

namespace tolva::agent {

// Call id -> the stub text that replaces an old, large tool result at replay.
using StaleStubs = std::unordered_map<std::string, std::string>;

// The calls of a persisted assistant message's `toolCalls` (older rows hold them as
// text); empty when there are none or they do not decode.
Json persisted_tool_calls(const Json& tool_calls);
// The call id of one persisted call: its non-empty call_id, else its non-empty id.
std::optional<std::string> entry_call_id(const Json& entry);

// Items for the persisted messages (objects with the store's camelCase keys: role,
// content, toolCalls, toolCallId, ...), preceded by the summary item when a non-empty
// summary is given. Only calls whose output was persisted, and outputs whose call
// was, are replayed; calls in minimal form (no vendor id, no reasoning, no text of a
// step that called tools). `stale_stubs` replaces the output of the calls it names.
// Malformed entries are skipped.
std::vector<Json> build_replay_input_items(const Json& messages, const std::optional<std::string>& summary,
                                           const StaleStubs& stale_stubs = {});
// The same for the store's replay view (its messages and summary).
std::vector<Json> build_replay_input_items(const store::ReplayView& view, const StaleStubs& stale_stubs = {});

// Repairs `items` in place before a retry of the call that failed with
// `error_message`: resets arguments that are not an object's JSON text to "{}",
// drops calls and outputs without a partner and, when the error points at reasoning
// items, drops reasoning items and the provider ids of calls. Returns one
// description per kind of repair made, in that order (empty when none was needed).
std::vector<std::string> sanitize_input_items_for_retry(std::vector<Json>& items, std::string_view error_message);

// --- records a run persists, one per conversational event -------------------------
inline constexpr std::string_view FINISH_TOOL_CALLS = "tool_calls";
inline constexpr std::string_view FINISH_STOP = "stop";
inline constexpr std::string_view FINISH_INTERRUPTED = "interrupted";
inline constexpr std::string_view FINISH_BUDGET = "budget";

// The user's message (the persisted text, attachment references included).
store::NewMessage user_message_record(std::string_view text, std::string_view turn_id);
// A model step that called tools: its visible text and each call's raw item, in order.
store::NewMessage tool_step_record(std::string_view text, const std::vector<Json>& raw_calls,
                                   std::string_view turn_id);
// One tool result as stored (after any offload).
store::NewMessage tool_result_record(std::string_view call_id, std::string_view tool_name, std::string_view result,
                                     std::string_view turn_id);
// The closing answer of a run: finish reason FINISH_STOP, FINISH_INTERRUPTED or FINISH_BUDGET.
store::NewMessage final_answer_record(std::string_view text, std::string_view finish_reason,
                                      std::string_view turn_id);

}  // namespace tolva::agent
