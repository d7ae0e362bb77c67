// tools/list, tools/status and the process handlers: calls made outside a turn, each
// through a fresh registry and a tool context of its own.
#include "agent/tool_sidecar.h"
#include "core/backend.h"
#include "host/jsonrpc.h"
#include "platform/text.h"
#include "providers/ambient.h"
#include "providers/turn_routing.h"
#include "tools/terminal/process_tool.h"
#include "tools/workspace_registry.h"

namespace tolva::core {

namespace {

// A set, non-empty variable of the backend's environment.
std::optional<std::string> env_value(const providers::EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

tools::ToolContext TolvaBackend::make_tool_context(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& api_key) {
  tools::RunAddress address;
  address.session_id = session_id.value_or("tool-status");
  tools::WorkspaceFacts workspace;
  if (session_id) {
    if (auto row = store_->get_session_row(*session_id)) workspace.path = row->workspace_path;
  }
  workspace.data_dir = data_dir_.string();
  workspace.execution_auth_mode = execution_auth_mode();

  // A key given with the request wins over the environment's; it serves as the main
  // key too, since these calls run for the default vendor.
  const providers::EnvLookup& env = turn_services_.env;
  tools::ToolKeys keys;
  if (api_key) {
    auto trimmed = text::strip(*api_key);
    if (!trimmed.empty()) keys.openai = trimmed;
  }
  if (!keys.openai) keys.openai = env_value(env, "OPENAI_API_KEY");
  keys.main = keys.openai;
  keys.anthropic = env_value(env, "ANTHROPIC_API_KEY");
  keys.exa = env_value(env, "EXA_API_KEY");

  tools::ToolServices services;
  services.store = store_;
  services.permission_requester = [this](const Json& payload) { return request_permission(payload); };
  services.main_requester = [this](const std::string& method, const Json& payload) {
    return request_main(method, payload);
  };
  services.permission_policy = permissions_;
  services.auxiliary = turn_services_.auxiliary;
  services.sidecar = agent::make_tool_sidecar(turn_services_.auxiliary);
  services.ambient_sign_in = [] { return providers::get_ambient_oauth().has_value(); };

  tools::RunInfo run;
  run.provider = DEFAULT_PROVIDER;
  run.model = default_model_;
  return tools::make_tool_context(std::move(address), std::move(run), std::move(services), std::move(workspace),
                                  std::move(keys), {}, tools::UploadsRootForm::Lexical);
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
