// The rule for configurable base addresses, as the vendors' SDKs apply it to their
// variables: a value that is set and not blank wins over the default, and trailing
// slashes are ignored. The caller reads the variable; nothing here knows a vendor or
// the environment. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolva::http {

// `value` trimmed when it holds more than blanks, else `fallback`; trailing slashes
// removed either way.
std::string base_url(const std::optional<std::string>& value, std::string_view fallback);
// As base_url, except that a value which is set but blank turns the address off
// (nullopt).
std::optional<std::string> optional_base_url(const std::optional<std::string>& value, std::string_view fallback);

// `base` with every `slot` replaced by `label`. The label becomes part of a host name,
// so anything but lower-case letters, digits and hyphens (or an empty label) throws
// std::invalid_argument.
std::string with_host_label(std::string_view base, std::string_view slot, std::string_view label);

}  // namespace tolva::http
