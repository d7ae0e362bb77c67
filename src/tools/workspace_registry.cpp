#include "tools/workspace_registry.h"

#include "tools/fs/filesystem_tools.h"
#include "tools/patch/patch_tool.h"
#include "tools/recall_tool.h"
#include "tools/skills/skill_tools.h"
#include "tools/terminal/terminal_tool.h"
#include "tools/web/web_tools.h"

namespace tolva::tools {

ToolRegistry create_workspace_registry() {
  ToolRegistry registry;
  // Families register in this order: file tools and run_shell, patch, terminal and
  // processes, web, browser, media, memory/planning/delegation/skills, integrations,
  // then dynamic (MCP and plugins). Each family adds its call here when it lands.
  register_filesystem_tools(registry);
  register_patch_tool(registry);
  terminal::register_terminal_tools(registry);
  web::register_web_tools(registry);
  register_recall_tool(registry);
  skills::register_skill_tools(registry);
  return registry;
}

Json workspace_tool_definitions() { return *create_workspace_registry().definitions(); }

Json workspace_tool_statuses(const ToolContext& context) { return create_workspace_registry().statuses(&context); }

}  // namespace tolva::tools
