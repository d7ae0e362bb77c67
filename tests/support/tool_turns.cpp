#include "support/tool_turns.h"

namespace tolva::testing {

ScriptedResponse tool_call_answer(const std::vector<ToolCall>& calls) {
  std::vector<ChatToolDelta> deltas;
  int index = 0;
  for (const auto& c : calls) deltas.push_back({index++, c.id, c.name, json_text::wire(c.arguments)});
  return ChatStream().tool_calls(deltas).finish("tool_calls").done().response();
}

Json run_tool_turn(BackendProcess& backend, LocalVendor& vendor, const std::string& session_id,
                   const std::vector<std::vector<ToolCall>>& steps, std::chrono::milliseconds timeout) {
  return run_tool_turn(backend, vendor, local_prompt(session_id, "use the tools", vendor), steps, timeout);
}

Json run_tool_turn(BackendProcess& backend, LocalVendor& vendor, const Json& prompt_params,
                   const std::vector<std::vector<ToolCall>>& steps, std::chrono::milliseconds timeout) {
  std::vector<ScriptedResponse> answers;
  for (const auto& step : steps) answers.push_back(tool_call_answer(step));
  answers.push_back(ChatStream().content("Done.").finish("stop").done().response());
  vendor.answers(std::move(answers));
  return backend.call("chat/prompt", prompt_params, timeout);
}

std::optional<Json> tool_output(LocalVendor& vendor, const std::string& call_id) {
  for (const auto& body : vendor.turn_requests()) {
    for (const auto& m : json_text::get_array(body, "messages")) {
      if (json_text::get_string(m, "role") != "tool" || json_text::get_string(m, "tool_call_id") != call_id) continue;
      std::string content = json_text::get_string(m, "content");
      if (auto parsed = json_text::parse(content)) return *parsed;
      return Json(content);
    }
  }
  return std::nullopt;
}

}  // namespace tolva::testing
