// What every tool shares about its result: the error kinds a handler raises, the
// "{kind}: {message}" text dispatch shows the model, the JSON text encoding of a result
// (UTF-8 kept, ", " and ": " separators) with its size envelope, and the argument
// helpers. Pure functions and plain value types; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json_text.h"
#include "platform/named_error.h"

namespace tolva::tools {

// Characters of encoded JSON above which a budgeted result becomes the truncation
// envelope; also the default offload threshold of every tool.
inline constexpr size_t MAX_TOOL_RESULT_CHARS = 100000;

// A failure with a kind name that the model reads ("ValueError: path is required").
class ToolError : public NamedError {
 public:
  using NamedError::NamedError;
};

// An argument or path that the tool refuses.
class ValueError : public ToolError {
 public:
  static constexpr const char* KIND = "ValueError";
  explicit ValueError(const std::string& message) : ToolError(KIND, message) {}
};

// The user stopped the turn while the tool waited; the message is empty.
class ToolCallInterrupted : public ToolError {
 public:
  static constexpr const char* KIND = "ToolCallInterrupted";
  ToolCallInterrupted() : ToolError(KIND, "") {}
};

// The kind name of a caught failure: a NamedError's own kind, "ValueError" for refused
// arguments (store::InvalidArgumentError, std::invalid_argument), "KeyError" for a
// missing record, "OSError" for file-system and system failures, "JSONDecodeError" /
// "TypeError" for JSON failures, "RuntimeError" for other standard exceptions and
// "Exception" for anything else.
std::string error_kind_name(const std::exception_ptr& error);
// "{kind}: {message}"; an empty message leaves the text ending in ": ".
std::string describe_error(const std::exception_ptr& error);

// The Text form of the payload. When `budget` is given and the text has more
// characters than it, returns instead the envelope {success: false, error: "Tool
// result exceeded size limit and was truncated.", truncated: true, originalChars,
// content: the first `budget` characters of the full text}.
std::string encode_tool_result(const Json& payload, std::optional<size_t> budget = MAX_TOOL_RESULT_CHARS);
// {success: false, error: message, ...extra members} with the default budget.
std::string encode_tool_error(std::string_view message, const Json& extra = Json::object());

// The value of `key` when it is a non-empty string (blanks count as content); else
// throws ValueError "{key} is required".
std::string require_string(const Json& arguments, std::string_view key);
// The stripped string, or nullopt for a non-string or a string that strips to empty.
std::optional<std::string> optional_string(const Json& value);
// The value as an integer (an integer, a number truncated toward zero, or an integer
// string with sign and surrounding blanks), `minimum` when it does not convert,
// clamped to [minimum, maximum].
int64_t clamp_int(const Json& value, int64_t minimum, int64_t maximum);

}  // namespace tolva::tools
