// Finds the JSON object in a model's reply: the content of a leading code fence (its
// "json" tag dropped), then the text from the first '{' to the last '}'. Shared by
// every caller that asks a model for one JSON object.
// Threading: a pure function; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tolva::guards {

// The parsed value, or nullopt with `error` set to "no JSON object found" or the
// parser's message. Never throws.
std::optional<Json> extract_json(std::string_view reply, std::string* error = nullptr);

}  // namespace tolva::guards
