#include "providers/error_text.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/regex.h"
#include "platform/text.h"

namespace tolva::providers {
namespace {

// Replaced wholesale when a pattern cannot be applied, so an unchecked body never
// reaches a message.
constexpr std::string_view UNCHECKED_BODY = "[redacted: body could not be checked]";

std::string replace_or_withhold(const regex::Regex& pattern, const std::string& subject, std::string_view repl) {
  std::string error;
  std::string out = pattern.replace(subject, repl, 0, &error);
  return error.empty() ? out : std::string(UNCHECKED_BODY);
}

// The fixed patterns: an authorization header's bearer token, any bearer token (the
// base64 alphabet included, and "/" as JSON may escape it), and secret keys in the
// OpenAI form.
std::string redact_patterns(std::string text) {
  static const regex::Regex& authorization =
      regex::cached(R"((authorization\s*[:=]\s*bearer\s+)[^\s"']+)", regex::IGNORECASE);
  static const regex::Regex& bearer = regex::cached(R"(bearer\s+(?:[\w.+/=\-]|\\/){8,})", regex::IGNORECASE);
  static const regex::Regex& secret_key = regex::cached(R"(sk-[\w\-]{8,})");
  text = replace_or_withhold(authorization, text, R"(\1[redacted])");
  text = replace_or_withhold(bearer, text, "Bearer [redacted]");
  return replace_or_withhold(secret_key, text, "sk-[redacted]");
}

std::string cap_chars(std::string text) {
  const size_t length = text::cp_len(text);
  if (length <= MAX_ERROR_BODY_CHARS) return text;
  return text::cp_cut(text, MAX_ERROR_BODY_CHARS) + "\u2026(+" + std::to_string(length - MAX_ERROR_BODY_CHARS) +
         " more chars)";
}

// Percent-encoding of everything but the unreserved characters, in upper or lower hex.
std::string url_encoded(std::string_view key, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The key as a body may echo it: as is, JSON-escaped (with and without "\/" for "/")
// and URL-encoded. Escaped forms go first: they may contain the key's plain prefix.
std::vector<std::string> key_forms(const std::string& key) {
  std::string json = json_text::wire(Json(key));
  json = json.substr(1, json.size() - 2);
  std::vector<std::string> forms = {text::replace_all(json, "/", "\\/"), json, url_encoded(key, true),
                                    url_encoded(key, false), key};
  std::vector<std::string> distinct;
  for (auto& form : forms) {
    if (std::find(distinct.begin(), distinct.end(), form) == distinct.end()) distinct.push_back(std::move(form));
  }
  return distinct;
}

std::string redact_key(std::string_view text, const std::optional<std::string>& api_key) {
  if (!api_key || api_key->empty()) return std::string(text);
  std::string out(text);
  for (const auto& form : key_forms(*api_key)) out = text::replace_all(out, form, "[redacted]");
  return out;
}

// Redaction without trimming or the empty-body marker, for transport and stream details.
std::string redact_detail(std::string_view detail, const std::optional<std::string>& api_key) {
  return cap_chars(redact_patterns(redact_key(text::sanitize_utf8(detail), api_key)));
}

}  // namespace

std::string sanitize_body_snippet(std::string_view body) {
  std::string text = cap_chars(redact_patterns(text::strip(text::sanitize_utf8(body))));
  return text.empty() ? "<empty body>" : text;
}

std::string redact_error_body(std::string_view body, const std::optional<std::string>& api_key) {
  return sanitize_body_snippet(redact_key(text::sanitize_utf8(body), api_key));
}

std::string format_stream_error(const Json& value) {
  if (value.is_object()) {
    const Json* message = json_text::find(value, "message");
    if (message && message->is_string() && !message->get_ref<const std::string&>().empty()) {
      const std::string& text = message->get_ref<const std::string&>();
      const Json* kind = json_text::find(value, "type");
      if (!kind || !text::truthy(*kind)) kind = json_text::find(value, "code");
      // Vendors echo request fragments in messages too, so the fixed patterns apply.
      if (kind && text::truthy(*kind)) return redact_detail(text::py_str(*kind) + ": " + text, std::nullopt);
      return redact_detail(text, std::nullopt);
    }
    return sanitize_body_snippet(json_text::text(value));
  }
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
    return sanitize_body_snippet(value.get_ref<const std::string&>());
  }
  return "unknown";
}

std::string http_error_text(const http::HttpError& error, std::string_view label,
                            const std::optional<std::string>& api_key) {
  if (error.kind() == http::ErrorKind::Status) {
    return error.message(label, [&](std::string_view body) { return redact_error_body(body, api_key); });
  }
  return error.message(label, [&](std::string_view detail) { return redact_detail(detail, api_key); });
}

}  // namespace tolva::providers
