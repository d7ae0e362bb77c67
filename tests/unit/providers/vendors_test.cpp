// The vendor table: the names users and the desktop app rely on (labels, key
// variables, key parameters, base-address variables and defaults), and that each
// row's models route back to it. The table's own consistency is checked when it
// compiles (vendors.cpp).
#include "providers/vendors.h"

#include <gtest/gtest.h>

#include "providers/catalogue.h"

namespace tolva::providers {
namespace {

EnvLookup only(std::string name, std::string value) {
  return [name, value](std::string_view asked) -> std::optional<std::string> {
    if (asked == name) return value;
    return std::nullopt;
  };
}

TEST(VendorTable, NamesKeysAndAddressesUsersRelyOn) {
  struct Row {
    std::string name, label, key_variable, key_param, base_variable, base_default;
    bool titles_without_reasoning = false;
  };
  const std::vector<Row> rows = {
      {"openai", "OpenAI", "OPENAI_API_KEY", "openAiApiKey", "OPENAI_BASE_URL", "https://api.openai.com/v1"},
      {"anthropic", "Anthropic", "ANTHROPIC_API_KEY", "anthropicApiKey", "ANTHROPIC_BASE_URL",
       "https://api.anthropic.com"},
      {"bedrock", "Bedrock", "AWS_BEARER_TOKEN_BEDROCK", "bedrockApiKey", "TOLVA_BEDROCK_BASE_URL",
       "https://bedrock-runtime.{region}.amazonaws.com"},
      {"xai", "xAI", "XAI_API_KEY", "xaiApiKey", "XAI_BASE_URL", "https://api.x.ai/v1"},
      {"local", "Local", "LOCAL_API_KEY", "localApiKey", "", ""},
      {"deepseek", "DeepSeek", "DEEPSEEK_API_KEY", "deepSeekApiKey", "DEEPSEEK_BASE_URL", "https://api.deepseek.com",
       true},
      {"fireworks", "Fireworks", "FIREWORKS_API_KEY", "fireworksApiKey", "FIREWORKS_BASE_URL",
       "https://api.fireworks.ai/inference/v1"},
      {"openrouter", "OpenRouter", "OPENROUTER_API_KEY", "openRouterApiKey", "OPENROUTER_BASE_URL",
       "https://openrouter.ai/api/v1"},
  };
  ASSERT_EQ(VENDORS.size(), rows.size());
  for (const Row& want : rows) {
    const Vendor* v = find_vendor(want.name);
    ASSERT_NE(v, nullptr) << want.name;
    EXPECT_EQ(v->label, want.label);
    EXPECT_EQ(v->key_variable, want.key_variable) << want.name;
    EXPECT_EQ(v->key_param, want.key_param) << want.name;
    EXPECT_EQ(v->base_variable, want.base_variable) << want.name;
    EXPECT_EQ(vendor_base_url(*v, only("UNRELATED", "x")), want.base_default) << want.name;
    if (!want.base_variable.empty()) {
      // The variable wins, read through the lookup handed in; a trailing slash is dropped.
      EXPECT_EQ(vendor_base_url(*v, only(want.base_variable, "http://127.0.0.1:9/api/")), "http://127.0.0.1:9/api");
    }
    EXPECT_EQ(titles_without_reasoning(want.name), want.titles_without_reasoning) << want.name;
  }
  EXPECT_EQ(find_vendor("OpenAI"), nullptr);  // names are compared exactly
  EXPECT_FALSE(titles_without_reasoning("mystery"));
}

TEST(VendorTable, EveryModelOfARowRoutesToIt) {
  for (const Vendor& v : VENDORS) {
    for (std::string_view id : v.model_ids) EXPECT_EQ(infer_provider_for_model(std::string(id)), v.name) << id;
    if (!v.model_prefix.empty()) {
      EXPECT_EQ(infer_provider_for_model(std::string(v.model_prefix) + "next"), v.name) << v.model_prefix;
    }
    // A vendor named alone runs its default model, which must not route elsewhere.
    if (!v.default_model.empty()) {
      EXPECT_EQ(infer_provider_for_model(std::string(v.default_model)), v.name) << v.default_model;
    }
  }
}

}  // namespace
}  // namespace tolva::providers
