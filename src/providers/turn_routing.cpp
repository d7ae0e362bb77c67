#include "providers/turn_routing.h"

#include <cstdlib>

#include "platform/env.h"
#include "platform/text.h"
#include "providers/ambient.h"
#include "providers/api_root.h"
#include "providers/catalogue.h"
#include "providers/composer_selection.h"
#include "providers/detail/settings_text.h"
#include "store/store.h"

namespace tolva::providers {
namespace {

using detail::param_text;

// Parameter holding each vendor's own key, in SUPPORTED_PROVIDERS order.
constexpr std::array<std::string_view, 8> KEY_PARAMS = {
    "openAiApiKey", "anthropicApiKey", "bedrockApiKey",    "xaiApiKey",
    "localApiKey",  "deepSeekApiKey",  "fireworksApiKey", "openRouterApiKey"};
static_assert(SUPPORTED_PROVIDERS[0] == OPENAI && SUPPORTED_PROVIDERS[3] == XAI && SUPPORTED_PROVIDERS[7] == OPENROUTER);

size_t vendor_index(std::string_view vendor) {
  for (size_t i = 0; i < SUPPORTED_PROVIDERS.size(); ++i) {
    if (SUPPORTED_PROVIDERS[i] == vendor) return i;
  }
  return 0;  // anything else is served as OpenAI
}

std::optional<std::string> setting_text(const RoutingContext& ctx, std::string_view key) {
  if (!ctx.store) return std::nullopt;
  return detail::setting_text(*ctx.store, key);
}

// A variable as it is; unset and empty are absent.
std::optional<std::string> env_raw(const RoutingContext& ctx, std::string_view name) {
  auto value = ctx.env ? ctx.env(name) : std::nullopt;
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> session_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = text::strip(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

EnvLookup process_env() {
  // Credentials were taken out of the environment at start-up; the kept copy has them.
  return [](std::string_view name) { return env::get(name); };
}

std::optional<std::string> api_key_for_selected_provider(std::string_view vendor, const EnvLookup& env) {
  auto variable = provider_api_key_env(vendor);
  if (!variable || !env) return std::nullopt;
  auto value = env(*variable);
  if (!value) return std::nullopt;
  std::string trimmed = text::strip(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// --- model, vendor, local server, region ---------------------------------------------

ModelAndVendor resolve_chat_model_provider(const Json& params, const store::SessionRecord* session,
                                           const RoutingContext& ctx) {
  std::optional<std::string> requested = param_text(params, "provider");
  if (!requested && session) requested = session_text(session->provider);
  if (!requested) requested = std::string(DEFAULT_PROVIDER);
  std::optional<std::string> model = param_text(params, "model");
  if (!model && session) model = session_text(session->model);
  if (!model) model = std::string(DEFAULT_MODEL);
  if (*model == GROK_SDK_MODEL_ID) {
    model = std::string(DEFAULT_XAI_SDK_MODEL);
    requested = std::string(XAI);
  }
  ModelAndVendor out{*model, infer_provider_for_model(model, requested)};
  if (out.vendor == LOCAL) out.model = resolve_local_model(params, session, ctx);
  return out;
}

std::string resolve_local_model(const Json& params, const store::SessionRecord* session, const RoutingContext& ctx) {
  if (auto model = param_text(params, "model")) return *model;
  if (session) {
    auto provider = session_text(session->provider);
    auto model = session_text(session->model);
    if (provider && text::lower(*provider) == LOCAL && model) return *model;
  }
  if (auto model = setting_text(ctx, LOCAL_MODEL_SETTING)) return *model;
  throw ProviderConfigurationError("Local provider model is required");
}

std::string resolve_local_base_url(const Json& params, const RoutingContext& ctx) {
  std::optional<std::string> url = param_text(params, "localBaseUrl");
  if (!url) url = param_text(params, "baseUrl");
  if (!url) url = param_text(params, "base_url");
  if (!url) url = setting_text(ctx, LOCAL_BASE_URL_SETTING);
  if (!url) url = session_text(env_raw(ctx, "LOCAL_BASE_URL"));
  if (!url) throw ProviderConfigurationError("Local provider base URL is required");
  normalize_openai_compatible_api_root(*url);  // validation only; the provider normalises again
  return *url;
}

std::string resolve_bedrock_region(const RoutingContext& ctx) {
  std::optional<std::string> region = setting_text(ctx, BEDROCK_REGION_SETTING);
  if (!region) region = session_text(env_raw(ctx, "AWS_REGION"));
  std::string out = region.value_or(std::string(DEFAULT_BEDROCK_REGION));
  set_ambient_bedrock_region(out);
  return out;
}

// --- keys ----------------------------------------------------------------------------

const ProviderKeys::Entry* ProviderKeys::entry(std::string_view vendor) const {
  return &entries_[vendor_index(vendor)];
}

std::optional<std::string> ProviderKeys::key(std::string_view vendor) const {
  const Entry* e = entry(vendor);
  if (e->value) check_header_safe(*e->value, e->source);
  return e->value;
}

std::string ProviderKeys::source(std::string_view vendor) const { return entry(vendor)->source; }

void ProviderKeys::drop_openai_key_for_signin() { entries_[vendor_index(OPENAI)] = Entry{}; }

std::optional<std::string> ProviderKeys::openai_key_for_tools() const {
  if (tools_openai_.value) check_header_safe(*tools_openai_.value, tools_openai_.source);
  return tools_openai_.value;
}

ProviderKeys resolve_provider_api_keys(const Json& params, std::string_view vendor, const RoutingContext& ctx) {
  ProviderKeys keys;
  keys.vendor_ = std::string(SUPPORTED_PROVIDERS[vendor_index(vendor)]);
  const std::optional<std::string> generic = param_text(params, "apiKey");
  for (size_t i = 0; i < SUPPORTED_PROVIDERS.size(); ++i) {
    const std::string_view name = SUPPORTED_PROVIDERS[i];
    ProviderKeys::Entry& e = keys.entries_[i];
    if (auto own = param_text(params, KEY_PARAMS[i])) {
      e = {std::move(own), std::string(KEY_PARAMS[i])};
    } else if (generic && name == keys.vendor_) {
      e = {generic, "apiKey"};
    } else {
      const std::string variable(*provider_api_key_env(name));
      if (auto value = env_raw(ctx, variable)) e = {std::move(value), variable};
    }
  }
  keys.tools_openai_ = keys.entries_[vendor_index(OPENAI)];
  return keys;
}

std::optional<std::string> resolve_exa_api_key(const Json& params, const RoutingContext& ctx) {
  if (auto key = param_text(params, "exaApiKey")) return check_header_safe(*key, "exaApiKey");
  if (auto key = env_raw(ctx, "EXA_API_KEY")) return check_header_safe(*key, "EXA_API_KEY");
  return std::nullopt;
}

OpenAiOAuth resolve_openai_oauth(const Json& params) {
  if (param_text(params, "openAiAuthMode") != "oauth") return {};
  auto token = param_text(params, "openAiAccessToken");
  if (!token) return {};
  check_header_safe(*token, "openAiAccessToken");
  auto account = param_text(params, "openAiAccountId");
  if (account) check_header_safe(*account, "openAiAccountId");
  return {std::move(token), std::move(account)};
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
  if (vendor == LOCAL && !create.base_url) create.base_url = resolve_local_base_url(Json::object(), ctx);
  if (vendor == BEDROCK) create.bedrock_region = resolve_bedrock_region(ctx);
  return create_provider(create);
}

std::optional<std::string> aux_api_key(const Json& params, std::string_view vendor, const RoutingContext& ctx) {
  Json without_generic = params.is_object() ? params : Json::object();
  without_generic.erase("apiKey");
  return resolve_provider_api_keys(without_generic, vendor, ctx).main();
}

void check_aux_connection(const Json& params, std::string_view vendor, const RoutingContext& ctx) {
  if (is_cli_routed(ctx.store, vendor)) return;
  const std::string label = provider_label_or_name(vendor);
  if (vendor == LOCAL) {
    try {
      resolve_local_base_url(Json::object(), ctx);
    } catch (const ProviderConfigurationError& e) {
      throw ProviderConfigurationError("Aux model (" + label + ") is not connected: " + e.what());
    }
    return;
  }
  if (vendor == OPENAI && resolve_openai_oauth(params).access_token) return;
  if (!aux_api_key(params, vendor, ctx)) throw ProviderConfigurationError("Aux model (" + label + ") is not connected");
}

AuxRoute resolve_turn_aux_route(const Json& params, std::string_view vendor, std::string_view model,
                                const RoutingContext& ctx, const DefaultAuxModel& default_aux_model) {
  std::optional<std::string> aux_vendor = param_text(params, "auxProvider");
  std::optional<std::string> aux_model = param_text(params, "auxModel");
  const bool main_cli = is_cli_routed(ctx.store, vendor);
  if (aux_vendor && aux_model) {
    std::string routed = infer_provider_for_model(aux_model, aux_vendor);
    if (routed == vendor && (!main_cli || *aux_model == model)) return {std::nullopt, aux_model};
    check_aux_connection(params, routed, ctx);
    return {routed, aux_model};
  }
  if (main_cli && default_aux_model) {
    auto fallback = default_aux_model(vendor);
    if (fallback && *fallback != model) return {std::string(vendor), fallback};
  }
  return {};
}

ProviderPtr create_aux_provider(const Json& params, std::string_view vendor, const std::optional<std::string>& model,
                                const std::optional<std::string>& effort, const OpenAiOAuth& oauth,
                                const RoutingContext& ctx) {
  const bool signed_in = vendor == OPENAI && oauth.access_token;
  CreateProviderArgs args;
  args.provider = std::string(vendor);
  args.model = model;
  if (!signed_in && !is_cli_routed(ctx.store, vendor)) args.api_key = aux_api_key(params, vendor, ctx);
  if (vendor == LOCAL) args.base_url = resolve_local_base_url(Json::object(), ctx);
  args.effort = effort;
  if (vendor == OPENAI) {
    args.openai_access_token = oauth.access_token;
    args.openai_account_id = oauth.account_id;
  }
  return create_turn_provider(args, ctx);
}

}  // namespace tolva::providers
