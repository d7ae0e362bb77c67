#include "providers/turn_routing.h"

#include "platform/text.h"
#include "providers/ambient.h"
#include "providers/api_root.h"
#include "providers/catalogue.h"
#include "providers/composer_selection.h"
#include "providers/detail/settings_text.h"
#include "store/store.h"

namespace tolva::providers {
namespace {

std::optional<std::string> setting_text(const RoutingContext& ctx, std::string_view key) {
  if (!ctx.store) return std::nullopt;
  return detail::setting_text(*ctx.store, key);
}

// A text from a session row or the environment, trimmed; blank is absent.
std::optional<std::string> trimmed_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = text::strip(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> trimmed_env(const RoutingContext& ctx, std::string_view name) {
  return trimmed_text(env_text(ctx.env, name));
}

}  // namespace

// --- model, vendor, local server, region ---------------------------------------------

ModelAndVendor resolve_chat_model_provider(const TurnRoute& route, const store::SessionRecord* session,
                                           const RoutingContext& ctx) {
  std::optional<std::string> requested = route.provider;
  if (!requested && session) requested = trimmed_text(session->provider);
  if (!requested) requested = std::string(DEFAULT_PROVIDER);
  std::optional<std::string> model = route.model;
  if (!model && session) model = trimmed_text(session->model);
  if (!model) model = std::string(DEFAULT_MODEL);
  if (*model == GROK_SDK_MODEL_ID) {
    model = std::string(DEFAULT_XAI_SDK_MODEL);
    requested = std::string(XAI);
  }
  ModelAndVendor out{*model, infer_provider_for_model(model, requested)};
  if (out.vendor == LOCAL) out.model = resolve_local_model(route, session, ctx);
  return out;
}

std::string resolve_local_model(const TurnRoute& route, const store::SessionRecord* session,
                                const RoutingContext& ctx) {
  if (route.model) return *route.model;
  if (session) {
    auto provider = trimmed_text(session->provider);
    auto model = trimmed_text(session->model);
    if (provider && text::lower(*provider) == LOCAL && model) return *model;
  }
  if (auto model = setting_text(ctx, LOCAL_MODEL_SETTING)) return *model;
  throw ProviderConfigurationError("Local provider model is required");
}

std::string resolve_local_base_url(const std::optional<std::string>& given, const RoutingContext& ctx) {
  std::optional<std::string> url = given;
  if (!url) url = setting_text(ctx, LOCAL_BASE_URL_SETTING);
  if (!url) url = trimmed_env(ctx, "LOCAL_BASE_URL");
  if (!url) throw ProviderConfigurationError("Local provider base URL is required");
  normalize_openai_compatible_api_root(*url);  // validation only; the provider normalises again
  return *url;
}

std::string resolve_bedrock_region(const RoutingContext& ctx) {
  std::optional<std::string> region = setting_text(ctx, BEDROCK_REGION_SETTING);
  if (!region) region = trimmed_env(ctx, "AWS_REGION");
  std::string out = region.value_or(std::string(DEFAULT_BEDROCK_REGION));
  set_ambient_bedrock_region(out);
  return out;
}

// --- providers -----------------------------------------------------------------------

ProviderPtr create_turn_provider(const CreateProviderArgs& args, const RoutingContext& ctx) {
  const std::string vendor = args.provider.value_or(std::string(OPENAI));
  if (is_cli_routed(ctx.store, vendor)) {
    ProviderSpec spec;
    spec.vendor = vendor;
    spec.model = args.model;
    if (ctx.store) spec.data_dir = ctx.store->data_dir();
    return build_registered_provider(CLI_COMPLETION_FACTORY, spec);
  }
  CreateProviderArgs create = args;
  create.provider = vendor;
  create.env = ctx.env;
  if (vendor == LOCAL && !create.base_url) create.base_url = resolve_local_base_url(std::nullopt, ctx);
  if (vendor == BEDROCK) create.bedrock_region = resolve_bedrock_region(ctx);
  return create_provider(create);
}

void check_aux_connection(const Credentials& credentials, std::string_view vendor, const RoutingContext& ctx) {
  if (is_cli_routed(ctx.store, vendor)) return;
  const std::string label = provider_label_or_name(vendor);
  if (vendor == LOCAL) {
    try {
      resolve_local_base_url(std::nullopt, ctx);
    } catch (const ProviderConfigurationError& e) {
      throw ProviderConfigurationError("Aux model (" + label + ") is not connected: " + e.what());
    }
    return;
  }
  if (vendor == OPENAI && credentials.sign_in()) return;
  if (!credentials.aux_key(vendor)) throw ProviderConfigurationError("Aux model (" + label + ") is not connected");
}

AuxRoute resolve_turn_aux_route(const TurnRoute& route, const Credentials& credentials, std::string_view vendor,
                                std::string_view model, const RoutingContext& ctx,
                                const DefaultAuxModel& default_aux_model) {
  const bool main_cli = is_cli_routed(ctx.store, vendor);
  if (route.aux_provider && route.aux_model) {
    std::string routed = infer_provider_for_model(route.aux_model, route.aux_provider);
    if (routed == vendor && (!main_cli || *route.aux_model == model)) return {std::nullopt, route.aux_model};
    check_aux_connection(credentials, routed, ctx);
    return {routed, route.aux_model};
  }
  if (main_cli && default_aux_model) {
    auto fallback = default_aux_model(vendor);
    if (fallback && *fallback != model) return {std::string(vendor), fallback};
  }
  return {};
}

ProviderPtr create_aux_provider(const Credentials& credentials, std::string_view vendor,
                                const std::optional<std::string>& model, const std::optional<std::string>& effort,
                                const RoutingContext& ctx) {
  const std::optional<OpenAiSignIn> sign_in = vendor == OPENAI ? credentials.sign_in() : std::nullopt;
  CreateProviderArgs args;
  args.provider = std::string(vendor);
  args.model = model;
  if (!sign_in && !is_cli_routed(ctx.store, vendor)) args.api_key = credentials.aux_key(vendor);
  if (vendor == LOCAL) args.base_url = resolve_local_base_url(std::nullopt, ctx);
  args.effort = effort;
  if (sign_in) {
    args.openai_access_token = sign_in->access_token;
    args.openai_account_id = sign_in->account_id;
  }
  return create_turn_provider(args, ctx);
}

}  // namespace tolva::providers
