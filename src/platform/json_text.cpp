#include "platform/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/text.h"
#include "platform/utf8.h"

namespace tolva::json_text {
namespace {

// Deeper input is refused: the encoder and the library's copies recurse once per
// level, and the peers we mirror give up at about the same depth.
constexpr size_t MAX_PARSE_DEPTH = 1000;

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  char buf[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF],
                 HEX[unit & 0xF]};
  out.append(buf, 6);
}

// Writes the quoted string. `ascii` escapes everything from 0x7f up as \uXXXX,
// using a surrogate pair above U+FFFF.
void write_string(std::string& out, std::string_view s, bool ascii) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // A run of bytes that stand for themselves goes in with one append.
    size_t plain = i;
    while (plain < s.size()) {
      const unsigned char b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b == '"' || b == '\\' || b >= 0x7f) break;
      ++plain;
    }
    out.append(s.data() + i, plain - i);
    i = plain;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (ascii && c == 0x7f)) {
            append_u_escape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const utf8::Step step = utf8::decode(s, i);
    if (!ascii) {
      if (step.kind == utf8::StepKind::Ok) {
        out.append(s.data() + i, step.len);
      } else {
        utf8::append(out, utf8::REPLACEMENT);
      }
    } else if (step.cp >= 0x10000) {
      const char32_t v = step.cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(step.cp));
    }
    i += step.len;
  }
  out.push_back('"');
}

void write_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else {
    out += py_float_repr(d);
  }
}

// Hands the text written so far to the sink once it reaches the chunk size; called
// between members and items only.
struct Flusher {
  size_t chunk;
  const ChunkSink& sink;
  void operator()(std::string& out) const {
    if (out.size() < chunk) return;
    sink(out, false);
    out.clear();
  }
};

void write_value(std::string& out, const Json& v, Form form, const Flusher* flush = nullptr) {
  const bool ascii = form != Form::Text;
  const char* item_sep = form == Form::Wire ? "," : ", ";
  const char* key_sep = form == Form::Wire ? ":" : ": ";
  char buf[32];
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
      break;
    case Json::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Json::number_integer_t&>());
      out.append(buf, r.ptr);
      break;
    }
    case Json::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Json::number_unsigned_t&>());
      out.append(buf, r.ptr);
      break;
    }
    case Json::value_t::number_float:
      write_float(out, v.get_ref<const Json::number_float_t&>());
      break;
    case Json::value_t::string:
      write_string(out, v.get_ref<const Json::string_t&>(), ascii);
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const Json::array_t&>()) {
        if (!first) out += item_sep;
        first = false;
        write_value(out, item, form, flush);
        if (flush) (*flush)(out);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        if (!first) out += item_sep;
        first = false;
        write_string(out, key, ascii);
        out += key_sep;
        write_value(out, item, form, flush);
        if (flush) (*flush)(out);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary: {
      // No JSON form of its own: written as the list of its byte values.
      out.push_back('[');
      bool first = true;
      for (auto byte : v.get_ref<const Json::binary_t&>()) {
        if (!first) out += item_sep;
        first = false;
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(byte));
        out.append(buf, r.ptr);
      }
      out.push_back(']');
      break;
    }
  }
}

// Nesting depth of brackets outside strings; stops counting once past `limit`.
bool nesting_within(std::string_view s, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string dump(const Json& value, Form form) {
  std::string out;
  write_value(out, value, form);
  return out;
}

void dump_chunks(const Json& value, Form form, size_t chunk, const ChunkSink& sink) {
  std::string out;
  const Flusher flush{chunk, sink};
  write_value(out, value, form, &flush);
  sink(out, true);
}

std::string py_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form, then laid out by repr's rule:
  // positional when the decimal exponent is in [-4, 16), else d.ddde+XX.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const int ndigits = static_cast<int>(digits.size());
  if (exp >= -4 && exp < 16) {
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= ndigits) {
      out += digits;
      out.append(static_cast<size_t>(point - ndigits), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(point));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (ndigits > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  const int mag = exp < 0 ? -exp : exp;
  if (mag < 10) out.push_back('0');
  out += std::to_string(mag);
  return out;
}

// Invalid UTF-8 is read as U+FFFD first (what decoding at the border does), so a bad
// byte inside a string costs that character rather than the whole document.
std::optional<Json> parse(std::string_view text, std::string* error) {
  std::string repaired;
  if (!tolva::text::is_valid_utf8(text)) {
    repaired = tolva::text::sanitize_utf8(text);
    text = repaired;
  }
  if (!nesting_within(text, MAX_PARSE_DEPTH)) {
    if (error) *error = "nesting too deep";
    return std::nullopt;
  }
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) return value;
  if (error) {
    // Cold path: parse again to learn the parser's own description.
    try {
      const Json unreachable = Json::parse(text.begin(), text.end());
      (void)unreachable;
      *error = "invalid JSON";
    } catch (const std::exception& e) {
      *error = e.what();
    }
  }
  return std::nullopt;
}

const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.get_ref<const Json::object_t&>()) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string get_string(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* v = find(obj, key);
  if (v && v->is_string()) return v->get_ref<const Json::string_t&>();
  return std::string(fallback);
}

std::optional<std::string> get_opt_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (v && v->is_string()) return v->get_ref<const Json::string_t&>();
  return std::nullopt;
}

bool get_bool(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = find(obj, key);
  if (v && v->is_boolean()) return v->get_ref<const Json::boolean_t&>();
  return fallback;
}

int64_t get_int(const Json& obj, std::string_view key, int64_t fallback) {
  const Json* v = find(obj, key);
  if (!v) return fallback;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get_ref<const Json::number_integer_t&>();
  if (v->is_number_unsigned()) {
    const auto u = v->get_ref<const Json::number_unsigned_t&>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return fallback;
  }
  if (v->is_number_float()) {
    const double d = v->get_ref<const Json::number_float_t&>();
    // 2^63 itself is out of range; -2^63 is in.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
  }
  return fallback;
}

double get_double(const Json& obj, std::string_view key, double fallback) {
  const Json* v = find(obj, key);
  if (v && v->is_number()) return v->get<double>();
  return fallback;
}

Json get_object(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (v && v->is_object()) return *v;
  return Json::object();
}

Json get_array(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (v && v->is_array()) return *v;
  return Json::array();
}

}  // namespace tolva::json_text
