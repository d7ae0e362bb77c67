// The provider for OpenAI-compatible Chat Completions servers ({api root}/chat/
// completions): a local model server the user points the backend at, and the hosted
// OpenAI-compatible vendors of the vendor table (DeepSeek, ...). It sends the conversation as chat messages
// and reads either a streamed or a plain JSON answer (see chat_request.h and
// chat_stream.h). Threading: fields are fixed at construction and each call keeps its
// state in locals, so one provider may serve several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "providers/env.h"
#include "providers/provider.h"

namespace tolva::providers {

inline constexpr double LOCAL_REQUEST_TIMEOUT_SECONDS = 120.0;
// The label of every error text of these vendors, hosted ones included.
inline constexpr std::string_view LOCAL_PROVIDER_LABEL = "Local provider";

class LocalProvider : public Provider {
 public:
  // `base_url` is normalised into the API root (ProviderConfigurationError when it is
  // empty or not an http(s) URL); the hosted vendors pass `append_v1` false. The key is
  // `api_key`, else the variable `api_key_env` when named (read through `env`); an empty
  // value counts as none. `required_api_key_label` makes a missing key an error at the
  // first call.
  explicit LocalProvider(std::string_view base_url, std::optional<std::string> api_key = std::nullopt,
                         bool append_v1 = true, std::string provider_name = "local",
                         std::optional<std::string> api_key_env = std::nullopt,
                         std::optional<std::string> required_api_key_label = std::nullopt,
                         const EnvLookup& env = process_env());

  std::string provider() const override { return provider_; }
  const std::string& api_root() const { return api_root_; }
  const std::string& base_url() const { return api_root_; }
  const std::string& chat_completions_url() const { return chat_completions_url_; }
  const std::optional<std::string>& required_api_key_label() const { return required_api_key_label_; }
  bool has_api_key() const { return api_key_.has_value(); }

  // Throws ProviderConfigurationError "{label} is not configured" (a required key is
  // missing), "Local provider model is required", or for a key that cannot travel in a
  // header; else the "Local provider ..." texts: "HTTP {code}: {body}" with the key and
  // the fixed patterns redacted, "request failed: {reason}", "stream error: {detail}",
  // and the malformed- and empty-answer texts. request.should_stop aborts the transfer
  // within about 50 ms. Redirects are never followed.
  ProviderResponse create_response(const ResponseRequest& request) override;

 private:
  std::string provider_;
  std::optional<std::string> api_key_;
  std::optional<std::string> required_api_key_label_;
  std::string api_root_;
  std::string chat_completions_url_;
};

// Installs the factory that create_provider uses for every vendor on Chat Completions
// (local and the hosted OpenAI-compatible ones). Idempotent; the backend calls it at
// boot.
void register_chat_completions_provider();

}  // namespace tolva::providers
