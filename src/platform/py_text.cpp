// Python conversions of JSON values: repr/str, truth value, int(), and the shared
// parameter rules built on them.
#include <cmath>
#include <limits>

#include "platform/text.h"
#include "platform/unicode.h"
#include "platform/utf8.h"

namespace tolva::text {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_hex_escape(std::string& out, char kind, char32_t cp, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(HEX[(cp >> shift) & 0xF]);
}

void append_repr(std::string& out, std::string_view s) {
  const std::u32string cps = to_u32(s);
  // Single quotes unless the text has a single quote and no double quote.
  const bool has_single = cps.find(U'\'') != std::u32string::npos;
  const bool has_double = cps.find(U'"') != std::u32string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  for (char32_t cp : cps) {
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      append_hex_escape(out, 'x', cp, 2);
    } else if (cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (unicode::is_printable(cp)) {
      utf8::append(out, cp);
    } else if (cp <= 0xFF) {
      append_hex_escape(out, 'x', cp, 2);
    } else if (cp <= 0xFFFF) {
      append_hex_escape(out, 'u', cp, 4);
    } else {
      append_hex_escape(out, 'U', cp, 8);
    }
  }
  out.push_back(quote);
}

// Python's repr of the value; strings at the top level are the caller's choice.
void append_py(std::string& out, const Json& v, bool top) {
  switch (v.type()) {
    case Json::value_t::string:
      if (top) {
        out += sanitize_utf8(v.get_ref<const Json::string_t&>());
      } else {
        append_repr(out, v.get_ref<const Json::string_t&>());
      }
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "None";
      break;
    case Json::value_t::number_float:
      out += json_text::py_float_repr(v.get<double>());
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      out += json_text::wire(v);
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const Json::array_t&>()) {
        if (!first) out += ", ";
        first = false;
        append_py(out, item, false);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::binary:
      // A byte string has no JSON form; it shows as the list of its values.
      out += json_text::stored(v);
      break;
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, key);
        out += ": ";
        append_py(out, item, false);
      }
      out.push_back('}');
      break;
    }
  }
}

// int() of a string: white space around, an optional sign, decimal digits of any
// script with single underscores between them.
// An integer literal as int() reads it; a valid literal beyond int64 saturates and is
// flagged, so callers can tell "too large" from "not a number".
struct IntLiteral {
  std::optional<int64_t> value;  // saturated when `overflow`
  bool overflow = false;
};

IntLiteral int_from_string(std::string_view s) {
  const std::u32string cps = to_u32(strip(s));
  size_t i = 0;
  bool negative = false;
  if (i < cps.size() && (cps[i] == '+' || cps[i] == '-')) negative = cps[i++] == '-';
  if (i == cps.size()) return {};
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t acc = 0;
  bool after_digit = false;
  bool overflow = false;
  for (; i < cps.size(); ++i) {
    if (cps[i] == '_') {
      if (!after_digit) return {};
      after_digit = false;
      continue;
    }
    const auto digit = unicode::decimal_value(cps[i]);
    if (!digit) return {};
    after_digit = true;
    if (overflow) continue;
    if (acc < (std::numeric_limits<int64_t>::min() + *digit) / 10) {
      overflow = true;
      continue;
    }
    acc = acc * 10 - *digit;
  }
  if (!after_digit) return {};  // trailing underscore
  if (!negative && acc == std::numeric_limits<int64_t>::min()) overflow = true;
  if (overflow) {
    return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(), true};
  }
  return {negative ? acc : -acc, false};
}

// int(x) with values beyond int64 saturated to its limits; nullopt when int() would fail.
std::optional<int64_t> saturating_int(const Json& v, bool* overflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  *overflow = false;
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(kMax)) return static_cast<int64_t>(u);
      *overflow = true;
      return kMax;
    }
    case Json::value_t::number_float: {
      const double t = std::trunc(v.get<double>());
      if (!std::isfinite(t)) return std::nullopt;
      if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
        *overflow = true;
        return t < 0 ? kMin : kMax;
      }
      return static_cast<int64_t>(t);
    }
    case Json::value_t::string: {
      IntLiteral lit = int_from_string(v.get_ref<const Json::string_t&>());
      *overflow = lit.overflow;
      return lit.value;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string py_repr(std::string_view s) {
  std::string out;
  append_repr(out, s);
  return out;
}

std::string py_str(const Json& v) {
  std::string out;
  append_py(out, v, true);
  return out;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN is true, as in Python
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !v.empty() && !(v.is_string() && v.get_ref<const Json::string_t&>().empty());
  }
  return false;
}

std::optional<int64_t> py_int(const Json& v) {
  bool overflow = false;
  auto n = saturating_int(v, &overflow);
  if (overflow) return std::nullopt;
  return n;
}

int64_t clamped_int(const Json* v, int64_t fallback, int64_t min, int64_t max) {
  int64_t n = fallback;
  if (v && !v->is_null()) {
    // A number too large for int64 is still a number: it clamps to the nearer bound.
    bool overflow = false;
    n = saturating_int(*v, &overflow).value_or(min);
  }
  return n < min ? min : (n > max ? max : n);
}

std::optional<std::string> optional_string(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  std::string s = strip(py_str(*v));
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace tolva::text
