// Text helpers with Python semantics. Every limit on text counts Unicode code points,
// never bytes; every cut lands on a code-point boundary. All bytes from outside are
// decoded with U+FFFD replacement. Functions that return pieces of their input keep
// any invalid bytes as they are (each maximal invalid run counting as one non-space
// character); functions that build new text write U+FFFD. Pure functions, safe from
// any thread; Utf8Decoder objects are single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"

namespace tolva::text {

// --- UTF-8 ---------------------------------------------------------------------
// Replaces every invalid sequence the way Python's decode(errors="replace") does.
std::string sanitize_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Decodes a byte stream chunk by chunk; an incomplete sequence at a chunk's end is
// carried to the next chunk instead of being replaced.
class Utf8Decoder {
 public:
  std::string feed(std::string_view chunk);
  // Flushes what is left; an incomplete tail becomes U+FFFD.
  std::string finish();

 private:
  std::string tail_;
};
// Code points of valid UTF-8 text (input is sanitised first).
std::u32string to_u32(std::string_view utf8);
std::string from_u32(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);

// --- length and cutting -----------------------------------------------------------
size_t cp_len(std::string_view utf8);
// The first `n` code points (the whole text when shorter).
std::string cp_cut(std::string_view utf8, size_t n);
// Python s[start:end] on code points; negative indexes count from the end.
std::string cp_slice(std::string_view utf8, int64_t start, std::optional<int64_t> end = std::nullopt);
// The last `n` code points.
std::string cp_tail(std::string_view utf8, size_t n);

// --- Python str methods -------------------------------------------------------------
bool is_space(char32_t cp);  // str.isspace of one character
std::string strip(std::string_view s);
// strip without a copy: the stripped part of `s`.
std::string_view strip_view(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// strip(chars): removes any of the code points in `chars` from both ends.
std::string strip_chars(std::string_view s, std::string_view chars);
std::string lstrip_chars(std::string_view s, std::string_view chars);
std::string rstrip_chars(std::string_view s, std::string_view chars);
// str.split() on runs of white space, dropping empty pieces; maxsplit < 0 means all.
std::vector<std::string> split(std::string_view s, int maxsplit = -1);
// str.split(sep); an empty separator gives the whole text as the one piece.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// Full Unicode case mappings as Python's (final sigma, "İ" -> "i̇", "ß" -> "SS"/"ss").
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// --- Python conversions of JSON values ----------------------------------------------
// repr() of a str: quote choice, escapes, non-printable characters as \x, \u, \U.
std::string py_repr(std::string_view s);
// str() of the Python value the JSON decodes to: strings as they are, True/False/None,
// floats by repr, lists and dicts in Python's repr form.
std::string py_str(const Json& v);
// Python truth value: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& v);
// int(x): bools, integers, floats truncated toward zero (not NaN/inf), strings holding
// an integer literal (surrounding white space, sign, underscores between digits, digits
// of any script). Values outside int64 give nullopt.
std::optional<int64_t> py_int(const Json& v);

// --- shared parameter rules -------------------------------------------------------
// Clamped integer: absent/null gives `fallback`; a value int() cannot convert gives
// `min`; the result, fallback included, is clamped to [min, max] (so a valid number
// beyond int64 clamps like any other large number).
int64_t clamped_int(const Json* v, int64_t fallback, int64_t min, int64_t max);
// Optional string: null (or absent) stays absent; anything else becomes text (py_str),
// is stripped, and empty becomes absent.
std::optional<std::string> optional_string(const Json* v);

}  // namespace tolva::text
