#include "platform/url.h"

#include <curl/curl.h>

#include <memory>

#include "platform/text.h"

namespace tolva::url {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(handle, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// True when the URL has "//" after its scheme and nothing but user information
// before the path: libcurl would read the path as the host there.
bool empty_authority(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return false;
  std::string_view rest = text.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority.empty() || authority.front() == ':';
}

}  // namespace

std::string scheme_of(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return "";
  }
  return text::lower(text.substr(0, colon));
}

ParseResult parse(std::string_view text) {
  ParseResult result;
  if (empty_authority(text)) {
    result.error = ParseError::NoHost;
    return result;
  }
  UrlHandle handle(curl_url());
  if (!handle) {
    result.error = ParseError::Malformed;
    result.reason = "out of memory";
    return result;
  }
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, std::string(text).c_str(), kParseFlags);
  if (rc == CURLUE_NO_HOST) {
    result.error = ParseError::NoHost;
    return result;
  }
  if (rc != CURLUE_OK) {
    result.error = ParseError::Malformed;
    result.reason = curl_url_strerror(rc);
    return result;
  }
  Url url;
  url.scheme = text::lower(part(handle.get(), CURLUPART_SCHEME).value_or(""));
  url.host = text::lower(part(handle.get(), CURLUPART_HOST, CURLU_URLDECODE).value_or(""));
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
    url.ipv6_literal = true;
  }
  if (url.host.empty()) {
    result.error = ParseError::NoHost;
    return result;
  }
  if (auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) url.port = std::atoi(port->c_str());
  url.has_credentials = !part(handle.get(), CURLUPART_USER).value_or("").empty() ||
                        !part(handle.get(), CURLUPART_PASSWORD).value_or("").empty();
  url.text = part(handle.get(), CURLUPART_URL).value_or(std::string(text));
  result.url = std::move(url);
  return result;
}

std::optional<std::string> resolve(std::string_view base, std::string_view reference) {
  UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(base).c_str(), kParseFlags) != CURLUE_OK)
    return std::nullopt;
  // Setting a URL on a handle that holds one resolves it as a reference.
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(reference).c_str(), kParseFlags) != CURLUE_OK)
    return std::nullopt;
  return part(handle.get(), CURLUPART_URL);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return text::sanitize_utf8(out);
}

}  // namespace tolva::url
