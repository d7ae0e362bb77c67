// The Anthropic provider: the Messages API ({ANTHROPIC_BASE_URL}/v1/messages) with
// server-sent-event streaming. It converts the conversation (anthropic_messages.h),
// asks for adaptive thinking when reasoning is wanted and the model has it, reads the
// block-indexed stream (anthropic_stream.h), and re-sends a refused request once to
// the model's fallback. BedrockProvider (bedrock.h) is the same provider on Bedrock.
// Threading: fields are fixed at construction and each call keeps its state in
// locals, so one provider may serve several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"
#include "providers/env.h"
#include "providers/anthropic_stream.h"
#include "providers/provider.h"

namespace tolva::providers {

inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
inline constexpr int64_t DEFAULT_MAX_TOKENS = 8192;
inline constexpr int64_t MAX_MODE_MAX_TOKENS = 64000;
inline constexpr double ANTHROPIC_REQUEST_TIMEOUT_SECONDS = 120.0;
// The label of every error text, Bedrock's included.
inline constexpr std::string_view ANTHROPIC_LABEL = "Anthropic";

// True for the models that take {"type": "adaptive"} thinking, compared after removing
// a leading "anthropic.".
bool supports_adaptive_thinking(std::string_view model);
// 64000 for the efforts "max" and "xhigh", else 8192.
int64_t default_max_tokens_for(std::string_view model, const std::optional<std::string>& effort);
// The model that receives a request `model` refused, if it has one.
std::optional<std::string> refusal_fallback_model(std::string_view model);

// The JSON body of one call, keys in the order the API documents them: model,
// messages, max_tokens, stream, system, tools, output_config, thinking.
Json build_anthropic_request_body(const ResponseRequest& request, const std::string& model,
                                  const std::optional<std::string>& effort);

// "{ANTHROPIC_BASE_URL}/v1/messages", the variable read through `env`.
std::string anthropic_messages_url(const EnvLookup& env = process_env());

class AnthropicProvider : public Provider {
 public:
  // `api_key` and `effort` are trimmed; blank counts as absent. A missing key is not an
  // error until the first call. The base address is read through `env` here, once.
  explicit AnthropicProvider(std::optional<std::string> api_key = std::nullopt,
                             std::optional<std::string> effort = std::nullopt, const EnvLookup& env = process_env());

  std::string provider() const override { return endpoint_.provider; }
  std::optional<std::string> effort() const override { return effort_; }
  const std::string& messages_url() const { return endpoint_.url; }
  const std::string& api_key_label() const { return endpoint_.key_label; }

  // Throws ProviderConfigurationError "{api_key_label} is not configured" without a
  // key (or for a key that cannot travel in a header); else "Anthropic HTTP {code}:
  // {body}" with the key and the fixed patterns redacted, "Anthropic request failed:
  // {reason}" or "Anthropic stream error: {detail}". A 3xx answer is an HTTP error:
  // model calls never follow redirects. request.should_stop aborts the transfer
  // within about 50 ms.
  ProviderResponse create_response(const ResponseRequest& request) override;

 protected:
  // Where and how requests go; a derived provider supplies its own.
  struct Endpoint {
    std::string provider;
    std::string key_label;      // named in the "is not configured" error
    std::string url;            // the Messages endpoint
    std::string default_model;  // when the call names none
    bool bearer = false;        // send the key as a bearer token too
    std::optional<std::string> url_error;  // why no endpoint could be built
  };
  AnthropicProvider(Endpoint endpoint, std::optional<std::string> api_key, std::optional<std::string> effort);

 private:
  // One request and its streamed answer.
  AnthropicMessage stream_once(const Json& body, const ResponseRequest& request) const;

  Endpoint endpoint_;
  std::optional<std::string> api_key_;
  std::optional<std::string> effort_;
};

// Installs the factories that create_provider uses for the "anthropic" and "bedrock"
// vendors. Idempotent; the backend calls it at boot.
void register_anthropic_providers();

}  // namespace tolva::providers
