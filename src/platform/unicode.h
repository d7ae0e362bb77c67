// Per-character Unicode properties behind the Python-semantics text helpers: case
// mapping (Python's full mappings), printability for repr(), decimal digit values for
// int(). Pure functions over static tables, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolva::unicode {

// Simple lowercase mapping (the special cases U+0130 and final sigma are the caller's).
char32_t to_lower(char32_t cp);
// Whether the capital sigma at cps[i] is word-final (it then lowercases to U+03C2).
bool final_sigma(std::u32string_view cps, size_t i);
// Appends the full uppercase mapping ("ß" gives "SS").
void append_upper(std::string& out, char32_t cp);
// Appends the full case folding ("ß" gives "ss").
void append_casefold(std::string& out, char32_t cp);
// str.isprintable of one character: not Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs, except ' '.
bool is_printable(char32_t cp);
// str.isalnum of one character: a letter (L*) or a number (Nd, Nl, No).
bool is_alnum(char32_t cp);
// The value of a decimal digit (category Nd, any script), else nullopt.
std::optional<int> decimal_value(char32_t cp);

}  // namespace tolva::unicode
