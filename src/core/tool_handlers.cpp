// tools/list, tools/status and the process handlers: calls made outside a turn, each
// through a fresh registry and a tool context of its own.
#include <cstdlib>

#include "core/backend.h"
#include "host/jsonrpc.h"
#include "platform/env.h"
#include "platform/text.h"
#include "tools/terminal/process_tool.h"
#include "tools/workspace_registry.h"

namespace tolva::core {

namespace {

std::optional<std::string> env_value(const char* name) {
  std::optional<std::string> v = env::get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

tools::ToolContext TolvaBackend::make_tool_context(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& api_key) {
  tools::ToolContext ctx;
  ctx.session_id = session_id.value_or("tool-status");
  if (session_id) {
    if (auto row = store_->get_session_row(*session_id)) ctx.workspace_path = row->workspace_path;
  }
  std::error_code ec;
  auto uploads = std::filesystem::absolute(data_dir_ / "uploads", ec);
  ctx.uploads_root = (ec ? data_dir_ / "uploads" : uploads).lexically_normal().string();
  ctx.execution_auth_mode = execution_auth_mode();
  ctx.data_dir = data_dir_.string();
  std::optional<std::string> key;
  if (api_key) {
    auto trimmed = text::strip(*api_key);
    if (!trimmed.empty()) key = trimmed;
  }
  if (!key) key = env_value("OPENAI_API_KEY");
  ctx.api_key = key;
  ctx.main_api_key = key;
  ctx.openai_api_key = key;
  ctx.anthropic_api_key = env_value("ANTHROPIC_API_KEY");
  ctx.exa_api_key = env_value("EXA_API_KEY");
  ctx.permission_requester = [this](const Json& payload) { return request_permission(payload); };
  ctx.main_requester = [this](const std::string& method, const Json& payload) { return request_main(method, payload); };
  ctx.store = store_;
  ctx.permission_policy = permissions_;
  ctx.auxiliary = turn_services_.auxiliary;
  ctx.provider = DEFAULT_PROVIDER;
  ctx.model = default_model_;
  return ctx;
}

void TolvaBackend::register_tool_handlers() {
  register_method("tools/list", [](const Json&) { return Json{{"tools", tools::workspace_tool_definitions()}}; });
  register_method("tools/status", [this](const Json& params) {
    auto ctx = make_tool_context(text::optional_string(json_text::find(params, "sessionId")),
                                 text::optional_string(json_text::find(params, "apiKey")));
    return Json{{"tools", tools::workspace_tool_statuses(ctx)}};
  });
  auto factory = [this](const std::optional<std::string>& session_id) {
    return make_tool_context(session_id, std::nullopt);
  };
  register_method("process/list", [factory](const Json& p) { return tools::terminal::handle_process_list(p, factory); });
  register_method("process/stop", [factory](const Json& p) { return tools::terminal::handle_process_stop(p, factory); });
  register_method("process/restart",
                  [factory](const Json& p) { return tools::terminal::handle_process_restart(p, factory); });
}

}  // namespace tolva::core
