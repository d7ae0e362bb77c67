// JSON value type and its three byte forms, plus parsing and field accessors that
// never throw on untrusted input. All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolva {

// The one JSON type: key order is kept, because the model, vendors and the
// application all see it.
using Json = nlohmann::ordered_json;

namespace json_text {

enum class Form {
  Wire,    // compact (no blanks), pure ASCII, non-ASCII as \uXXXX with surrogate pairs
  Stored,  // ", " and ": " separators, non-ASCII as \uXXXX (Python json.dumps default)
  Text,    // ", " and ": " separators, UTF-8 kept (json.dumps with ensure_ascii=False)
};

// Serialises like Python's json.dumps with the matching options. Floats print like
// Python's repr; NaN and infinities print as NaN/Infinity/-Infinity. Invalid UTF-8
// inside strings is written as U+FFFD. Never throws.
std::string dump(const Json& value, Form form);
inline std::string wire(const Json& v) { return dump(v, Form::Wire); }
inline std::string stored(const Json& v) { return dump(v, Form::Stored); }
inline std::string text(const Json& v) { return dump(v, Form::Text); }

// The same text handed over in pieces, so a large value is never held twice (as the
// value and as its text): `sink` gets each piece once it reaches about `chunk` bytes
// (pieces end between members or items, so a long string stays in one piece) and the
// rest with `last` true. The sink may change or take the piece; the pieces in order
// are exactly dump's result. Never throws unless the sink does.
using ChunkSink = std::function<void(std::string& piece, bool last)>;
void dump_chunks(const Json& value, Form form, size_t chunk, const ChunkSink& sink);

// Python repr() of a float: "1.0", "1e-05", "1e+16", "0.1", "inf", "nan".
std::string py_float_repr(double value);

// Parses text; on failure returns nullopt and, when given, fills `error` with the
// parser's description. Never throws, whatever the bytes. Invalid UTF-8 is read as
// U+FFFD; nesting deeper than 1000 levels is refused. NaN/Infinity are not accepted.
std::optional<Json> parse(std::string_view text, std::string* error = nullptr);

// Safe field accessors: a missing key, a non-object `obj` or a value of the wrong
// type gives the fallback. None of them throws.
const Json* find(const Json& obj, std::string_view key);  // nullptr when absent
std::string get_string(const Json& obj, std::string_view key, std::string_view fallback = "");
std::optional<std::string> get_opt_string(const Json& obj, std::string_view key);
bool get_bool(const Json& obj, std::string_view key, bool fallback = false);
// Integers accept JSON integers and integral floats; anything else gives the fallback.
int64_t get_int(const Json& obj, std::string_view key, int64_t fallback = 0);
double get_double(const Json& obj, std::string_view key, double fallback = 0.0);
// Returns the member when it has the wanted kind, else an empty value of that kind.
Json get_object(const Json& obj, std::string_view key);
Json get_array(const Json& obj, std::string_view key);

}  // namespace json_text
}  // namespace tolva
