// The model call of one agent step, in three layers:
//  - context safety (outer): a local server gets one recovery from a context-window
//    overflow by truncating older items;
//  - resilience: retries, quick retries and the fallback-model chain of the agent
//    loop's policy, each annotated live on the model node, with one telemetry record
//    per attempt;
//  - interruptibility (inner): the HTTP request runs on a "provider-call" worker that
//    the caller polls every PROVIDER_INTERRUPT_POLL; on a stop the caller abandons it
//    at once. The worker owns its inputs (request copy, provider, callbacks) through a
//    shared block, never calls back once abandoned, and its transfer is aborted
//    through the request's should_stop.
// Threading: a ModelCaller belongs to one run and is used from the run's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/run_hooks.h"
#include "agent/run_reporter.h"
#include "platform/json_text.h"
#include "providers/call_record.h"
#include "providers/call_telemetry.h"
#include "providers/error_classification.h"
#include "providers/provider.h"

namespace tolva::store {
class Store;
}

namespace tolva::agent {

inline constexpr std::chrono::milliseconds PROVIDER_INTERRUPT_POLL{100};

// The user stopped the run while a model call was pending or backing off.
class ProviderCallInterrupted : public std::runtime_error {
 public:
  static constexpr const char* KIND = "ProviderCallInterrupted";
  ProviderCallInterrupted() : std::runtime_error("Provider call interrupted by user") {}
};

// One scalar-only record per model-call attempt (no prompt, output or error text).
using CallRecord = providers::CallRecord;
using TelemetrySink = providers::CallRecordSink;

// Runs one provider request on a detached "provider-call" worker and waits for it in
// slices of `poll`. Returns the response or rethrows the provider's error; throws
// ProviderCallInterrupted as soon as `interrupted` reports a stop (the worker is then
// abandoned). The request's sinks are called from the worker only until then.
providers::ProviderResponse create_response_interruptible(const providers::ProviderPtr& provider,
                                                          providers::ResponseRequest request,
                                                          const std::function<bool()>& interrupted,
                                                          std::chrono::milliseconds poll = PROVIDER_INTERRUPT_POLL);

// What the model-call layers need from their run.
struct ModelCallSite {
  providers::ProviderPtr provider;
  std::shared_ptr<store::Store> store;  // settings: retries, delays, fallback models
  std::shared_ptr<RunReporter> reporter;
  std::string telemetry_purpose = "main_turn";
  TelemetrySink telemetry;
  std::function<bool()> interrupt_check;
  bool allow_partial_stream_retry = false;
  bool local = false;  // the provider is the local server
  std::shared_ptr<RunContextShaper> shaper;  // overflow detection and truncation
  providers::SleepFunction sleep;             // default: the process clock
  providers::JitterSource jitter;             // default: a per-thread generator
};

struct ModelCallResult {
  providers::ProviderResponse response;
  std::string model;  // the model that answered (a fallback stays in use)
};

class ModelCaller {
 public:
  explicit ModelCaller(ModelCallSite site);

  // The outer layer. `items` may be repaired or truncated in place before a retry
  // (`run_start`, the run region's first index, follows a truncation); `node` is the
  // model node that carries annotations and owns the reasoning stream.
  // Throws ProviderCallInterrupted on a stop, else the last provider error.
  ModelCallResult call(std::vector<Json>& items, size_t& run_start, const std::string& model,
                       const std::shared_ptr<const Json>& tools,
                       const std::optional<std::string>& instructions, const providers::TextSink& emit_delta,
                       Json& node);

  // The resilient layer alone (retries and fallbacks); sets `streamed` when visible
  // text reached `emit_delta`.
  ModelCallResult call_resilient(std::vector<Json>& items, const std::string& model,
                                 const std::shared_ptr<const Json>& tools,
                                 const std::optional<std::string>& instructions,
                                 const providers::TextSink& emit_delta, Json& node, bool& streamed);

  // The requested model, then each configured fallback of the same vendor.
  std::vector<std::string> model_chain(const std::string& model) const;

 private:
  bool interrupted() const { return site_.interrupt_check && site_.interrupt_check(); }
  void record(const std::string& model, int64_t attempt, const std::optional<std::string>& retry_reason,
              const std::string& outcome, const std::optional<std::string>& error_kind, double duration_ms) const;
  void wait(double seconds) const;

  ModelCallSite site_;
};

}  // namespace tolva::agent
