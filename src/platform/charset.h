// Text in a named character set decoded to UTF-8 with iconv, each undecodable byte
// replaced by U+FFFD. An unknown or empty charset name reads the bytes as UTF-8.
// Pure function; safe from any thread (each call opens its own converter).
#pragma once

#include <string>
#include <string_view>

namespace tolva::charset {

std::string decode(std::string_view bytes, std::string_view charset);

// The charset parameter of a Content-Type value ("text/html; charset=koi8-r"),
// unquoted and trimmed; empty when there is none.
std::string content_type_charset(std::string_view content_type);

}  // namespace tolva::charset
