#include "credentials.h"

#include <vector>

#include "platform/text.h"
#include "providers/api_root.h"
#include "providers/catalogue.h"

namespace tolva::chat {
namespace {

constexpr const char* LOCAL_EXAMPLE = "http://127.0.0.1:8080/v1";

// A variable that is set but blank counts as unset.
std::optional<std::string> present(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || text::strip(*value).empty()) return std::nullopt;
  return value;
}

// The backend refuses the same addresses when the turn starts.
bool is_http_url(const std::string& url) {
  try {
    providers::normalize_openai_compatible_api_root(url);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string switch_hint(HintPlace place) {
  return place == HintPlace::Chat ? "/model NAME PROVIDER" : "--provider NAME --model NAME";
}

// A second line pointing at a vendor whose key is already set, else at a local server.
std::string alternative(std::string_view vendor, const EnvLookup& env, HintPlace place) {
  for (std::string_view other : providers::SUPPORTED_PROVIDERS) {
    if (other == vendor || other == providers::LOCAL) continue;
    auto var = providers::provider_api_key_env(other);
    if (var && present(env, *var)) {
      return std::string(*var) + " is set: " +
             (place == HintPlace::Chat ? "/model " + *default_model_for(other) + " " + std::string(other)
                                       : "--provider " + std::string(other)) +
             " uses it.";
    }
  }
  return std::string("For a local OpenAI-compatible server: set LOCAL_BASE_URL and use ") +
         (place == HintPlace::Chat ? "/model NAME local" : "--provider local --model NAME") + ".";
}

}  // namespace

std::optional<std::string> default_model_for(std::string_view vendor) {
  const providers::Vendor* row = providers::find_vendor(vendor);
  if (!row || row->default_model.empty()) return std::nullopt;
  return std::string(row->default_model);
}

ModelChoice choose_model(const std::optional<std::string>& model, const std::optional<std::string>& provider) {
  std::optional<std::string> m;
  if (model && !text::strip(*model).empty()) m = text::strip(*model);
  std::optional<std::string> p;
  if (provider && !text::strip(*provider).empty()) p = text::lower(text::strip(*provider));
  ModelChoice choice;
  choice.vendor = providers::infer_provider_for_model(m, p);
  choice.model = m ? m : default_model_for(choice.vendor);
  return choice;
}

std::optional<std::string> missing_credentials(const ModelChoice& choice, const BackendFacts& facts,
                                               const EnvLookup& env, HintPlace place) {
  const std::string& vendor = choice.vendor;
  if (vendor == providers::LOCAL) {
    std::optional<std::string> base = facts.local_base_url;
    std::string source = "the setting local.base_url";
    if (!base) {
      base = present(env, "LOCAL_BASE_URL");
      source = "LOCAL_BASE_URL";
    }
    if (!base) {
      return std::string("The local provider needs its server's address: set LOCAL_BASE_URL, for example "
                         "LOCAL_BASE_URL=") +
             LOCAL_EXAMPLE + ".";
    }
    if (!is_http_url(*base)) {
      return source + " must be an http(s) address, for example " + LOCAL_EXAMPLE + " (it is \"" +
             text::strip(*base) + "\").";
    }
    if (!choice.model && !facts.local_model) {
      return std::string("The local provider needs a model name: ") +
             (place == HintPlace::Chat ? "/model NAME local" : "pass --model NAME") +
             " with a model your server serves.";
    }
    return std::nullopt;
  }
  if (vendor == providers::XAI && facts.xai_cli_linked) return std::nullopt;
  if (vendor == providers::ANTHROPIC && facts.claude_cli_linked) return std::nullopt;
  auto var = providers::provider_api_key_env(vendor);
  if (!var) return "Unknown provider: " + vendor + ".";
  if (present(env, *var)) return std::nullopt;
  return "No " + providers::provider_label_or_name(vendor) + " credentials: set " + std::string(*var) +
         " in the environment, or choose another provider with " + switch_hint(place) + ".\n" +
         alternative(vendor, env, place);
}

}  // namespace tolva::chat
