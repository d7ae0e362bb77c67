// The OpenAI provider: the Responses API with server-sent-event streaming, over two
// credential routes that share one request builder and one stream parser. An API key
// goes to the OpenAI API ({OPENAI_BASE_URL}/responses); a ChatGPT sign-in token goes
// to the ChatGPT Codex backend ({TOLVA_CHATGPT_BASE_URL}/backend-api/codex/responses)
// as the Codex CLI would send it, statelessly (store false).
// Threading: a provider's fields are fixed at construction and each call keeps its
// state in locals, so one provider may serve several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json_text.h"
#include "providers/env.h"
#include "providers/codex_version.h"
#include "providers/openai_stream.h"
#include "providers/provider.h"

namespace tolva::providers {

inline constexpr double DEFAULT_REQUEST_TIMEOUT = 120.0;  // seconds
inline constexpr std::string_view DEFAULT_SIGN_IN_INSTRUCTIONS = "You are a helpful assistant.";
inline constexpr std::string_view NO_OPENAI_CREDENTIALS_ERROR =
    "No OpenAI credentials: no API key and no subscription token in turn context (OPENAI_API_KEY unset, "
    "ambient OAuth empty)";

// "gpt-6-astra" models reject the efforts "none" and "minimal": those become "low" for
// a model whose trimmed, lower-cased name begins so. Anything else is returned as given.
std::optional<std::string> normalize_openai_reasoning_effort(const std::optional<std::string>& model,
                                                             const std::optional<std::string>& effort);

// The JSON body of one call. `sign_in` selects the ChatGPT route's fields; `effort` is
// the provider's reasoning effort (normalised here).
Json build_openai_request_body(const ResponseRequest& request, bool sign_in,
                               const std::optional<std::string>& effort);
// The request headers: the bearer credential, and on the sign-in route the Codex
// client's user agent, originator, a fresh session_id and the account id when given.
http::Headers build_openai_headers(bool sign_in, const std::string& credential,
                                   const std::optional<std::string>& account_id);
// The sign-in route's host: not a vendor of its own, so not a row of the vendor table.
inline constexpr std::string_view CHATGPT_BASE_VARIABLE = "TOLVA_CHATGPT_BASE_URL";
inline constexpr std::string_view CHATGPT_BASE_DEFAULT = "https://chatgpt.com";

// "{OPENAI_BASE_URL}/responses" or "{TOLVA_CHATGPT_BASE_URL}/backend-api/codex/responses",
// the variables read through `env`.
std::string openai_responses_url(bool sign_in, const EnvLookup& env = process_env());

class OpenAIProvider : public Provider {
 public:
  // Credentials, first match wins: the access token (with its account id), the API key,
  // the ambient ChatGPT sign-in, OPENAI_API_KEY. Empty values count as absent. Having
  // none is not an error until the first call. Variables are read through `env`.
  explicit OpenAIProvider(std::optional<std::string> api_key = std::nullopt,
                          std::optional<std::string> reasoning_effort = std::nullopt,
                          std::optional<std::string> access_token = std::nullopt,
                          std::optional<std::string> account_id = std::nullopt, EnvLookup env = process_env());

  std::string provider() const override { return "openai"; }
  // "oauth" when a sign-in token is held, else "apikey".
  std::string auth_mode() const { return access_token_ ? "oauth" : "apikey"; }

  // Throws ProviderConfigurationError without credentials or with a credential that
  // cannot travel in a header; else the fixed "OpenAI ..." error texts, with the
  // credential and the fixed patterns redacted from any echoed body. A 3xx answer is
  // an HTTP error: model calls never follow redirects. request.should_stop aborts the
  // transfer within about 50 ms.
  ProviderResponse create_response(const ResponseRequest& request) override;

  std::optional<std::string> reasoning_effort() const override { return reasoning_effort_; }
  std::shared_ptr<Provider> with_reasoning_effort(const std::optional<std::string>& effort) const override;

 private:
  std::optional<std::string> access_token_;
  std::optional<std::string> account_id_;
  std::optional<std::string> api_key_;
  std::optional<std::string> reasoning_effort_;
  // Where the credential came from, named in configuration errors instead of its value.
  std::string credential_source_;
  EnvLookup env_;
};

// Installs the factory that create_provider uses for the "openai" vendor. Idempotent;
// the backend calls it at boot (loading this module also does).
void register_openai_provider();

}  // namespace tolva::providers
