// Per-turn resolution of what a chat turn calls and with which credentials: model
// and vendor, the local server's model and address, the Bedrock region, the keys of
// every vendor, the ChatGPT sign-in, the turn's provider and the route of its
// auxiliary work. `params` is the chat/prompt parameter object; every text read from
// it, from settings or from a session is trimmed and a blank value is absent.
// Threading: no state of its own; turns resolve concurrently on worker threads. The
// only writes are the ambient slots (ambient.h), which are locked.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"
#include "providers/env.h"
#include "providers/provider.h"
#include "providers/provider_factory.h"

namespace tolva::store {
class Store;
struct SessionRecord;
}  // namespace tolva::store

namespace tolva::providers {

inline constexpr std::string_view LOCAL_BASE_URL_SETTING = "local.base_url";
inline constexpr std::string_view LOCAL_MODEL_SETTING = "local.model";
inline constexpr std::string_view BEDROCK_REGION_SETTING = "bedrock.region";

// Where resolution reads settings and the environment. A null store reads no settings
// (and no vendor is CLI-routed).
struct RoutingContext {
  store::Store* store = nullptr;
  EnvLookup env = process_env();
};

// The vendor's own variable, trimmed; nullopt for an unknown vendor or an unset or
// blank variable. For headless paths: never a key from a turn.
std::optional<std::string> api_key_for_selected_provider(std::string_view vendor, const EnvLookup& env = process_env());

struct ModelAndVendor {
  std::string model;
  std::string vendor;
};

// Requested provider: params, else the session's, else openai; model: params, else the
// session's, else the default. "grok-sdk" means grok-4.7 on xai. For `local` the model
// comes from resolve_local_model. `session` may be null.
ModelAndVendor resolve_chat_model_provider(const Json& params, const store::SessionRecord* session,
                                           const RoutingContext& ctx);
// params model, else the session's model when its provider is local, else the setting;
// ProviderConfigurationError "Local provider model is required".
std::string resolve_local_model(const Json& params, const store::SessionRecord* session, const RoutingContext& ctx);
// localBaseUrl, baseUrl, base_url, the setting, LOCAL_BASE_URL; checked to be an
// http(s) address and returned as given. ProviderConfigurationError when absent or bad.
std::string resolve_local_base_url(const Json& params, const RoutingContext& ctx);
// The setting, else AWS_REGION, else us-east-1; also becomes the ambient region.
std::string resolve_bedrock_region(const RoutingContext& ctx);

// The nine keys of a turn. Each key is checked when read: one holding a control
// character raises ProviderConfigurationError naming where it came from.
class ProviderKeys {
 public:
  // Vendor whose key is the main key (any unknown name counts as openai).
  const std::string& vendor() const { return vendor_; }
  std::optional<std::string> main() const { return key(vendor_); }
  std::optional<std::string> key(std::string_view vendor) const;
  // Where the vendor's key came from: its parameter, "apiKey" or its variable; empty
  // when absent.
  std::string source(std::string_view vendor) const;
  // The signed-in route wins over any OpenAI key: drops it as the main and OpenAI key,
  // keeping it only for openai_key_for_tools().
  void drop_openai_key_for_signin();
  // The OpenAI key for the image tools, even after the sign-in dropped it.
  std::optional<std::string> openai_key_for_tools() const;

 private:
  friend ProviderKeys resolve_provider_api_keys(const Json&, std::string_view, const RoutingContext&);
  struct Entry {
    std::optional<std::string> value;
    std::string source;
  };
  const Entry* entry(std::string_view vendor) const;

  std::string vendor_;
  std::array<Entry, SUPPORTED_PROVIDERS.size()> entries_;  // in SUPPORTED_PROVIDERS order
  Entry tools_openai_;
};

// Per vendor: its own parameter, then the generic apiKey only when it is the turn's
// vendor, then its variable (taken as it is). One vendor's key never reaches another.
ProviderKeys resolve_provider_api_keys(const Json& params, std::string_view vendor, const RoutingContext& ctx);
// exaApiKey, else EXA_API_KEY.
std::optional<std::string> resolve_exa_api_key(const Json& params, const RoutingContext& ctx);

struct OpenAiOAuth {
  std::optional<std::string> access_token;
  std::optional<std::string> account_id;
};
// Both absent unless openAiAuthMode is "oauth" and openAiAccessToken is given.
// Values that cannot travel in a header raise ProviderConfigurationError.
OpenAiOAuth resolve_openai_oauth(const Json& params);

// The turn's provider for the vendor in `args.provider`: the linked CLI's completion
// provider for a CLI-routed vendor (no key used); otherwise create_provider, with the
// local address resolved when not given and the Bedrock region resolved.
ProviderPtr create_turn_provider(const CreateProviderArgs& args, const RoutingContext& ctx);

// Where a turn's auxiliary work goes: both absent keeps it on the turn's provider at
// the vendor's aux default; only a model keeps the turn's provider with that model;
// both give it its own provider.
struct AuxRoute {
  std::optional<std::string> vendor;
  std::optional<std::string> model;
};
// The auxiliary client's default aux model for a vendor, if any.
using DefaultAuxModel = std::function<std::optional<std::string>(std::string_view vendor)>;

// From auxProvider/auxModel; a CLI-routed turn gets a separate channel for its
// vendor's default aux model, since a CLI channel fixes its model when spawned.
// ProviderConfigurationError when a separate aux vendor is not connected.
AuxRoute resolve_turn_aux_route(const Json& params, std::string_view vendor, std::string_view model,
                                const RoutingContext& ctx, const DefaultAuxModel& default_aux_model);
// Nothing, or ProviderConfigurationError "Aux model ({label}) is not connected[: why]".
void check_aux_connection(const Json& params, std::string_view vendor, const RoutingContext& ctx);
// The aux vendor's key, resolved without the generic apiKey (that key belongs to the
// turn's own vendor).
std::optional<std::string> aux_api_key(const Json& params, std::string_view vendor, const RoutingContext& ctx);
// The aux provider for (vendor, model); the access token and account id are used only
// for openai.
ProviderPtr create_aux_provider(const Json& params, std::string_view vendor, const std::optional<std::string>& model,
                                const std::optional<std::string>& effort, const OpenAiOAuth& oauth,
                                const RoutingContext& ctx);

}  // namespace tolva::providers
