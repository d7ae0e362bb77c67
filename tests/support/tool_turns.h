// Whole turns in which the fake `local` vendor calls tools: each step is one model
// answer made of tool calls, the turn ends with a plain answer, and what each tool
// returned is read back from the request that carried it to the model.
// Threading: as LocalVendor and BackendProcess (the test thread).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "support/local_vendor.h"
#include "support/rpc_client.h"

namespace tolva::testing {

struct ToolCall {
  std::string id;
  std::string name;
  Json arguments;
};

// One model answer that makes these calls (in one assistant message).
ScriptedResponse tool_call_answer(const std::vector<ToolCall>& calls);

// Scripts the vendor with one answer per step and a closing "Done.", then runs one
// chat/prompt turn of the session and returns its result (throws on an error answer).
Json run_tool_turn(BackendProcess& backend, LocalVendor& vendor, const std::string& session_id,
                   const std::vector<std::vector<ToolCall>>& steps,
                   std::chrono::milliseconds timeout = std::chrono::seconds(120));
// The same with the chat/prompt params given (a message or turn id of the test's own).
Json run_tool_turn(BackendProcess& backend, LocalVendor& vendor, const Json& prompt_params,
                   const std::vector<std::vector<ToolCall>>& steps,
                   std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The output of the call with this id as the model received it, decoded when it is
// JSON (else the text as a JSON string); nullopt when no request carried it.
std::optional<Json> tool_output(LocalVendor& vendor, const std::string& call_id);

}  // namespace tolva::testing
