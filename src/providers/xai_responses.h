// The xAI provider: the API-key route for Grok models, on xAI's Responses API
// ({XAI_BASE_URL}/responses) with server-sent-event streaming. Requests are stateless
// (store false): the conversation travels whole, and xAI's encrypted reasoning items
// come back in the output and are sent again with the next step. Only an explicitly
// given key is used, never one from the environment, so a turn meant for the linked
// grok CLI can never be billed to an API key by accident. Unlike the other providers
// the stream is read strictly: a malformed event fails the call.
// Threading: fields are fixed at construction and each call keeps its state in
// locals, so one provider may serve several threads at once.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"
#include "providers/env.h"
#include "providers/provider.h"

namespace tolva::providers {

inline constexpr double XAI_REQUEST_TIMEOUT_SECONDS = 3600.0;
// The models to which a reasoning effort is sent.
inline constexpr std::array<std::string_view, 2> XAI_REASONING_EFFORT_MODELS = {"grok-4.7", "grok-4.5"};
inline constexpr std::string_view XAI_LABEL = "xAI";
inline constexpr std::string_view XAI_NO_KEY_ERROR =
    "xAI API key was not provided (API path requires an explicit key; CLI-linked Grok turns must use the CLI "
    "channel, not this provider)";

// The JSON body of one call: model, input (as given), stream, store false, include
// encrypted reasoning; instructions, tools with parallel calls, max_output_tokens (any
// given value, 0 included) when given; reasoning {effort} only for the effort models.
Json build_xai_request_body(const ResponseRequest& request, const std::string& model,
                            const std::optional<std::string>& effort);
// "{XAI_BASE_URL}/responses", the variable read through `env`.
std::string xai_responses_url(const EnvLookup& env = process_env());

// Reads one xAI event stream. Text and reasoning fragments go to the callbacks as they
// arrive; the result is assembled when the stream ends.
class XaiStreamParser {
 public:
  // Either callback may be empty.
  XaiStreamParser(TextSink emit_delta, TextSink emit_reasoning_delta);

  // One line of the body; false once "[DONE]" ended the stream. Throws "xAI returned
  // malformed streaming data" for data that is not a JSON object, else as feed_event.
  bool feed_line(std::string_view line);
  // One parsed event. Throws "xAI returned a streaming event without a type", and
  // "xAI stream error: {detail}" for error, failed and incomplete events.
  void feed_event(const Json& event);

  // The call's result. Throws "xAI response {status}: {detail}" when the completed
  // response failed or is incomplete, and "xAI returned no content or tool calls" when
  // neither came (an answer that is only reasoning included).
  ProviderResponse finish() const;

 private:
  TextSink emit_delta_;
  TextSink emit_reasoning_delta_;
  std::string streamed_text_;
  std::map<std::string, std::string> argument_deltas_;  // by item id
  std::vector<Json> done_items_;
  std::optional<Json> completed_;
};

class XaiProvider : public Provider {
 public:
  // `api_key` and `reasoning_effort` are trimmed; blank counts as absent. The base
  // address is read through `env` at each call.
  explicit XaiProvider(std::optional<std::string> api_key = std::nullopt,
                       std::optional<std::string> reasoning_effort = std::nullopt, EnvLookup env = process_env());

  std::string provider() const override { return "xai"; }

  // Throws ProviderConfigurationError XAI_NO_KEY_ERROR without a key (before any
  // request), "xAI model is required" without a model, or for a key that cannot travel
  // in a header; else the "xAI ..." texts of XaiStreamParser and "xAI HTTP {code}:
  // {detail}" / "xAI request failed: {detail}". Every text has the key replaced by
  // "[redacted]". A 3xx answer is an HTTP error; request.should_stop aborts the
  // transfer within about 50 ms.
  ProviderResponse create_response(const ResponseRequest& request) override;

  std::optional<std::string> reasoning_effort() const override { return reasoning_effort_; }
  std::shared_ptr<Provider> with_reasoning_effort(const std::optional<std::string>& effort) const override;

 private:
  std::optional<std::string> api_key_;
  std::optional<std::string> reasoning_effort_;
  EnvLookup env_;
};

// Installs the factory that create_provider uses for the "xai" vendor. Idempotent;
// the backend calls it at boot.
void register_xai_provider();

}  // namespace tolva::providers
