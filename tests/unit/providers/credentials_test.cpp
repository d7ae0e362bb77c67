// A turn's credentials: where each vendor's key comes from, the ChatGPT sign-in, the
// Exa key, the keys tools and the aux channel get, the header checks and the secrets
// every error text is redacted with.
#include <gtest/gtest.h>

#include <algorithm>

#include "providers/credentials.h"
#include "providers/provider.h"
#include "providers_fixture.h"

namespace tolva::providers {
namespace {

using std::nullopt;
using OptText = std::optional<std::string>;

RequestKeys given(OptText api_key, std::map<std::string, std::string, std::less<>> vendor_keys = {}) {
  RequestKeys keys;
  keys.api_key = std::move(api_key);
  keys.vendor_keys = std::move(vendor_keys);
  return keys;
}

RequestKeys signed_in(OptText token, OptText account = nullopt, OptText mode = "oauth") {
  RequestKeys keys;
  keys.openai_auth_mode = std::move(mode);
  keys.openai_access_token = std::move(token);
  keys.openai_account_id = std::move(account);
  return keys;
}

using testing::config_error;

class CredentialsTest : public testing::ProvidersTest {
 protected:
  Credentials resolve(RequestKeys keys, std::string_view vendor) {
    return Credentials(std::move(keys), vendor, ctx().env);
  }
};

TEST_F(CredentialsTest, KeysStayWithTheirVendor) {
  set_env("OPENAI_API_KEY", " env-openai ");
  set_env("ANTHROPIC_API_KEY", "env-anthropic");
  set_env("XAI_API_KEY", "");
  struct Case {
    RequestKeys keys;
    std::string vendor;
    std::string probe;
    OptText key;
    std::string source;
  };
  const RequestKeys generic = given("K");
  const std::vector<Case> cases = {
      {generic, "anthropic", "anthropic", "K", "apiKey"},
      {generic, "anthropic", "openai", " env-openai ", "OPENAI_API_KEY"},  // never K; env as it is
      {given("K", {{"openai", "O"}}), "anthropic", "openai", "O", "openAiApiKey"},
      {given("K", {{"anthropic", "A"}}), "anthropic", "anthropic", "A", "anthropicApiKey"},
      {generic, "openai", "openai", "K", "apiKey"},
      {generic, "openai", "anthropic", "env-anthropic", "ANTHROPIC_API_KEY"},
      {generic, "mystery", "openai", "K", "apiKey"},  // unknown names are served as OpenAI
      {generic, "xai", "xai", "K", "apiKey"},
      {given(nullopt), "xai", "xai", nullopt, ""},  // an empty variable is absent
      {given(nullopt, {{"deepseek", "D"}, {"local", "L"}, {"openrouter", "R"}, {"bedrock", "B"}}), "openai",
       "bedrock", "B", "bedrockApiKey"},
  };
  for (const auto& c : cases) {
    Credentials credentials = resolve(c.keys, c.vendor);
    EXPECT_EQ(credentials.key(c.probe), c.key) << c.vendor << " " << c.probe;
    EXPECT_EQ(credentials.source(c.probe), c.source) << c.vendor << " " << c.probe;
  }
  EXPECT_EQ(resolve(generic, "anthropic").main(), "K");
  Credentials mystery = resolve(generic, "mystery");
  EXPECT_EQ(mystery.vendor(), "openai");
  EXPECT_EQ(mystery.main(), "K");
  EXPECT_EQ(Credentials().main(), nullopt);
}

TEST_F(CredentialsTest, AuxKeysNeverTakeTheGenericKey) {
  set_env("FIREWORKS_API_KEY", "env-fw");
  Credentials credentials = resolve(given("K", {{"anthropic", "A"}}), "fireworks");
  EXPECT_EQ(credentials.main(), "K");
  EXPECT_EQ(credentials.aux_key("fireworks"), "env-fw");
  EXPECT_EQ(credentials.aux_key("anthropic"), "A");
  EXPECT_EQ(credentials.aux_key("openai"), nullopt);
  EXPECT_EQ(resolve(given("K"), "openai").aux_key("openai"), nullopt);
}

TEST_F(CredentialsTest, SignInReplacesTheOpenAiKeyOnlyForOpenAiTurnsAndKeepsItForTools) {
  set_env("OPENAI_API_KEY", "env-openai");
  Credentials openai = resolve(signed_in("tok", "acct"), "openai");
  EXPECT_EQ(openai.main(), nullopt);
  EXPECT_EQ(openai.key("openai"), nullopt);
  EXPECT_EQ(openai.openai_key_for_tools(), "env-openai");
  EXPECT_EQ(openai.aux_key("openai"), "env-openai");
  ASSERT_TRUE(openai.sign_in());
  EXPECT_EQ(openai.sign_in()->access_token, "tok");
  EXPECT_EQ(openai.sign_in()->account_id, "acct");

  Credentials anthropic = resolve(signed_in("tok"), "anthropic");
  EXPECT_EQ(anthropic.key("openai"), "env-openai");
  EXPECT_TRUE(anthropic.sign_in());

  // The sign-in counts only in oauth mode and with a token.
  struct Case {
    RequestKeys keys;
    bool present;
  };
  const std::vector<Case> cases = {
      {signed_in("t", nullopt, nullopt), false},
      {signed_in("t", nullopt, "apikey"), false},
      {signed_in(nullopt, "a"), false},
      {signed_in("t"), true},
  };
  for (const auto& c : cases) {
    Credentials credentials = resolve(c.keys, "openai");
    EXPECT_EQ(credentials.sign_in().has_value(), c.present);
    EXPECT_EQ(credentials.key("openai").has_value(), !c.present);
  }
}

TEST_F(CredentialsTest, ExaKey) {
  EXPECT_EQ(resolve({}, "openai").exa_key(), nullopt);
  set_env("EXA_API_KEY", "env-exa");
  EXPECT_EQ(resolve({}, "openai").exa_key(), "env-exa");
  RequestKeys keys;
  keys.exa_api_key = "p";
  EXPECT_EQ(resolve(keys, "openai").exa_key(), "p");
}

TEST_F(CredentialsTest, ValuesWithControlCharactersFailWhenReadNamingTheirSource) {
  set_env("OPENAI_API_KEY", "sk-secret-value\r\nX-Injected: 1");
  RequestKeys keys = given(nullopt, {{"anthropic", "ok\tkey"}});
  keys.exa_api_key = "a\x7f";
  Credentials credentials = resolve(keys, "openai");  // resolving checks nothing
  EXPECT_EQ(config_error([&] { credentials.main(); }), "OPENAI_API_KEY contains control characters and cannot be used");
  EXPECT_EQ(config_error([&] { credentials.openai_key_for_tools(); }),
            "OPENAI_API_KEY contains control characters and cannot be used");
  EXPECT_EQ(config_error([&] { credentials.key("anthropic"); }),
            "anthropicApiKey contains control characters and cannot be used");
  EXPECT_EQ(config_error([&] { credentials.aux_key("anthropic"); }),
            "anthropicApiKey contains control characters and cannot be used");
  EXPECT_EQ(config_error([&] { resolve(signed_in("a\nb"), "openai").sign_in(); }),
            "openAiAccessToken contains control characters and cannot be used");
  EXPECT_EQ(config_error([&] { resolve(signed_in("tok", "a\nb"), "openai").sign_in(); }),
            "openAiAccountId contains control characters and cannot be used");
  EXPECT_EQ(config_error([&] { credentials.exa_key(); }), "exaApiKey contains control characters and cannot be used");
  EXPECT_EQ(check_header_safe("plain-key", "X"), "plain-key");
}

TEST_F(CredentialsTest, SecretsCoverEveryGivenAndResolvedValue) {
  set_env("OPENAI_API_KEY", "env-openai-key");
  set_env("DEEPSEEK_API_KEY", "env-deepseek-key");
  set_env("EXA_API_KEY", "env-exa-key");
  RequestKeys keys = given("generic-key", {{"xai", "xai-key"}});
  keys.openai_auth_mode = "oauth";
  keys.openai_access_token = "token-value";
  keys.openai_account_id = "account-id";
  std::vector<std::string> request = keys.secrets();
  std::sort(request.begin(), request.end());
  EXPECT_EQ(request, (std::vector<std::string>{"generic-key", "token-value", "xai-key"}));

  auto contains = [](const std::vector<std::string>& all, const std::string& secret) {
    return std::find(all.begin(), all.end(), secret) != all.end();
  };
  std::vector<std::string> all = resolve(keys, "anthropic").secrets();
  for (const char* secret : {"generic-key", "xai-key", "token-value", "env-openai-key", "env-deepseek-key",
                             "env-exa-key"}) {
    EXPECT_TRUE(contains(all, secret)) << secret;
  }
  EXPECT_FALSE(contains(all, "account-id"));
  // The OpenAI key the sign-in replaced is still redacted: the tools hold it.
  EXPECT_TRUE(contains(resolve(signed_in("token-value"), "openai").secrets(), "env-openai-key"));
}

TEST(MainKeyForTools, OpenAiKeyIsHandedOnlyToOpenAiTurns) {
  struct Case {
    std::string vendor;
    OptText expected;
  };
  for (const Case& c : std::vector<Case>{{"openai", "sk-openai"},
                                         {"anthropic", "sk-ant"},
                                         {"bedrock", nullopt},
                                         {"local", nullopt},
                                         {"deepseek", nullopt},
                                         {"xai", nullopt}}) {
    EXPECT_EQ(main_key_for_tools(c.vendor, nullopt, "sk-ant", "sk-openai"), c.expected) << c.vendor;
  }
  EXPECT_EQ(main_key_for_tools("deepseek", "sk-deepseek", "sk-ant", "sk-openai"), "sk-deepseek");
}

TEST(SelectedProviderKey, ComesOnlyFromItsVariable) {
  EnvLookup env = [](std::string_view name) -> OptText {
    if (name == "DEEPSEEK_API_KEY") return "  ds  ";
    if (name == "FIREWORKS_API_KEY") return "   ";
    return nullopt;
  };
  EXPECT_EQ(api_key_for_selected_provider("deepseek", env), "ds");
  EXPECT_EQ(api_key_for_selected_provider("fireworks", env), nullopt);
  EXPECT_EQ(api_key_for_selected_provider("openai", env), nullopt);
  EXPECT_EQ(api_key_for_selected_provider("mystery", env), nullopt);
}

}  // namespace
}  // namespace tolva::providers
