// URLs split the way libcurl reads them, so that whoever checks a URL and the client
// that fetches it see the same host: the scheme, the host (percent-decoded, numeric
// IPv4 forms normalised, IPv6 without brackets, lower case), the port and the user
// part. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolva::url {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets; may be empty
  bool ipv6_literal = false;
  int port = 0;        // the scheme's default when the URL names none
  bool has_credentials = false;  // a non-empty user name or password
  std::string text;    // the URL as libcurl rewrites it; fetch this one
};

enum class ParseError { NoHost, Malformed };

struct ParseResult {
  std::optional<Url> url;
  std::optional<ParseError> error;
  std::string reason;  // libcurl's text for a malformed URL
};

// The scheme before the first ":" when it has the shape of one (a letter, then
// letters, digits, "+", "-" or "."), lower case; empty otherwise.
std::string scheme_of(std::string_view text);

// Splits an absolute URL of any scheme.
ParseResult parse(std::string_view text);

// `reference` resolved against the absolute URL `base` (a redirect's Location).
std::optional<std::string> resolve(std::string_view base, std::string_view reference);

// %XX sequences decoded (invalid UTF-8 in the result replaced), as urllib's unquote.
std::string percent_decode(std::string_view text);

}  // namespace tolva::url
