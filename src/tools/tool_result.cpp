/*
 * Two paths meet here: failures become text, and values become JSON or checked arguments. Both
 * error functions go through one classifier, so the kind reported alone and the kind in the "kind:
 * message" text cannot differ. Error payloads go through the same encoder as ordinary results and
 * so share its size limit. A bad argument raises ValueError, whose own kind name the classifier
 * reads back.
 */
#include "tools/tool_result.h"

#include <cmath>
#include <filesystem>
#include <new>
#include <system_error>

#include "platform/regex.h"
#include "platform/text.h"
#include "store/errors.h"
#include "store/sqlite.h"

namespace tolva::tools {

namespace {

// The kind and message of a failure, most specific type first.
std::pair<std::string, std::string> kind_and_message(const std::exception_ptr& error) {
  if (!error) return {"Exception", ""};
  try {
    // Rethrowing is how the stored exception's real type is recovered. Handlers are tried from top
    // to bottom, so a base type must stay below its derived types: std::exception moved up would
    // take system_error and bad_alloc and report both as RuntimeError.
    std::rethrow_exception(error);
  } catch (const NamedError& e) {
    return {e.kind(), e.what()};
  } catch (const store::InvalidArgumentError& e) {
    return {"ValueError", e.what()};
  } catch (const store::NotFoundError& e) {
    return {"KeyError", e.what()};
  } catch (const store::sql::DatabaseError& e) {
    return {"DatabaseError", e.what()};
  } catch (const Json::parse_error& e) {
    return {"JSONDecodeError", e.what()};
  } catch (const Json::type_error& e) {
    return {"TypeError", e.what()};
  } catch (const Json::exception& e) {
    return {"ValueError", e.what()};
  } catch (const std::invalid_argument& e) {
    return {"ValueError", e.what()};
  } catch (const std::filesystem::filesystem_error& e) {
    return {"OSError", e.what()};
  } catch (const std::system_error& e) {
    return {"OSError", e.what()};
  } catch (const std::bad_alloc&) {
    return {"MemoryError", ""};
  } catch (const std::exception& e) {
    // Standard exceptions with no handler above end here; the web fetcher's FetchError, a plain
    // std::runtime_error, is reported as RuntimeError.
    return {"RuntimeError", e.what()};
  } catch (...) {
    return {"Exception", ""};
  }
}

}  // namespace

std::string error_kind_name(const std::exception_ptr& error) { return kind_and_message(error).first; }

std::string describe_error(const std::exception_ptr& error) {
  auto [kind, message] = kind_and_message(error);
  return kind + ": " + message;
}

std::string encode_tool_result(const Json& payload, std::optional<size_t> budget) {
  std::string full = json_text::text(payload);
  if (!budget) return full;
  size_t chars = text::cp_len(full);
  if (chars <= *budget) return full;
  // The budget bounds `content`, not the envelope around it. With a budget of 10 and a
  // 25-character text, originalChars is 25 and content holds the first 10 characters, a cut that
  // need not be valid JSON.
  Json envelope = {
      {"success", false},
      {"error", "Tool result exceeded size limit and was truncated."},
      {"truncated", true},
      {"originalChars", chars},
      {"content", text::cp_cut(full, *budget)},
  };
  return json_text::text(envelope);
}

std::string encode_tool_error(std::string_view message, const Json& extra) {
  Json payload = {{"success", false}, {"error", std::string(message)}};
  if (extra.is_object()) {
    // Extras are assigned after the defaults, so an extra member named "error" or "success"
    // replaces the default one. An `extra` that is no object is ignored.
    for (const auto& [key, value] : extra.items()) payload[key] = value;
  }
  return encode_tool_result(payload);
}

std::string require_string(const Json& arguments, std::string_view key) {
  const Json* value = json_text::find(arguments, key);
  if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) {
    return value->get<std::string>();
  }
  throw ValueError(std::string(key) + " is required");
}

std::optional<std::string> optional_string(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string stripped = text::strip(value.get_ref<const std::string&>());
  if (stripped.empty()) return std::nullopt;
  return stripped;
}

namespace {

// The sign of an integer too large for int64 (a huge float or a long digit string):
// +1 or -1, or 0 when the value is no integer at all.
int overflow_sign(const Json& value) {
  if (value.is_number_float()) {
    double number = value.get<double>();
    // NaN compares false with everything, so without this test it would be reported as -1.
    if (std::isnan(number)) return 0;
    return number > 0 ? 1 : -1;
  }
  if (!value.is_string()) return 0;
  // Underscores are accepted only singly between digits: "1_000" matches, "1__0" and "_1" do not.
  static const regex::Regex long_integer(R"(\s*([+-]?)\d(?:_?\d)*\s*)");
  auto match = long_integer.full_match(value.get_ref<const std::string&>());
  if (!match) return 0;
  return match->str(1) == "-" ? -1 : 1;
}

}  // namespace

int64_t clamp_int(const Json& value, int64_t minimum, int64_t maximum) {
  // std::clamp is undefined when its lower bound exceeds the upper one. Crossed bounds therefore
  // collapse onto the minimum: 10 and 5 give 10.
  maximum = std::max(minimum, maximum);
  std::optional<int64_t> number = text::py_int(value);
  if (!number) {
    // Out of range and not a number must end differently. With bounds 1 and 50, a string of thirty
    // nines gives 50, the same with a minus sign gives 1, and "abc" has sign 0 and gives 1.
    int sign = overflow_sign(value);
    return sign > 0 ? maximum : minimum;
  }
  return std::clamp(*number, minimum, maximum);
}

}  // namespace tolva::tools
