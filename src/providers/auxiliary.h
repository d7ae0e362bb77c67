// The auxiliary model client: the one funnel for the short text-in, text-out model
// calls around a turn (compaction, routing, scope extraction, curation, web sidecars).
// Each call names a task; main-model tasks run on the turn's own provider and model,
// the others on the turn's auxiliary channel (a cheaper model, a lower effort or a
// second provider). The client resolves the model per task, bounds each request,
// retries with its own policy, re-asks when a reply does not parse, stays
// interruptible, reports each attempt to a telemetry sink (the process-wide one
// unless told otherwise) and lets an observer draw each call.
// Threading: a client never changes after construction (views are new objects), so one
// instance may serve the turn's thread, tool threads and background workers at once;
// each call's state is local. Create instances with std::make_shared.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/json_text.h"
#include "providers/call_record.h"
#include "providers/call_telemetry.h"
#include "providers/catalogue.h"
#include "providers/error_classification.h"
#include "providers/provider.h"
#include "providers/turn_routing.h"

namespace tolva::store {
class Store;
}

namespace tolva::providers {

inline constexpr double AUX_INTERRUPT_POLL_SECONDS = 0.1;
inline constexpr double AUX_REQUEST_TIMEOUT = 45.0;
inline constexpr double AUX_COMPRESSION_TIMEOUT = 300.0;
inline constexpr int AUX_PARSE_ATTEMPTS = 3;
// One attempt and no quick retries.
inline constexpr RetryPolicy SINGLE_ATTEMPT_POLICY{1, 1.0, 2.0, 0.0, 0.0, 0.0, 0, 0.0};

// Tasks that always run on the turn's provider and model at the turn's effort.
inline constexpr std::array<std::string_view, 5> MAIN_MODEL_TASKS = {
    "compression", "pre_execution_router", "pre_execution_refiner", "pre_execution_criteria",
    "pre_execution_chapter_plan"};

struct AuxTaskTitle {
  std::string_view task;
  std::string_view title;
};
inline constexpr std::array<AuxTaskTitle, 5> AUX_TASK_TITLES = {{{"output_curation", "curate outputs"},
                                                                 {"scope_guard_extraction", "extract scope"},
                                                                 {"ask_mode_router", "route ask"},
                                                                 {"web_search", "web_search"},
                                                                 {"web_extract", "web_extract"}}};

// Settings read: the object `auxiliary` ({model, apiKey, tasks: {task: {model}}}) and
// the flat keys that fill in its model and key.
inline constexpr std::string_view AUXILIARY_SETTING = "auxiliary";
inline constexpr std::string_view AUXILIARY_MODEL_SETTING = "auxiliary.model";
inline constexpr std::string_view AUXILIARY_API_KEY_SETTING = "auxiliary.apiKey";

bool is_main_model_task(std::string_view task);
// The node title of a task: its fixed title, else its name with underscores as spaces.
std::string aux_task_title(std::string_view task);

// The user's stop ended the wait for an auxiliary reply. Callers treat it as a stop,
// not as a failure.
class AuxiliaryInterrupted : public std::runtime_error {
 public:
  static constexpr const char* KIND = "AuxiliaryInterrupted";
  AuxiliaryInterrupted() : std::runtime_error("auxiliary call interrupted by user") {}
};

// No reply parsed within AUX_PARSE_ATTEMPTS requests.
class AuxiliaryParseError : public std::runtime_error {
 public:
  static constexpr const char* KIND = "AuxiliaryParseError";
  AuxiliaryParseError(std::string_view task, int attempts)
      : std::runtime_error("auxiliary '" + std::string(task) + "' reply was not parseable (" +
                           std::to_string(attempts) + " attempts)") {}
};

// Ends an observed call: (error text or absent, reply text or absent).
using AuxCallFinish =
    std::function<void(const std::optional<std::string>& error, const std::optional<std::string>& output)>;
// Starts observing a call: (task title, model, role, request text) -> its finish function.
using AuxCallObserver = std::function<AuxCallFinish(const std::string& title, const std::string& model,
                                                    const std::string& role, const std::string& request)>;
// Receives one record per attempt (not for providers that own their retries).
using AuxTelemetrySink = CallRecordSink;
// Builds the provider of a client with no turn provider bound, from the resolved key
// (absent: the ambient ChatGPT sign-in).
using AuxProviderFactory = std::function<ProviderPtr(const std::optional<std::string>& api_key)>;

struct AuxiliaryOptions {
  std::shared_ptr<store::Store> store;  // null: empty configuration
  std::string default_model = std::string(DEFAULT_MODEL);
  AuxProviderFactory provider_factory;  // empty: the OpenAI provider
  RetryPolicy retry_policy = AUX_RETRY_POLICY;
  ProviderPtr turn_provider;
  AuxCallObserver observer;
  ProviderPtr aux_provider;
  std::optional<std::string> aux_model;
  AuxTelemetrySink telemetry = record_call;  // default: the process-wide call telemetry
  EnvLookup env = process_env();  // OPENAI_API_KEY
  SleepFunction sleep;            // backoff waits; default: the process clock
  JitterSource jitter;            // default: a per-thread generator
};

// One call's arguments.
struct AuxCall {
  std::string task{};
  std::string user{};
  std::optional<std::string> system{};
  std::optional<std::string> api_key{};
  std::optional<int64_t> max_tokens{};
  std::function<bool()> interrupt_check{};  // given: the request is abandoned on a stop
  bool disable_reasoning = false;           // passed on to DeepSeek only
  std::optional<RetryPolicy> retry_policy{};
};

class AuxiliaryClient : public std::enable_shared_from_this<AuxiliaryClient> {
 public:
  explicit AuxiliaryClient(AuxiliaryOptions options = {});

  // A view bound to the turn's provider and model with the given aux channel; this
  // client itself when `provider` is null or `model` empty.
  std::shared_ptr<AuxiliaryClient> for_turn(ProviderPtr provider, const std::string& model,
                                            ProviderPtr aux_provider = nullptr,
                                            std::optional<std::string> aux_model = std::nullopt) const;
  // for_turn keeping this client's aux channel (a delegate's own provider).
  std::shared_ptr<AuxiliaryClient> with_turn(ProviderPtr provider, const std::string& model) const;
  // A copy reporting each call to `observer` (replacing any earlier observer).
  std::shared_ptr<AuxiliaryClient> observed(AuxCallObserver observer) const;
  // A child run's client: the parent's with_turn; without a parent, a fresh client on
  // `store` bound with for_turn; without either, null.
  static std::shared_ptr<AuxiliaryClient> child_auxiliary(const std::shared_ptr<AuxiliaryClient>& parent,
                                                          const std::shared_ptr<store::Store>& store,
                                                          ProviderPtr provider, const std::string& model);

  // The model a task runs on.
  std::string resolve_model(const std::optional<std::string>& task = std::nullopt) const;
  // "main" or "aux".
  std::string model_role(std::string_view task) const;
  // The configured model when it belongs to `vendor`, else the vendor's default aux model.
  std::optional<std::string> default_aux_model(std::string_view vendor) const;
  // The given key, else the configured key, else OPENAI_API_KEY.
  std::optional<std::string> resolve_api_key(const std::optional<std::string>& api_key = std::nullopt) const;
  // True with a turn provider bound, else when a key resolves or the ambient sign-in is set.
  bool available(const std::optional<std::string>& api_key = std::nullopt) const;

  // The reply text, trimmed. Throws AuxiliaryInterrupted on a stop,
  // ProviderConfigurationError without credentials, else the provider's last error.
  std::string call(const AuxCall& request) const;
  // Re-asks up to AUX_PARSE_ATTEMPTS times until `parse` returns a value; a parse that
  // throws counts as a failure too. Throws the last parse error or AuxiliaryParseError.
  template <class T>
  T call(const AuxCall& request, const std::function<std::optional<T>(const std::string& reply)>& parse) const;

  const ProviderPtr& turn_provider() const { return options_.turn_provider; }
  const ProviderPtr& aux_provider() const { return options_.aux_provider; }
  const std::optional<std::string>& aux_model() const { return options_.aux_model; }
  const std::string& default_model() const { return options_.default_model; }
  const std::shared_ptr<store::Store>& store() const { return options_.store; }
  const AuxiliaryOptions& options() const { return options_; }

 private:
  using ReplyParser = std::function<bool(const std::string& reply)>;
  using ObservedOutput = std::function<std::optional<std::string>(const std::string& reply)>;
  std::string call_parsing(const AuxCall& request, const ReplyParser& parse, const ObservedOutput& output) const;
  std::string call_unobserved(const AuxCall& request, const ReplyParser& parse) const;
  std::string call_text(const AuxCall& request, const std::optional<std::string>& retry_reason) const;

  // The aux channel's transport: the aux provider, else the turn provider.
  const ProviderPtr& aux_transport() const;
  // The vendor of the aux transport; absent without one or when it owns its retries.
  std::optional<std::string> aux_api_vendor() const;
  // The provider a task runs on: a lowered-effort copy for vendors whose aux tier is an effort.
  ProviderPtr provider_for_task(std::string_view task, const ProviderPtr& provider) const;
  Json configuration() const;

  AuxiliaryOptions options_;
};

// The turn's client from the backend's base client: an aux provider is built when the
// route names both a vendor and a model (the effort and the turn's aux key or sign-in
// apply to it), then the base client is bound to the turn's provider and model with
// that channel.
std::shared_ptr<AuxiliaryClient> build_turn_auxiliary(const std::shared_ptr<AuxiliaryClient>& base,
                                                      const Credentials& credentials, ProviderPtr provider,
                                                      const std::string& model, const AuxRoute& route,
                                                      const std::optional<std::string>& effort,
                                                      const RoutingContext& ctx);

template <class T>
T AuxiliaryClient::call(const AuxCall& request,
                        const std::function<std::optional<T>(const std::string& reply)>& parse) const {
  std::optional<T> value;
  call_parsing(
      request,
      [&](const std::string& reply) {
        value = parse(reply);
        return value.has_value();
      },
      [&](const std::string&) -> std::optional<std::string> {
        if constexpr (std::is_same_v<T, std::string>) {
          return *value;
        } else {
          return std::nullopt;
        }
      });
  return std::move(*value);
}

}  // namespace tolva::providers
