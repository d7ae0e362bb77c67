// Python str methods on UTF-8: length and cuts, strip/split/splitlines, case mapping.
#include "platform/text.h"

#include "platform/unicode.h"
#include "platform/utf8.h"

namespace tolva::text {
namespace {

// Byte offset just past the code point that starts at `i`.
size_t next_cp(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]) < 0x80 ? i + 1 : i + utf8::decode(s, i).len;
}

// Byte offset of code point number `n` (s.size() when the text is shorter).
size_t byte_offset(std::string_view s, size_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    i = next_cp(s, i);
    --n;
  }
  return i;
}

// True for the code points that end a line in str.splitlines.
bool is_line_break(char32_t cp) {
  switch (cp) {
    case '\n': case '\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

template <typename Pred>
std::string_view trim(std::string_view s, bool left, bool right, Pred drop) {
  size_t begin = 0;
  if (left) {
    while (begin < s.size()) {
      const utf8::Step step = utf8::decode(s, begin);
      if (!drop(step)) break;
      begin += step.len;
    }
  }
  size_t end = s.size();
  if (right) {
    // Scan forward so code points are read from their lead byte; remember where
    // the last kept one ended.
    end = begin;
    for (size_t i = begin; i < s.size();) {
      const utf8::Step step = utf8::decode(s, i);
      i += step.len;
      if (!drop(step)) end = i;
    }
  }
  return s.substr(begin, end - begin);
}

bool space_step(const utf8::Step& step) { return step.kind == utf8::StepKind::Ok && is_space(step.cp); }

// Maps each code point: ASCII through `ascii`, the rest appended by `other`.
template <typename Ascii, typename Other>
std::string map_chars(std::string_view s, Ascii ascii, Other other) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : to_u32(s)) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(ascii(cp)));
    } else {
      other(out, cp);
    }
  }
  return out;
}

std::string trim_chars(std::string_view s, std::string_view chars, bool left, bool right) {
  const std::u32string set = to_u32(chars);
  return std::string(trim(s, left, right, [&](const utf8::Step& step) {
    return step.kind == utf8::StepKind::Ok && set.find(step.cp) != std::u32string::npos;
  }));
}

}  // namespace

// --- length and cutting -----------------------------------------------------------

size_t cp_len(std::string_view utf8_text) {
  size_t n = 0;
  for (size_t i = 0; i < utf8_text.size(); i = next_cp(utf8_text, i)) ++n;
  return n;
}

std::string cp_cut(std::string_view utf8_text, size_t n) {
  return std::string(utf8_text.substr(0, byte_offset(utf8_text, n)));
}

std::string cp_slice(std::string_view utf8_text, int64_t start, std::optional<int64_t> end) {
  const auto len = static_cast<int64_t>(cp_len(utf8_text));
  auto norm = [len](int64_t k) {
    if (k < 0) k += len;
    return k < 0 ? 0 : (k > len ? len : k);
  };
  const int64_t a = norm(start);
  const int64_t b = end ? norm(*end) : len;
  if (b <= a) return "";
  const size_t from = byte_offset(utf8_text, static_cast<size_t>(a));
  const size_t to = from + byte_offset(utf8_text.substr(from), static_cast<size_t>(b - a));
  return std::string(utf8_text.substr(from, to - from));
}

std::string cp_tail(std::string_view utf8_text, size_t n) {
  const size_t len = cp_len(utf8_text);
  if (n >= len) return std::string(utf8_text);
  return std::string(utf8_text.substr(byte_offset(utf8_text, len - n)));
}

// --- Python str methods -------------------------------------------------------------

bool is_space(char32_t cp) {
  if (cp <= 0x20) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  if (cp < 0x85) return false;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string strip(std::string_view s) { return std::string(trim(s, true, true, space_step)); }
std::string_view strip_view(std::string_view s) { return trim(s, true, true, space_step); }
std::string lstrip(std::string_view s) { return std::string(trim(s, true, false, space_step)); }
std::string rstrip(std::string_view s) { return std::string(trim(s, false, true, space_step)); }

std::string strip_chars(std::string_view s, std::string_view chars) { return trim_chars(s, chars, true, true); }
std::string lstrip_chars(std::string_view s, std::string_view chars) { return trim_chars(s, chars, true, false); }
std::string rstrip_chars(std::string_view s, std::string_view chars) { return trim_chars(s, chars, false, true); }

std::vector<std::string> split(std::string_view s, int maxsplit) {
  std::vector<std::string> out;
  size_t i = 0;
  auto at_space = [&](size_t k) { return space_step(utf8::decode(s, k)); };
  int64_t left = maxsplit < 0 ? INT64_MAX : maxsplit;
  while (left-- > 0) {
    while (i < s.size() && at_space(i)) i = next_cp(s, i);
    if (i == s.size()) break;
    const size_t j = i;
    while (i < s.size() && !at_space(i)) i = next_cp(s, i);
    out.emplace_back(s.substr(j, i - j));
  }
  if (i < s.size()) {
    // Only when maxsplit ran out: the rest, without its leading white space.
    while (i < s.size() && at_space(i)) i = next_cp(s, i);
    if (i != s.size()) out.emplace_back(s.substr(i));
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) return {std::string(s)};
  std::vector<std::string> out;
  size_t start = 0;
  int64_t left = maxsplit < 0 ? INT64_MAX : maxsplit;
  while (left-- > 0) {
    const size_t hit = s.find(sep, start);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(start, hit - start));
    start = hit + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const utf8::Step step = utf8::decode(s, i);
    const size_t line_end = i;
    i += step.len;
    if (step.kind != utf8::StepKind::Ok || !is_line_break(step.cp)) continue;
    if (step.cp == '\r' && i < s.size() && s[i] == '\n') ++i;
    out.emplace_back(s.substr(start, (keepends ? i : line_end) - start));
    start = i;
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

std::string lower(std::string_view s) {
  const std::u32string cps = to_u32(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else if (cp == 0x3A3) {
      append_utf8(out, unicode::final_sigma(cps, i) ? 0x3C2 : 0x3C3);
    } else if (cp == 0x130) {
      // The one character whose lowercase is two: i + combining dot above.
      out += "i\xcc\x87";
    } else {
      append_utf8(out, unicode::to_lower(cp));
    }
  }
  return out;
}

std::string upper(std::string_view s) {
  return map_chars(s, [](char32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }, unicode::append_upper);
}

std::string casefold(std::string_view s) {
  return map_chars(s, [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }, unicode::append_casefold);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Python inserts the replacement around every character.
    for (size_t i = 0; i < s.size();) {
      const size_t next = next_cp(s, i);
      out += to;
      out.append(s.substr(i, next - i));
      i = next;
    }
    out += to;
    return out;
  }
  size_t start = 0;
  for (size_t hit; (hit = s.find(from, start)) != std::string_view::npos; start = hit + from.size()) {
    out.append(s.substr(start, hit - start));
    out += to;
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace tolva::text
