// Context pressure: keeping each model request within the model's window by folding
// the whole item list at 75 % of the window and truncating deterministically above
// 90 % (toward 80 %), the truncation to a character budget (also the one-shot recovery
// when a local server reports an overflow), and the overflow test of error texts.
// Truncation never separates a call from its output.
// Threading: functions over the caller's values (the fold reads settings from the
// store and may call the auxiliary model); safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/compaction.h"
#include "platform/json_text.h"

namespace tolva::context {

inline constexpr double PRESSURE_SOFT_RATIO = 0.75;
inline constexpr double PRESSURE_HARD_RATIO = 0.9;
inline constexpr double PRESSURE_TRUNCATE_TARGET_RATIO = 0.8;
inline constexpr int64_t LOCAL_CONTEXT_MIN_BUDGET_CHARS = 4000;
inline constexpr std::string_view LOCAL_TOOL_OUTPUT_STUB = "[older tool output truncated]";
inline constexpr size_t LOCAL_TOOL_OUTPUT_STUB_THRESHOLD_CHARS = 600;
inline constexpr std::string_view LOCAL_TRUNCATION_MARKER =
    "[Note: older conversation history was truncated to fit the local model's context window.]";
inline constexpr int64_t LOCAL_IMAGE_PART_CHAR_ESTIMATE = 4000;

// An item's size in characters (images counted at a fixed estimate).
int64_t item_chars(const Json& item);
// Instructions / 4 + tool-definition tokens + the items' estimate.
int64_t projected_request_tokens(const std::vector<Json>& items, int64_t instruction_chars, int64_t tool_tokens);

struct Truncation {
  bool changed = false;
  int64_t stubbed = 0;
  int64_t dropped = 0;
  int64_t before_chars = 0;
  int64_t after_chars = 0;
};
// Stubs old outputs, drops the oldest items (a call with its output) and, when
// aggressive, stubs the current request's outputs but the last, until instructions
// plus items fit the budget (at least LOCAL_CONTEXT_MIN_BUDGET_CHARS). `anchor`, when
// given, is an index into `items` that follows its item (or the item after it) across
// removals and the marker's insertion.
Truncation truncate_input_items_for_local(std::vector<Json>& items, int64_t budget_chars,
                                          int64_t instruction_chars = 0, bool aggressive = false,
                                          size_t* anchor = nullptr);

struct PressureStatus {
  int64_t projected_tokens = 0;
  int64_t window_tokens = 0;
  bool folded = false;
  bool truncated = false;
  int64_t after_tokens = 0;
  std::optional<std::string> fold_skip_kind;
  std::string fold_skip_reason;
};
struct PressureInput {
  int64_t instruction_chars = 0;
  int64_t tool_tokens = 0;
  int64_t window_tokens = 0;
  std::optional<std::string> workboard_rel_path;
};
// nullopt while the projection is at most 75 % of the window; changes the items in
// place. `anchor` as for the truncation (a fold that reaches past it moves it to just
// after the summary).
std::optional<PressureStatus> enforce_context_pressure(std::vector<Json>& items, const PressureInput& input,
                                                       const store::Store* store, const AuxAccess& access,
                                                       size_t* anchor = nullptr);

// The lower-cased text names a context-window overflow.
bool looks_like_context_overflow(std::string_view text);

}  // namespace tolva::context
