#include "tools/web/url_safety.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "platform/regex.h"
#include "platform/text.h"

namespace tolva::tools::web {

namespace {

// Token shapes that must never travel in a URL: model-vendor secret keys, GitHub
// personal/OAuth/user/server/refresh tokens, Slack bot/app/user/refresh/service
// tokens, and JSON Web Tokens.
bool has_secret_token(std::string_view text) {
  static const regex::Regex& pattern = regex::cached(
      R"(sk-[A-Za-z0-9_\-]{20,})"
      R"(|gh[pousr]_[A-Za-z0-9_]{20,})"
      R"(|xox[abprs]-[A-Za-z0-9\-]{20,})"
      R"(|[A-Za-z0-9_\-]{24,}\.[A-Za-z0-9_\-]{6,}\.[A-Za-z0-9_\-]{20,})");
  return pattern.contains(text);
}

struct Block4 {
  uint32_t network;
  int bits;
};

// IPv4 blocks of the special-purpose registry that are not globally reachable, plus
// multicast and the reserved 240.0.0.0/4 (which holds the broadcast address).
constexpr std::array<Block4, 15> kBlocked4 = {{
    {0x00000000, 8},   // "this network"
    {0x0A000000, 8},   // private use
    {0x64400000, 10},  // shared address space (carrier-grade NAT)
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link local
    {0xAC100000, 12},  // private use
    {0xC0000000, 24},  // IETF protocol assignments
    {0xC0000200, 24},  // documentation
    {0xC0586300, 24},  // 6to4 relay anycast (deprecated)
    {0xC0A80000, 16},  // private use
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation
    {0xCB007100, 24},  // documentation
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, broadcast
}};

bool blocked4(uint32_t address) {
  for (const auto& b : kBlocked4) {
    uint32_t mask = b.bits == 0 ? 0 : ~uint32_t{0} << (32 - b.bits);
    if ((address & mask) == b.network) return true;
  }
  return false;
}

uint32_t ipv4_at(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

bool prefix_is(const uint8_t* a, std::initializer_list<uint8_t> prefix, int bits) {
  int i = 0;
  for (uint8_t p : prefix) {
    int take = std::min(8, bits - i * 8);
    if (take <= 0) break;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - take));
    if ((a[i] & mask) != (p & mask)) return false;
    ++i;
  }
  return true;
}

bool blocked6(const uint8_t* a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  // Addresses that carry an IPv4 address are judged by it.
  if (std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kNat64, 12) == 0) return blocked4(ipv4_at(a + 12));
  if (prefix_is(a, {0x20, 0x02}, 16)) return blocked4(ipv4_at(a + 2));  // 6to4
  // Only 2000::/3 is global unicast; everything outside it (unspecified, loopback,
  // IPv4-compatible, discard, unique local, link local, site local, multicast, the
  // local NAT64 block) is not globally reachable.
  if (!prefix_is(a, {0x20}, 3)) return true;
  return prefix_is(a, {0x20, 0x01, 0x00}, 23) ||        // IETF protocol assignments
         prefix_is(a, {0x20, 0x01, 0x0D, 0xB8}, 32) ||  // documentation
         prefix_is(a, {0x3F, 0xFF}, 20);                // documentation
}

std::optional<bool> literal_blocked(std::string_view host) {
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return blocked4(ntohl(v4.s_addr));
  size_t zone = text.find('%');
  if (zone != std::string::npos) text.resize(zone);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return blocked6(v6.s6_addr);
  return std::nullopt;
}

bool internal_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host == "localhost" || host == "ip6-localhost" || text::ends_with(host, ".localhost") ||
         text::ends_with(host, ".local");
}

}  // namespace

std::optional<std::vector<std::string>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, src, buf, sizeof buf))
      out.emplace_back(buf);
  }
  freeaddrinfo(found);
  return out;
}

bool is_blocked_address(std::string_view address) { return literal_blocked(address).value_or(false); }

bool is_blocked_address(const ::sockaddr* address, unsigned length) {
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in))
    return blocked4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))
    return blocked6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
  return true;  // no other family is ever meant to be reached
}

SafetyVerdict check_url(std::string_view text, const Resolver& resolve) {
  SafetyVerdict verdict;
  auto refuse = [&](std::string_view why) {
    verdict.refusal = std::string(why);
    return verdict;
  };
  if (has_secret_token(text) || has_secret_token(url::percent_decode(text))) return refuse(SECRET_URL_ERROR);
  std::string scheme = url::scheme_of(text);
  if (scheme != "http" && scheme != "https") return refuse(SCHEME_ERROR);
  url::ParseResult parsed = url::parse(text);
  if (parsed.error == url::ParseError::NoHost) return refuse(NO_HOST_ERROR);
  if (!parsed.url) {
    verdict.parse_failure = parsed.reason;
    return verdict;
  }
  verdict.url = parsed.url;
  const url::Url& u = *verdict.url;
  if (u.has_credentials) return refuse(CREDENTIALS_ERROR);
  if (internal_name(u.host)) return refuse(PRIVATE_TARGET_ERROR);
  if (auto blocked = literal_blocked(u.host)) {
    if (*blocked) return refuse(PRIVATE_TARGET_ERROR);
    verdict.literal_address = true;
    return verdict;
  }
  std::optional<std::vector<std::string>> addresses = resolve ? resolve(u.host) : std::nullopt;
  if (!addresses) return verdict;
  for (const auto& a : *addresses) {
    // An answer that is no address at all is not trusted either.
    if (!literal_blocked(a).value_or(true)) continue;
    return refuse(PRIVATE_RESOLVE_ERROR);
  }
  verdict.addresses = std::move(*addresses);
  return verdict;
}

std::optional<std::string> url_safety_error(std::string_view text, const Resolver& resolve) {
  return check_url(text, resolve).refusal;
}

}  // namespace tolva::tools::web
