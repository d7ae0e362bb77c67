#include "providers/call_telemetry.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "providers/error_classification.h"

namespace tolva::providers {

namespace {

std::mutex& emitter_mutex() {
  static std::mutex mu;
  return mu;
}

// Shared so that a record in flight keeps its sink alive while another is installed.
std::shared_ptr<const TelemetryEmitter>& emitter_slot() {
  static std::shared_ptr<const TelemetryEmitter> slot;
  return slot;
}

}  // namespace

void set_emitter(TelemetryEmitter emitter) {
  std::shared_ptr<const TelemetryEmitter> next;
  if (emitter) next = std::make_shared<const TelemetryEmitter>(std::move(emitter));
  std::lock_guard lock(emitter_mutex());
  emitter_slot() = std::move(next);
}

void record_call(const CallRecord& record) {
  std::shared_ptr<const TelemetryEmitter> emitter;
  {
    std::lock_guard lock(emitter_mutex());
    emitter = emitter_slot();
  }
  if (!emitter) return;
  try {
    (*emitter)(record.to_json());
  } catch (...) {
    // Telemetry never affects the call it describes.
  }
}

ProviderResponse create_response_recorded(Provider& provider, ResponseRequest request, const std::string& purpose,
                                          const CallRecordSink& sink) {
  if (provider.handles_same_transport_retry()) {
    request.telemetry_purpose = purpose;
    return provider.create_response(request);
  }
  CallRecord record;
  record.call_type = CALL_TYPE_LLM_API;
  record.purpose = purpose;
  record.provider = provider.provider();
  record.model = request.model;
  const auto started = clock::steady_now();
  auto finish = [&](std::string outcome) {
    record.outcome = std::move(outcome);
    record.duration_ms = std::chrono::duration<double, std::milli>(clock::steady_now() - started).count();
    if (!sink) return;
    try {
      sink(record);
    } catch (...) {
      // Telemetry never affects the call it describes.
    }
  };
  try {
    ProviderResponse response = provider.create_response(request);
    finish("ok");
    return response;
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    record.error_kind = classify_provider_error(error).kind;
    finish("error");
    std::rethrow_exception(error);
  }
}

}  // namespace tolva::providers
