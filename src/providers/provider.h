// The one surface every model call goes through: a Provider turns Responses-style
// input items into a ProviderResponse. Records here are plain immutable values.
// Threading: a provider's state is fixed at construction, so create_response may run
// on several threads at once (a turn's provider also serves parallel tool sidecars).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"
#include "platform/named_error.h"

namespace tolva::providers {

// Missing or invalid local configuration (no key, no base address, no model, a key
// that cannot be sent). Raised before any network traffic; never retried.
class ProviderConfigurationError : public NamedError {
 public:
  static constexpr const char* KIND = "ProviderConfigurationError";
  explicit ProviderConfigurationError(const std::string& message) : NamedError(KIND, message) {}
};

// Returns `value` when it can travel in an HTTP header; a value holding a control
// character (a stray newline could inject headers) raises ProviderConfigurationError
// naming `name` (a variable or parameter name), never the value.
const std::string& check_header_safe(const std::string& value, std::string_view name);

// Input to the text-streaming convenience only.
struct ProviderMessage {
  std::string role;
  std::string content;
};

struct ProviderToolCall {
  std::string id;         // the call_id pairing the call with its output
  std::string name;
  std::string arguments;  // JSON text, never an object
  Json raw_item;          // the whole function_call item: type, name, arguments, call_id set
};

// Builds a call whose raw_item carries exactly these values (plus `extra` members of
// the vendor's item, e.g. its id), so the two views never disagree.
ProviderToolCall make_tool_call(std::string call_id, std::string name, std::string arguments,
                                const Json& extra = Json::object());

struct ProviderResponse {
  std::string content;                    // visible reply text, possibly empty
  std::vector<ProviderToolCall> tool_calls;  // in the order the model emitted them
  std::vector<Json> output_items;         // appended verbatim to the conversation
};

using TextSink = std::function<void(std::string_view fragment)>;

// Arguments of one create_response call; absent fields take the provider's defaults.
struct ResponseRequest {
  std::vector<Json> input_items;            // the whole conversation; not changed
  std::optional<std::string> model;         // required except for OpenAI and Anthropic
  std::optional<std::vector<Json>> tools;   // absent or empty: no tools offered
  TextSink emit_delta;                      // visible text fragments, in order
  TextSink emit_reasoning_delta;            // given: reasoning output is asked for too
  std::optional<std::string> instructions;  // the system prompt
  std::optional<int64_t> max_output_tokens;
  std::optional<double> timeout;            // seconds for the one HTTP request
  bool disable_reasoning = false;           // chat-completions vendors only
  // Only for providers that own their retries (handles_same_transport_retry()).
  std::optional<std::string> telemetry_purpose;
  std::optional<std::string> telemetry_retry_reason;
  // Polled during the transfer; true aborts it.
  std::function<bool()> should_stop;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // The vendor name ("openai", "local", ...; the CLI vendor for a CLI completion provider).
  virtual std::string provider() const = 0;

  // Throws ProviderConfigurationError before any traffic when configuration is
  // missing, else std::runtime_error with "{Label} HTTP {code}: {body}",
  // "{Label} request failed: {reason}" or "{Label} stream error: {detail}".
  virtual ProviderResponse create_response(const ResponseRequest& request) = 0;

  // The reasoning effort sent (OpenAI, xAI); nullopt when none.
  virtual std::optional<std::string> reasoning_effort() const { return std::nullopt; }
  // A copy sending `effort` instead, or nullptr for providers without a reasoning
  // effort; this object is left as it is.
  virtual std::shared_ptr<Provider> with_reasoning_effort(const std::optional<std::string>& effort) const;
  // The thinking effort of the Anthropic and Bedrock providers.
  virtual std::optional<std::string> effort() const { return std::nullopt; }
  // True when the provider repeats failed calls itself: callers then make one attempt
  // and pass the telemetry fields.
  virtual bool handles_same_transport_retry() const { return false; }
  // Seconds the auxiliary client should allow per call instead of its own time-outs.
  virtual std::optional<double> aux_request_timeout() const { return std::nullopt; }
};

using ProviderPtr = std::shared_ptr<Provider>;

// Sends each message as a {role, content} item with no tools and returns the reply text.
std::string stream_text(Provider& provider, const std::vector<ProviderMessage>& messages,
                        const std::optional<std::string>& model, const TextSink& emit_delta = {});

}  // namespace tolva::providers
