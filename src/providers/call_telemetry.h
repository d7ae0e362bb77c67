// The process-wide sink of call telemetry: one scalar-only record per model or CLI
// call attempt, which the backend forwards to the desktop application. Callers build
// a CallRecord; nothing here sees a prompt, an output or an error text.
// Threading: callable from any thread. The sink is read under a lock and called
// outside it, so a slow sink never blocks the installing of another.
#pragma once

#include <functional>
#include <string>

#include "providers/call_record.h"
#include "providers/provider.h"

namespace tolva::providers {

inline constexpr const char* CALL_TYPE_LLM_API = "llm_api";
inline constexpr const char* CALL_TYPE_CLI = "cli";
// The notification that carries each record to the application.
inline constexpr const char* TELEMETRY_CALL_METHOD = "telemetry/call";

// Receives each record as its wire form (CallRecord::to_json).
using TelemetryEmitter = std::function<void(const Json& record)>;
// What the record producers (the agent loop, the auxiliary client) hand records to.
using CallRecordSink = std::function<void(const CallRecord& record)>;

// Installs the sink; an empty function removes it.
void set_emitter(TelemetryEmitter emitter);

// Emits one record. Does nothing without a sink and never throws: a failing sink is
// ignored.
void record_call(const CallRecord& record);

// A one-shot model call of the turn (a title, a final rewrite) under `purpose`. A
// provider that owns its retries gets the purpose label and records its own
// attempts; any other is called once and one record goes to `sink` with the outcome,
// the classified error kind and the duration. The provider's failure is rethrown.
ProviderResponse create_response_recorded(Provider& provider, ResponseRequest request, const std::string& purpose,
                                          const CallRecordSink& sink = record_call);

}  // namespace tolva::providers
