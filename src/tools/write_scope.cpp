#include "tools/write_scope.h"

#include "tools/tool_context.h"

namespace tolva::tools {

std::optional<std::string> scope_write_refusal(const std::string& path, const ToolContext& context) {
  if (!context.services.scope) return std::nullopt;
  return context.services.scope->write_refusal(path, context);
}

std::optional<AgoraWriteDecision> agora_write_decision(const std::string& path, const ToolContext& context) {
  if (!context.services.scope) return std::nullopt;
  return context.services.scope->agora_decision(path, context);
}

void agora_record_created(const std::string& path, const ToolContext& context) {
  if (context.services.scope) context.services.scope->record_created(path, context);
}

}  // namespace tolva::tools
