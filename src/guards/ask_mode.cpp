#include "guards/ask_mode.h"

#include <set>

#include "platform/text.h"
#include "providers/auxiliary.h"
#include "tools/scratch_note.h"
#include "tools/workspace_registry.h"

namespace tolva::guards {

ExecutionScope ask_scope() {
  return ExecutionScope({ScopeRule{"**", "any", std::string(ASK_SCOPE_SOURCE)}});
}

std::string wrap_ask_message(std::string_view message) {
  return "[" + std::string(ASK_MODE_PROMPT) + "]\n\n" + std::string(message);
}

std::optional<bool> parse_ask_router_reply(std::string_view reply) {
  std::string answer = text::strip(reply);
  if (answer == "Yes") return true;
  if (answer == "No") return false;
  return std::nullopt;
}

bool ask_router_requires_edit(const providers::AuxiliaryClient& auxiliary, std::string_view message,
                              const std::optional<std::string>& api_key, std::function<bool()> interrupt_check) {
  providers::AuxCall call;
  call.task = std::string(ASK_ROUTER_TASK);
  call.user = std::string(ASK_ROUTER_PROMPT) + text::cp_cut(message, ASK_ROUTER_MESSAGE_CHARS);
  call.api_key = api_key;
  call.max_tokens = ASK_ROUTER_MAX_TOKENS;
  call.interrupt_check = std::move(interrupt_check);
  call.disable_reasoning = true;
  return auxiliary.call<bool>(call, [](const std::string& reply) { return parse_ask_router_reply(reply); });
}

tools::ToolRegistry create_ask_registry() {
  tools::ToolRegistry registry =
      tools::create_workspace_registry().subset(std::set<std::string>(ASK_ALLOWED_TOOLS.begin(), ASK_ALLOWED_TOOLS.end()));
  tools::register_scratch_note(registry);
  return registry;
}

}  // namespace tolva::guards
