/*
 * Sizes text without a tokenizer: code points are counted, Hangul twice, and the sum is divided by
 * four. Stored messages and input items are first flattened to text and then measured with that
 * same count; reasoning items are the exception and go by raw length. The error test reads the
 * flattened text too and so decides the kind of a tool message.
 */
#include "context/estimate.h"

#include <array>

#include "agent/input_items.h"
#include "platform/text.h"

namespace tolva::context {

namespace {

// The ranges are the precomposed syllables, the jamo and the compatibility jamo.
bool is_hangul(char32_t cp) {
  return (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0x1100 && cp <= 0x11FF) || (cp >= 0x3130 && cp <= 0x318F);
}

constexpr std::array<std::string_view, 8> ERROR_MARKERS = {"error",  "traceback", "exception", "failed",
                                                           "failure", "denied",   "timeout",   "fatal"};

std::string text_of(const Json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return json_text::text(*value);
}

// Counts plain code points, with no double weight for Hangul: the encrypted content plus the text
// of each summary part.
int64_t raw_reasoning_size(const Json& item) {
  int64_t size = static_cast<int64_t>(text::cp_len(json_text::get_string(item, "encrypted_content")));
  for (const Json& part : json_text::get_array(item, "summary")) {
    size += static_cast<int64_t>(text::cp_len(json_text::get_string(part, "text")));
  }
  return size;
}

}  // namespace

int64_t weighted_char_len(std::string_view text) {
  int64_t n = 0;
  for (char32_t cp : text::to_u32(text)) n += is_hangul(cp) ? 2 : 1;
  return n;
}

int64_t estimate_tokens(std::string_view text) { return weighted_char_len(text) / CHARS_PER_TOKEN; }

std::string message_text(const store::MessageRecord& message) {
  std::string out = message.content;
  bool has_calls = (message.tool_calls.is_array() || message.tool_calls.is_object()) && !message.tool_calls.empty();
  if (has_calls) out += "\n" + json_text::text(message.tool_calls);
  return out;
}

int64_t replay_token_estimate(const std::optional<std::string>& summary,
                              const std::vector<store::MessageRecord>& messages) {
  int64_t total = summary ? estimate_tokens(*summary) : 0;
  // Each message is rounded down by itself, so three messages of 3 characters add 0, not 2.
  for (const auto& m : messages) total += estimate_tokens(message_text(m));
  return total;
}

std::string item_text(const Json& item) {
  std::string type = agent::item_type(item);
  if (type == "function_call") {
    std::string name = json_text::get_string(item, "name");
    if (name.empty()) name = "tool";
    return name + "(" + text_of(json_text::find(item, "arguments")) + ")";
  }
  if (type == "function_call_output") return text_of(json_text::find(item, "output"));
  const Json* content = json_text::find(item, "content");
  if (content && content->is_array()) {
    std::vector<std::string> parts;
    for (const Json& part : *content) {
      if (const Json* t = json_text::find(part, "text"); t && t->is_string()) {
        parts.push_back(t->get<std::string>());
      } else {
        // A part with neither text nor output gives an empty string, which still takes its place
        // in the join.
        parts.push_back(text_of(json_text::find(part, "output")));
      }
    }
    return text::join(parts, "\n");
  }
  return text_of(content);
}

int64_t estimate_input_items_tokens(const std::vector<Json>& items) {
  int64_t chars = 0;
  for (const Json& item : items) {
    chars += agent::item_type(item) == "reasoning" ? raw_reasoning_size(item) : weighted_char_len(item_text(item));
  }
  // The single division comes after the sum, so small items are not rounded away: three of 3
  // characters give 9 / 4 = 2.
  return chars / CHARS_PER_TOKEN;
}

bool looks_like_error(std::string_view text) {
  std::string sample(text);
  // Of a text of 10000 characters only the first and last 1500 are searched.
  if (text::cp_len(text) > 3000) sample = text::cp_cut(text, 1500) + "\n" + text::cp_tail(text, 1500);
  std::string lowered = text::lower(sample);
  for (auto marker : ERROR_MARKERS) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string message_kind(const store::MessageRecord& message) {
  if (message.role == "user") return "user";
  // User messages have already returned, so an error word typed by the user does not change their
  // kind.
  if (message.tool_name || message.role == "tool") return looks_like_error(message_text(message)) ? "error" : "tool";
  return "other";
}

}  // namespace tolva::context
