// Per-turn resolution of what a chat turn calls: model and vendor, the local server's
// model and address, the Bedrock region, the turn's provider and the route of its
// auxiliary work. The request's side comes typed (TurnRoute, Credentials); every text
// read from settings or from a session is trimmed and a blank value is absent.
// Threading: no state of its own; turns resolve concurrently on worker threads. The
// only writes are the ambient slots (ambient.h), which are locked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "providers/credentials.h"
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

// What a request names for its routing, each trimmed with blank as absent.
struct TurnRoute {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> local_base_url;  // localBaseUrl, else baseUrl, else base_url
  std::optional<std::string> aux_provider;
  std::optional<std::string> aux_model;
};

struct ModelAndVendor {
  std::string model;
  std::string vendor;
};

// Requested provider: the route's, else the session's, else openai; model: the
// route's, else the session's, else the default. "grok-sdk" means grok-4.7 on xai. For
// `local` the model comes from resolve_local_model. `session` may be null.
ModelAndVendor resolve_chat_model_provider(const TurnRoute& route, const store::SessionRecord* session,
                                           const RoutingContext& ctx);
// The route's model, else the session's model when its provider is local, else the
// setting; ProviderConfigurationError "Local provider model is required".
std::string resolve_local_model(const TurnRoute& route, const store::SessionRecord* session,
                                const RoutingContext& ctx);
// `given` (the route's address; absent for aux work, which turn parameters never
// configure), the setting, LOCAL_BASE_URL; checked to be an http(s) address and
// returned as given. ProviderConfigurationError when absent or bad.
std::string resolve_local_base_url(const std::optional<std::string>& given, const RoutingContext& ctx);
// The setting, else AWS_REGION, else us-east-1; also becomes the ambient region.
std::string resolve_bedrock_region(const RoutingContext& ctx);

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

// From the route's aux provider and model; a CLI-routed turn gets a separate channel
// for its vendor's default aux model, since a CLI channel fixes its model when
// spawned. ProviderConfigurationError when a separate aux vendor is not connected.
AuxRoute resolve_turn_aux_route(const TurnRoute& route, const Credentials& credentials, std::string_view vendor,
                                std::string_view model, const RoutingContext& ctx,
                                const DefaultAuxModel& default_aux_model);
// Nothing, or ProviderConfigurationError "Aux model ({label}) is not connected[: why]".
void check_aux_connection(const Credentials& credentials, std::string_view vendor, const RoutingContext& ctx);
// The aux provider for (vendor, model) with the vendor's aux key; the sign-in is used
// only for openai.
ProviderPtr create_aux_provider(const Credentials& credentials, std::string_view vendor,
                                const std::optional<std::string>& model, const std::optional<std::string>& effort,
                                const RoutingContext& ctx);

}  // namespace tolva::providers
