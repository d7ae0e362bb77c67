// The chat turn: `chat/prompt` from the user's message to a persisted reply, a `final`
// event and the run's closing event. The pipeline loads the session, prepares the
// turn's workspace (a fresh sandbox in a managed session), checkpoints it, registers
// the turn for stops, resolves model, vendor and credentials, starts the title node,
// builds the turn's provider and auxiliary client, persists the user message, settles
// the turn's scope, runs the agent loop at depth 0 inside the scope's snapshot and
// sweep (pipeline/turn_guards.h) and closes the turn. Every exit after registration
// closes the turn exactly once (turn/turn_lifecycle.h).
// Threading: run_chat_prompt runs on the request's worker thread; two turns (even of
// one session) may run at once, so everything turn-local lives in the call and every
// shared service carries its own lock.
#pragma once

#include <cstdint>

#include "pipeline/chat_prompt_request.h"
#include "pipeline/turn_services.h"
#include "platform/json_text.h"

namespace tolva::pipeline {

inline constexpr const char* CALL_BUDGET_SETTING = "agent.request_call_budget";
inline constexpr int64_t DEFAULT_REQUEST_CALL_BUDGET = 2800;

// Runs one turn and returns {stopReason, message}. Failures are host::RpcError with
// the code the application expects; anything else becomes an internal error whose
// text never carries the turn's keys.
Json run_chat_prompt(const TurnServices& services, const ChatPromptRequest& request);

}  // namespace tolva::pipeline
