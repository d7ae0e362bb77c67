#include "providers/provider_factory.h"

#include <map>
#include <mutex>

#include "providers/catalogue.h"

namespace tolva::providers {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, ProviderFactory, std::less<>> factories;
};

// Created once and never destroyed, so building stays safe during process exit.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void register_provider_factory(std::string_view key, ProviderFactory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.factories[std::string(key)] = std::move(factory);
}

ProviderPtr build_registered_provider(std::string_view key, const ProviderSpec& spec) {
  ProviderFactory factory;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.factories.find(key);
    if (it != r.factories.end()) factory = it->second;
  }
  if (!factory) {
    throw ProviderConfigurationError(provider_label_or_name(spec.vendor) + " provider (" + spec.vendor +
                                     ") is not available yet");
  }
  return factory(spec);
}

RoutedSpec route_provider(const CreateProviderArgs& args) {
  RoutedSpec out;
  ProviderSpec& spec = out.spec;
  spec.vendor = infer_provider_for_model(args.model, args.provider);
  const Vendor& vendor = vendor_or_openai(spec.vendor);
  out.factory = std::string(vendor.factory);
  spec.model = args.model;
  spec.api_key = args.api_key;
  spec.max_mode = args.max_mode;
  spec.env = args.env;
  if (takes_effort(vendor)) spec.effort = args.effort;
  if (vendor.address == AddressRule::Caller) spec.base_url = args.base_url;
  if (vendor.address == AddressRule::Region) spec.bedrock_region = args.bedrock_region;
  if (vendor.factory == CHAT_COMPLETIONS_FACTORY && vendor.address == AddressRule::Variable) {
    // A hosted API root is complete as it is, and the vendor's key is required, with
    // its own variable as the fallback.
    spec.base_url = vendor_base_url(vendor, args.env);
    spec.append_v1 = false;
    spec.key_env = std::string(vendor.key_variable);
  }
  if (vendor.factory == OPENAI_RESPONSES_FACTORY && args.openai_access_token && !args.openai_access_token->empty()) {
    spec.openai_access_token = args.openai_access_token;
    spec.openai_account_id = args.openai_account_id;
  }
  return out;
}

ProviderPtr create_provider(const CreateProviderArgs& args) {
  RoutedSpec routed = route_provider(args);
  return build_registered_provider(routed.factory, routed.spec);
}

}  // namespace tolva::providers
