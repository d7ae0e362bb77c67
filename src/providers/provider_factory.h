// Building providers: create_provider routes (model, provider) to a vendor and hands
// a ProviderSpec to the factory registered for that vendor's wire API. Each provider
// module registers its factory at boot (register_provider_factory) instead of being
// named in a central switch. Threading: the registry is process-wide and locked;
// registering and building may happen on any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "providers/env.h"
#include "providers/provider.h"
#include "providers/vendors.h"

namespace tolva::providers {

// Factory keys: one per wire API (vendors.h, next to the rows that name them), and
// the completion provider riding a linked external agent CLI.
inline constexpr std::string_view CLI_COMPLETION_FACTORY = "cli_completion";

// Everything a factory needs; create_provider fills in the vendor's fixed values.
struct ProviderSpec {
  std::string vendor;                       // the routed vendor
  std::optional<std::string> model;
  std::optional<std::string> api_key;       // absent: the provider's own fallback applies
  std::optional<std::string> base_url;      // local: as configured; hosted chat vendors: fixed
  bool append_v1 = true;                    // chat-completions: add /v1 to the API root
  std::optional<std::string> key_env;       // chat-completions: fallback key variable and
                                            // the name in its "is not configured" error
  bool max_mode = false;                    // accepted; does not change what is built
  std::optional<std::string> effort;        // reasoning effort (OpenAI/xAI) or thinking effort
  std::optional<std::string> openai_access_token;  // ChatGPT sign-in route
  std::optional<std::string> openai_account_id;
  std::optional<std::string> bedrock_region;
  std::filesystem::path data_dir;           // CLI completion provider only
  EnvLookup env = process_env();            // fallback keys, regions and base addresses
};

using ProviderFactory = std::function<ProviderPtr(const ProviderSpec&)>;

// Installs (or replaces) the factory for one key.
void register_provider_factory(std::string_view key, ProviderFactory factory);
// Builds through the factory of `key`; ProviderConfigurationError naming the vendor
// when none is registered.
ProviderPtr build_registered_provider(std::string_view key, const ProviderSpec& spec);

// Arguments of create_provider.
struct CreateProviderArgs {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  bool max_mode = false;
  std::optional<std::string> effort;
  std::optional<std::string> openai_access_token;
  std::optional<std::string> openai_account_id;
  std::optional<std::string> bedrock_region;
  EnvLookup env = process_env();  // read for fixed base addresses, then handed on to the provider
};

// The ProviderSpec create_provider hands to its factory, and that factory's key.
struct RoutedSpec {
  std::string factory;
  ProviderSpec spec;
};
RoutedSpec route_provider(const CreateProviderArgs& args);

// Infers the vendor and builds its provider. Keys are not checked here: a missing
// key fails at the first create_response.
ProviderPtr create_provider(const CreateProviderArgs& args);

}  // namespace tolva::providers
