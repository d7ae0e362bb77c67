#include "agent/model_call.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <utility>

#include "agent/replay.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/text.h"
#include "providers/abandonable_request.h"
#include "providers/catalogue.h"
#include "store/store.h"

namespace tolva::agent {

namespace {

std::string one_decimal(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.1f", seconds);
  return buffer;
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

providers::ProviderResponse create_response_interruptible(const providers::ProviderPtr& provider,
                                                          providers::ResponseRequest request,
                                                          const std::function<bool()>& interrupted,
                                                          std::chrono::milliseconds poll) {
  auto response =
      providers::create_response_abandonable(provider, std::move(request), interrupted, poll, "provider-call");
  if (!response) throw ProviderCallInterrupted();
  return std::move(*response);
}

ModelCaller::ModelCaller(ModelCallSite site) : site_(std::move(site)) {}

std::vector<std::string> ModelCaller::model_chain(const std::string& model) const {
  std::vector<std::string> chain{model};
  if (!site_.store) return chain;
  std::optional<Json> fallbacks;
  try {
    fallbacks = site_.store->find_setting("agent.fallback_models");
  } catch (const std::exception& e) {
    log::logger("agent")->warn("fallback models could not be read: {}", e.what());
  }
  if (!fallbacks || !fallbacks->is_array()) return chain;
  std::string vendor = site_.provider ? site_.provider->provider() : "";
  for (const Json& entry : *fallbacks) {
    if (!entry.is_string()) continue;
    std::string candidate = text::strip(entry.get<std::string>());
    if (candidate.empty() || candidate == model) continue;
    // Fallbacks never change vendor or transport.
    if (!vendor.empty() && providers::infer_provider_for_model(candidate) != vendor) continue;
    chain.push_back(candidate);
  }
  return chain;
}

void ModelCaller::record(const std::string& model, int64_t attempt, const std::optional<std::string>& retry_reason,
                         const std::string& outcome, const std::optional<std::string>& error_kind,
                         double duration_ms) const {
  if (!site_.telemetry) return;
  CallRecord record;
  record.purpose = site_.telemetry_purpose;
  record.provider = site_.provider->provider();
  record.model = model;
  record.attempt = attempt;
  record.retry_reason = retry_reason;
  record.outcome = outcome;
  record.error_kind = error_kind;
  record.duration_ms = duration_ms;
  try {
    site_.telemetry(record);
  } catch (...) {
    // A failing telemetry sink never affects the call.
  }
}

void ModelCaller::wait(double seconds) const {
  providers::interruptible_wait(seconds, site_.interrupt_check, site_.sleep);
}

ModelCallResult ModelCaller::call_resilient(std::vector<Json>& items, const std::string& model,
                                            const std::shared_ptr<const Json>& tools,
                                            const std::optional<std::string>& instructions,
                                            const providers::TextSink& emit_delta, Json& node, bool& streamed) {
  const bool owns_retries = site_.provider->handles_same_transport_retry();
  const providers::RetryPolicy policy = providers::agent_loop_retry_policy(site_.store.get(), owns_retries);
  const std::vector<std::string> chain = model_chain(model);
  RunReporter& reporter = *site_.reporter;

  // The worker's sinks own what they touch: copies of the callbacks and shared flags.
  auto streamed_flag = std::make_shared<std::atomic<bool>>(false);
  auto check = site_.interrupt_check;
  providers::TextSink delta = [check, emit_delta, streamed_flag](std::string_view fragment) {
    if (check && check()) return;
    *streamed_flag = true;
    if (emit_delta) emit_delta(fragment);
  };
  std::string node_id = json_text::get_string(node, "id");
  std::shared_ptr<RunReporter> reporter_ptr = site_.reporter;
  providers::TextSink reasoning = [check, reporter_ptr, node_id](std::string_view fragment) {
    if (check && check()) return;
    reporter_ptr->graph().emit_reasoning(reporter_ptr->session_id(), reporter_ptr->turn_id(), node_id, fragment);
  };

  std::vector<Json> tool_list;
  if (tools && tools->is_array()) tool_list.assign(tools->begin(), tools->end());

  std::exception_ptr last_error;
  std::optional<std::string> retry_reason;
  int64_t telemetry_attempt = 0;

  for (size_t m = 0; m < chain.size(); ++m) {
    const std::string& current = chain[m];
    int attempt = 0;
    int hard = 0;
    while (attempt < policy.max_attempts) {
      ++attempt;
      if (interrupted()) throw ProviderCallInterrupted();
      ++telemetry_attempt;

      providers::ResponseRequest request;
      request.input_items = items;
      request.model = current;
      if (!tool_list.empty()) request.tools = tool_list;
      request.emit_delta = delta;
      request.emit_reasoning_delta = reasoning;
      request.instructions = instructions;
      if (owns_retries) {
        request.telemetry_purpose = site_.telemetry_purpose;
        request.telemetry_retry_reason = retry_reason;
      }

      auto started = clock::steady_now();
      auto elapsed_ms = [&] {
        return std::chrono::duration<double, std::milli>(clock::steady_now() - started).count();
      };
      try {
        providers::ProviderResponse response =
            create_response_interruptible(site_.provider, std::move(request), site_.interrupt_check);
        if (*streamed_flag) streamed = true;
        if (!owns_retries) record(current, telemetry_attempt, retry_reason, "ok", std::nullopt, elapsed_ms());
        return {std::move(response), current};
      } catch (const ProviderCallInterrupted&) {
        if (*streamed_flag) streamed = true;
        if (!owns_retries) record(current, telemetry_attempt, retry_reason, "interrupted", std::nullopt, elapsed_ms());
        throw;
      } catch (...) {
        last_error = std::current_exception();
      }
      if (*streamed_flag) streamed = true;

      providers::ClassifiedError classified = providers::classify_provider_error(last_error);
      if (!owns_retries) record(current, telemetry_attempt, retry_reason, "error", classified.kind, elapsed_ms());
      retry_reason = classified.kind;

      if (interrupted()) throw ProviderCallInterrupted();
      if (site_.local && site_.shaper && site_.shaper->looks_like_context_overflow(classified.message)) {
        std::rethrow_exception(last_error);  // the outer layer owns overflows
      }
      if (classified.kind == "config") std::rethrow_exception(last_error);
      if (streamed && !site_.allow_partial_stream_retry) {
        if (!reporter.graph().can_reset_stream()) std::rethrow_exception(last_error);
        reporter.graph().emit_stream_reset(reporter.session_id());
        streamed = false;
        *streamed_flag = false;
      }
      std::vector<std::string> repairs = sanitize_input_items_for_retry(items, classified.message);
      if (!repairs.empty()) reporter.annotate(node, "sanitized payload before retry: " + text::join(repairs, "; "));

      const bool last_model = m + 1 >= chain.size();
      if (classified.action == providers::FALLBACK && !last_model) {
        reporter.annotate(node, current + " unavailable (" + classified.kind + "); trying fallback");
        break;
      }
      if (classified.action == providers::ABORT || classified.action == providers::FALLBACK) {
        if (hard >= policy.hard_error_retries) std::rethrow_exception(last_error);
        ++hard;
        --attempt;  // quick retries are not attempts
        double delay = policy.hard_delay_for(hard);
        reporter.annotate(node, "retry " + std::to_string(hard) + "/" + std::to_string(policy.hard_error_retries) +
                                    " after " + classified.kind + " (~" + one_decimal(delay) + "s)");
        wait(delay);
        continue;
      }
      if (attempt >= policy.max_attempts) {
        reporter.annotate(node, current + " failed after " + std::to_string(attempt) +
                                    " attempt(s): " + classified.kind);
        break;
      }
      double delay = policy.delay_for(attempt, classified.retry_after, site_.jitter);
      reporter.annotate(node, "retry " + std::to_string(attempt) + "/" + std::to_string(policy.max_attempts - 1) +
                                  " after " + classified.kind + " (~" + one_decimal(delay) + "s)");
      wait(delay);
    }
  }
  if (last_error) std::rethrow_exception(last_error);
  throw std::runtime_error("Provider call failed with no classified error");
}

ModelCallResult ModelCaller::call(std::vector<Json>& items, size_t& run_start, const std::string& model,
                                  const std::shared_ptr<const Json>& tools,
                                  const std::optional<std::string>& instructions,
                                  const providers::TextSink& emit_delta, Json& node) {
  bool streamed = false;
  if (!site_.local || !site_.shaper) {
    return call_resilient(items, model, tools, instructions, emit_delta, node, streamed);
  }
  std::string first_error;
  try {
    return call_resilient(items, model, tools, instructions, emit_delta, node, streamed);
  } catch (const ProviderCallInterrupted&) {
    throw;
  } catch (...) {
    first_error = error_text(std::current_exception());
    if (!site_.shaper->looks_like_context_overflow(first_error)) throw;
  }

  // The local server's real window is smaller than assumed: recover once.
  RunReporter& reporter = *site_.reporter;
  if (streamed) {
    if (!reporter.graph().can_reset_stream()) {
      throw std::runtime_error("Local model context window exceeded mid-stream. Provider error: " + first_error);
    }
    reporter.graph().emit_stream_reset(reporter.session_id());
  }
  LocalTruncation cut = site_.shaper->truncate_for_local(items, run_start, instructions.value_or(""));
  if (cut.dropped + cut.stubbed == 0) {
    throw std::runtime_error(
        "Local model context window exceeded and no further history could be truncated. Provider error: " +
        first_error);
  }
  reporter.annotate(node, "local context overflow; dropped " + std::to_string(cut.dropped) + " and stubbed " +
                              std::to_string(cut.stubbed) + " older item(s), retrying once");
  std::vector<std::string> repairs = sanitize_input_items_for_retry(items, first_error);
  if (!repairs.empty()) reporter.annotate(node, "sanitized payload before retry: " + text::join(repairs, "; "));
  streamed = false;
  try {
    return call_resilient(items, model, tools, instructions, emit_delta, node, streamed);
  } catch (const ProviderCallInterrupted&) {
    throw;
  } catch (...) {
    throw std::runtime_error(
        "Local model context window exceeded even after truncating older history. Provider error: " +
        error_text(std::current_exception()));
  }
}

}  // namespace tolva::agent
