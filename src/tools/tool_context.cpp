#include "tools/tool_context.h"

#include <filesystem>

#include "platform/fs.h"
#include "tools/permission_policy.h"

namespace tolva::tools {

namespace {

Json error_object(std::string message) { return Json{{"error", std::move(message)}}; }

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string uploads_root_of(const std::string& data_dir, UploadsRootForm form) {
  const std::string uploads = data_dir + "/uploads";
  if (form == UploadsRootForm::Resolved) return fs::resolve(uploads).value_or(uploads);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(std::filesystem::path(data_dir) / "uploads", ec);
  return (ec ? std::filesystem::path(data_dir) / "uploads" : absolute).lexically_normal().string();
}

}  // namespace

ToolContext make_tool_context(RunAddress address, RunInfo run, ToolServices services, WorkspaceFacts workspace,
                              ToolKeys keys, RunModes modes, UploadsRootForm uploads) {
  ToolContext context;
  if (workspace.data_dir) workspace.uploads_root = uploads_root_of(*workspace.data_dir, uploads);
  modes.eval_identical_read_limit = std::max<int64_t>(1, modes.eval_identical_read_limit);
  context.address = std::move(address);
  context.run = std::move(run);
  context.modes = modes;
  context.keys = std::move(keys);
  context.services = std::move(services);
  context.workspace = std::move(workspace);
  return context;
}

std::optional<Json> require_permission(const ToolContext& context, const std::string& tool_name,
                                       const std::string& summary, const std::string& detail,
                                       const Json& arguments) {
  if (context.autonomous()) return std::nullopt;
  const std::string& session_id = context.address.session_id;
  const auto& policy = context.services.permission_policy;
  if (policy) {
    std::string decision = policy->decide(session_id, tool_name);
    if (decision == "allow") return std::nullopt;
    if (decision == "deny") return error_object("Permission denied for " + tool_name + " by saved policy");
  }
  const PermissionRequester& requester = context.services.permission_requester;
  if (!requester) {
    return error_object("Permission denied: no approval handler is available for " + tool_name);
  }

  std::optional<std::string> turn =
      context.address.display_turn_id ? context.address.display_turn_id : context.address.turn();
  Json payload = {
      {"sessionId", session_id},
      {"turnId", turn ? Json(*turn) : Json(nullptr)},
      {"toolName", tool_name},
      {"summary", summary},
      {"detail", detail},
      {"arguments", arguments},
  };
  // The worker owns copies of the requester and payload: an abandoned wait must not
  // leave it pointing into this frame.
  Json answer =
      run_abandonable([requester, payload]() { return requester(payload); }, context.services.interrupt_check);

  const Json* approved_value = json_text::find(answer, "approved");
  bool approved = approved_value && approved_value->is_boolean() && approved_value->get<bool>();
  std::string scope = json_text::get_string(answer, "scope");
  if (policy) {
    if (approved && (scope == "always" || scope == "session")) {
      policy->remember(session_id, tool_name, scope);
    } else if (!approved && scope == "always") {
      policy->remember(session_id, tool_name, "always_deny");
    }
  }
  if (approved) return std::nullopt;
  return error_object("Permission denied for " + tool_name);
}

bool openai_usable(const ToolContext& context) {
  if (has_text(context.keys.openai) || has_text(context.keys.chatgpt_access_token)) return true;
  return context.services.ambient_sign_in && context.services.ambient_sign_in();
}

}  // namespace tolva::tools
