// The URL check: each refusal in its order, secret shapes raw and percent-encoded,
// literal and resolved addresses of both families, and what a failed look-up means.
#include "tools/web/url_safety.h"

#include <cstdio>
#include <map>

#include <gtest/gtest.h>

namespace tolva::tools::web {
namespace {

// Every name resolves through this table; unknown names fail to resolve.
Resolver table_resolver(std::map<std::string, std::vector<std::string>> table, int* lookups = nullptr) {
  return [table = std::move(table), lookups](const std::string& host) -> std::optional<std::vector<std::string>> {
    if (lookups) ++*lookups;
    auto it = table.find(host);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

const Resolver& resolver() {
  static const Resolver r = table_resolver({{"example.com", {"93.184.216.34"}},
                                            {"dual.example", {"93.184.216.34", "2606:2800:220:1::1"}},
                                            {"sneaky.example", {"93.184.216.34", "127.0.0.1"}},
                                            {"v6loop.example", {"::1"}},
                                            {"cgnat.example", {"100.64.0.9"}}});
  return r;
}

std::string secret(std::string_view prefix, size_t n, char fill = 'a') { return std::string(prefix) + std::string(n, fill); }

TEST(WebUrlSafety, RefusalsInStepOrder) {
  const std::string targets(PRIVATE_TARGET_ERROR);
  const std::string resolves(PRIVATE_RESOLVE_ERROR);
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases = {
      // A secret wins over everything after it, even on a bad scheme or private host.
      {"ftp://127.0.0.1/" + secret("sk-", 20), std::string(SECRET_URL_ERROR)},
      {"ftp://example.com/file", std::string(SCHEME_ERROR)},
      {"example.com/page", std::string(SCHEME_ERROR)},
      {"http:///path", std::string(NO_HOST_ERROR)},
      {"http://u:p@/", std::string(NO_HOST_ERROR)},
      {"http://u:p@example.com/", std::string(CREDENTIALS_ERROR)},
      {"http://u@localhost/", std::string(CREDENTIALS_ERROR)},
      {"https://x.local/", targets},
      {"http://LOCALHOST/", targets},
      {"http://a.b.localhost:8080/", targets},
      {"http://ip6-localhost/", targets},
      {"http://[::1]/", targets},
      {"http://10.1.2.3/", targets},
      {"http://0x7f000001/", targets},
      {"http://2130706433/", targets},
      {"http://[::ffff:127.0.0.1]/", targets},
      {"http://[64:ff9b::a00:1]/", targets},
      {"http://100.64.1.1/", targets},
      {"http://169.254.169.254/latest", targets},
      {"http://[fe80::1]/", targets},
      {"http://[fd00::1]/", targets},
      {"http://224.0.0.1/", targets},
      {"http://255.255.255.255/", targets},
      {"http://0.0.0.0/", targets},
      {"http://[::]/", targets},
      {"http://sneaky.example/", resolves},
      {"http://v6loop.example/", resolves},
      {"http://cgnat.example/", resolves},
      {"https://example.com/a?b=c", std::nullopt},
      {"https://dual.example/", std::nullopt},
      {"http://93.184.216.34/", std::nullopt},
      {"http://[2606:2800:220:1::1]/", std::nullopt},
      {"http://[::ffff:93.184.216.34]/", std::nullopt},
      {"http://[64:ff9b::5db8:d822]/", std::nullopt},
      // A failed look-up is no refusal: the fetch fails on its own.
      {"https://no-such-host.example/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_safety_error(c.url, resolver()), c.expected) << c.url;
}

TEST(WebUrlSafety, TokenShapesRawAndPercentEncodedNearMissesPass) {
  struct Case {
    std::string token;
    bool blocked;
  };
  std::vector<Case> cases = {
      {secret("sk-", 20), true},           {secret("sk-", 19), false},
      {secret("sk-proj-", 20, 'Z'), true}, {secret("ghp_", 20), true},
      {secret("ghp_", 19), false},         {secret("gho_", 20), true},
      {secret("ghu_", 20), true},          {secret("ghs_", 20), true},
      {secret("ghr_", 20), true},          {secret("xoxb-", 20), true},
      {secret("xoxb-", 19), false},        {secret("xoxa-", 20), true},
      {secret("xoxp-", 20), true},         {secret("xoxr-", 20), true},
      {secret("xoxs-", 20), true},         {secret("ghx_", 20), false},
      {std::string(24, 'e') + "." + std::string(6, 'p') + "." + std::string(20, 's'), true},
      {std::string(23, 'e') + "." + std::string(6, 'p') + "." + std::string(20, 's'), false},
      {std::string(24, 'e') + "." + std::string(6, 'p') + "." + std::string(19, 's'), false},
  };
  for (const auto& c : cases) {
    std::string raw = "https://example.com/?key=" + c.token;
    std::optional<std::string> want = c.blocked ? std::optional<std::string>(SECRET_URL_ERROR) : std::nullopt;
    EXPECT_EQ(url_safety_error(raw, resolver()), want) << raw;
    // The same token with its first separator percent-encoded, which hides it from a
    // search of the raw text.
    size_t sep = c.token.find_first_of("-_.");
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c.token[sep]));
    std::string encoded = "https://example.com/?key=" + c.token.substr(0, sep) + hex + c.token.substr(sep + 1);
    EXPECT_EQ(url_safety_error(encoded, resolver()), want) << encoded;
  }
}

TEST(WebUrlSafety, NamesAreLookedUpOnceAndLiteralsNever) {
  int lookups = 0;
  Resolver counting = table_resolver({{"example.com", {"93.184.216.34"}}}, &lookups);
  SafetyVerdict named = check_url("https://example.com/x", counting);
  EXPECT_EQ(lookups, 1);
  EXPECT_FALSE(named.refusal);
  EXPECT_EQ(named.addresses, std::vector<std::string>{"93.184.216.34"});
  EXPECT_EQ(named.url->host, "example.com");
  EXPECT_EQ(named.url->port, 443);

  lookups = 0;
  EXPECT_TRUE(check_url("http://x.local/", counting).refusal);
  EXPECT_TRUE(check_url("http://10.0.0.1/", counting).refusal);
  SafetyVerdict literal = check_url("http://93.184.216.34:8080/", counting);
  EXPECT_TRUE(literal.literal_address);
  EXPECT_EQ(literal.url->port, 8080);
  EXPECT_EQ(lookups, 0);
}

}  // namespace
}  // namespace tolva::tools::web
