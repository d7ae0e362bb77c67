// Character references of HTML as Python's html.unescape decodes them: the HTML5
// named references (legacy names also without ";", the longest known prefix of an
// unknown name), decimal and hex numeric references with the Windows-1252 remap, and
// U+FFFD for surrogates and values beyond Unicode. Pure functions over a constant
// table; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolva::html {

// The text of a named reference ("amp;", "copy"), or nullopt when the name is unknown.
std::optional<std::string_view> named_reference(std::string_view name);

// Every character reference in UTF-8 text decoded; other text unchanged.
std::string unescape(std::string_view text);

}  // namespace tolva::html
