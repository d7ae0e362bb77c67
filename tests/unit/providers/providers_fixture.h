// Shared set-up of the provider tests: a fresh store, a fake environment, and fake
// factories that record the settings each provider would be built from.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "providers/provider_factory.h"
#include "providers/turn_routing.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace tolva::providers::testing {

// A provider that only remembers what it was built from.
class RecordingProvider : public Provider {
 public:
  RecordingProvider(std::string factory, ProviderSpec spec) : factory(std::move(factory)), spec(std::move(spec)) {}
  std::string provider() const override { return spec.vendor; }
  ProviderResponse create_response(const ResponseRequest&) override { return {}; }

  std::string factory;
  ProviderSpec spec;
};

class ProvidersTest : public ::testing::Test {
 protected:
  ProvidersTest() : store_(std::make_unique<store::Store>(tmp_.path() / "data")) {
    for (auto key : {OPENAI_RESPONSES_FACTORY, ANTHROPIC_MESSAGES_FACTORY, BEDROCK_FACTORY, XAI_RESPONSES_FACTORY,
                     CHAT_COMPLETIONS_FACTORY, CLI_COMPLETION_FACTORY}) {
      register_provider_factory(key, [name = std::string(key)](const ProviderSpec& spec) {
        return std::make_shared<RecordingProvider>(name, spec);
      });
    }
  }

  store::Store& store() { return *store_; }
  RoutingContext ctx() {
    return RoutingContext{store_.get(), [this](std::string_view name) -> std::optional<std::string> {
                            auto it = env_.find(std::string(name));
                            if (it == env_.end()) return std::nullopt;
                            return it->second;
                          }};
  }
  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
  // A copy of what the provider was built from (the provider itself may be a temporary).
  static RecordingProvider recorded(const ProviderPtr& p) { return dynamic_cast<const RecordingProvider&>(*p); }

 private:
  tolva::testing::TempDir tmp_{"tolva-providers"};
  std::unique_ptr<store::Store> store_;
  std::map<std::string, std::string> env_;
};

// Runs `f`, expecting a ProviderConfigurationError, and returns its text ("<no error>"
// when `f` returns).
template <typename F>
std::string config_error(F&& f) {
  try {
    f();
  } catch (const ProviderConfigurationError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace tolva::providers::testing
