// Whether a URL may be fetched: no secret-looking token in it, http or https only, a
// host, no credentials, and no host that is or resolves to a private or internal
// address. The check returns the addresses it approved so that the fetch connects to
// those and nothing else; a name is resolved once per check. Stateless; safe from any
// thread (the resolver must be too).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"

struct sockaddr;

namespace tolva::tools::web {

inline constexpr std::string_view SECRET_URL_ERROR =
    "Blocked: URL contains what appears to be an API key or token. Secrets must not be sent in URLs.";
inline constexpr std::string_view SCHEME_ERROR = "Only http and https URLs can be fetched.";
inline constexpr std::string_view NO_HOST_ERROR = "URL must include a hostname.";
inline constexpr std::string_view CREDENTIALS_ERROR = "Blocked: URLs with embedded credentials are not allowed.";
inline constexpr std::string_view PRIVATE_TARGET_ERROR = "Blocked: URL targets a private or internal network address.";
inline constexpr std::string_view PRIVATE_RESOLVE_ERROR =
    "Blocked: URL resolves to a private or internal network address.";

// Host name -> its stream addresses as numeric text; nullopt when the look-up failed.
using Resolver = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;
// The system resolver (getaddrinfo, every family).
std::optional<std::vector<std::string>> system_resolve(const std::string& host);

struct SafetyVerdict {
  std::optional<std::string> refusal;  // set: the URL must not be fetched
  std::optional<url::Url> url;         // the parsed URL, when it parsed
  std::string parse_failure;           // why it did not parse, when no refusal said so
  // The approved addresses of a named host; empty for a literal address. Without a
  // refusal and with a named host, empty means the look-up failed.
  std::vector<std::string> addresses;
  bool literal_address = false;  // the host is an IP address itself
};

// The seven checks in order, resolving names with `resolve`.
SafetyVerdict check_url(std::string_view text, const Resolver& resolve);
// The refusal text for `text`, or nullopt when it may be fetched.
std::optional<std::string> url_safety_error(std::string_view text, const Resolver& resolve = system_resolve);

// True for an address of a block that is not globally reachable (IPv4-mapped and
// NAT64 addresses judged as the IPv4 address they carry). Text that is no address is
// not blocked.
bool is_blocked_address(std::string_view address);
bool is_blocked_address(const ::sockaddr* address, unsigned length);

}  // namespace tolva::tools::web
