// Character-based size estimates behind every context decision: the weighted length
// of a text (Hangul counts double), token estimates of texts, stored messages and
// input-item lists, the text a stored message contributes, its kind in a fold
// (user, error, tool, other) and the error test used for that kind.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"
#include "store/records.h"

namespace tolva::context {

inline constexpr int64_t CHARS_PER_TOKEN = 4;

// Code points, plus one for each Hangul syllable or jamo.
int64_t weighted_char_len(std::string_view text);
// weighted_char_len / 4, rounded down.
int64_t estimate_tokens(std::string_view text);

// A stored message's text: its content, plus a line feed and the JSON text of its
// tool calls when it has any.
std::string message_text(const store::MessageRecord& message);
// The summary's estimate plus each message's.
int64_t replay_token_estimate(const std::optional<std::string>& summary,
                              const std::vector<store::MessageRecord>& messages);

// The text of an input item as the estimate counts it (reasoning excluded): a call's
// "{name}({arguments})", an output's output, a message's content or its parts' texts.
std::string item_text(const Json& item);
// Reasoning items by their raw size, all others by weighted text; the sum / 4.
int64_t estimate_input_items_tokens(const std::vector<Json>& items);

// Lower-cased text holds an error marker (only the ends of a very long text are read).
bool looks_like_error(std::string_view text);
// "user", "error", "tool" or "other" for a stored message.
std::string message_kind(const store::MessageRecord& message);

}  // namespace tolva::context
