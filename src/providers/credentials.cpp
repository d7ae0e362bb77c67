#include "providers/credentials.h"

#include "platform/text.h"
#include "providers/provider.h"

namespace tolva::providers {
namespace {

static_assert(VENDORS[0].name == OPENAI, "unknown vendors are served as the first row");

// Anything unknown is served as OpenAI, the first row.
size_t vendor_row(std::string_view vendor) { return static_cast<size_t>(&vendor_or_openai(vendor) - VENDORS.data()); }

}  // namespace

std::optional<std::string> RequestKeys::vendor_key(std::string_view vendor) const {
  auto it = vendor_keys.find(vendor);
  if (it == vendor_keys.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RequestKeys::secrets() const {
  std::vector<std::string> out;
  if (api_key) out.push_back(*api_key);
  for (const auto& row : VENDORS) {
    if (auto key = vendor_key(row.name)) out.push_back(*key);
  }
  if (exa_api_key) out.push_back(*exa_api_key);
  if (openai_access_token) out.push_back(*openai_access_token);
  return out;
}

Credentials::Credentials(RequestKeys given, std::string_view vendor, const EnvLookup& env)
    : given_(std::move(given)) {
  const size_t turn = vendor_row(vendor);
  vendor_ = std::string(VENDORS[turn].name);
  for (size_t i = 0; i < VENDORS.size(); ++i) {
    const Vendor& row = VENDORS[i];
    Entry own_or_env;
    if (auto own = given_.vendor_key(row.name)) {
      own_or_env = {std::move(own), std::string(row.key_param)};
    } else {
      const std::string variable(row.key_variable);
      if (auto value = env_text(env, variable)) own_or_env = {std::move(value), variable};
    }
    aux_keys_[i] = own_or_env;
    const bool generic = i == turn && given_.api_key && !given_.vendor_key(row.name);
    keys_[i] = generic ? Entry{given_.api_key, "apiKey"} : own_or_env;
  }
  tools_openai_ = keys_[0];
  // A ChatGPT sign-in wins over any OpenAI key for the turn's own calls.
  const bool signed_in = given_.openai_auth_mode == "oauth" && given_.openai_access_token;
  if (signed_in && vendor_ == OPENAI) keys_[0] = Entry{};
  if (given_.exa_api_key) {
    exa_ = {given_.exa_api_key, "exaApiKey"};
  } else if (auto value = env_text(env, "EXA_API_KEY")) {
    exa_ = {std::move(value), "EXA_API_KEY"};
  }
}

std::optional<std::string> Credentials::checked(const Entry& entry) {
  if (entry.value) check_header_safe(*entry.value, entry.source);
  return entry.value;
}

std::optional<std::string> Credentials::key(std::string_view vendor) const {
  return checked(keys_[vendor_row(vendor)]);
}

std::string Credentials::source(std::string_view vendor) const { return keys_[vendor_row(vendor)].source; }

std::optional<std::string> Credentials::openai_key_for_tools() const { return checked(tools_openai_); }

std::optional<std::string> Credentials::aux_key(std::string_view vendor) const {
  return checked(aux_keys_[vendor_row(vendor)]);
}

std::optional<OpenAiSignIn> Credentials::sign_in() const {
  if (given_.openai_auth_mode != "oauth" || !given_.openai_access_token) return std::nullopt;
  check_header_safe(*given_.openai_access_token, "openAiAccessToken");
  if (given_.openai_account_id) check_header_safe(*given_.openai_account_id, "openAiAccountId");
  return OpenAiSignIn{*given_.openai_access_token, given_.openai_account_id};
}

std::optional<std::string> Credentials::exa_key() const { return checked(exa_); }

std::vector<std::string> Credentials::secrets() const {
  std::vector<std::string> out = given_.secrets();
  for (const auto& row : VENDORS) {
    if (auto value = key(row.name)) out.push_back(*value);
  }
  if (exa_.value) out.push_back(*exa_.value);
  if (auto value = openai_key_for_tools()) out.push_back(*value);
  return out;
}

std::optional<std::string> main_key_for_tools(std::string_view vendor, const std::optional<std::string>& main,
                                              const std::optional<std::string>& anthropic_key,
                                              const std::optional<std::string>& openai_tool_key) {
  if (main) return main;
  if (vendor == ANTHROPIC) return anthropic_key;
  if (vendor == OPENAI) return openai_tool_key;
  return std::nullopt;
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

}  // namespace tolva::providers
