// write_file: replaces a workspace file with the given text, after the Agora, sensitive
// path, scope, stale-write and permission checks. The stale check runs again once the
// path lock is held: the permission prompt may have lasted minutes, and another worker
// may have written the file meanwhile.
#include "platform/fs.h"
#include "platform/text.h"
#include "tools/fs/file_access.h"
#include "tools/fs/file_state.h"
#include "tools/fs/file_tools_detail.h"
#include "tools/fs/hardlink_guard.h"
#include "tools/fs/workspace_paths.h"
#include "tools/tool_registry.h"
#include "tools/write_scope.h"

namespace tolva::tools::fs_detail {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* STALE_HINT = "Call read_file on the target path, then retry the write with current contents.";

Json refusal(const std::string& error, const std::string& raw_path) { return Json{{"error", error}, {"path", raw_path}}; }

Json write_file(const Json& arguments, const ToolContext& context) {
  std::string raw_path = require_string(arguments, "path");
  std::string content = require_string(arguments, "content");
  std::string path = resolve_workspace_path(raw_path, context);

  std::optional<AgoraWriteDecision> agora = agora_write_decision(path, context);
  if (agora) {
    if (!agora->allowed || !agora->path) return refusal(agora->reason.value_or(""), raw_path);
    // The renamed target obeys the same write root as the requested one.
    path = resolve_workspace_path(*agora->path, context);
  }
  if (auto reason = blocked_sensitive_write_reason(path)) return refusal(*reason, raw_path);
  if (auto reason = scope_write_refusal(path, context)) return refusal(*reason, raw_path);
  if (auto reason = hardlink_write_refusal(path, context)) return refusal(*reason, raw_path);
  auto stale = [&]() -> std::optional<Json> {
    auto warning = stale_write_warning(path, context);
    if (!warning) return std::nullopt;
    Json out = refusal(*warning, raw_path);
    out["hint"] = STALE_HINT;
    return out;
  };
  if (auto refused = stale()) return *refused;

  std::string shown = display_path(path, context);
  if (auto denied = require_permission(
          context, "write_file", "Write " + shown,
          "Replace file contents with " + std::to_string(text::cp_len(content)) + " characters.",
          Json{{"path", shown}, {"bytes", static_cast<int64_t>(content.size())}})) {
    return *denied;
  }

  {
    auto locks = FileStateRegistry::global().lock_path(path);
    if (auto refused = stale()) return *refused;
    std::error_code ec;
    stdfs::create_directories(stdfs::path(path).parent_path(), ec);
    if (ec) throw stdfs::filesystem_error("cannot create the parent folder", path, ec);
    bool existed = stdfs::exists(path, ec);
    capture_edit_baseline(path, context);
    std::string error;
    // The path was resolved already; a link that appears at it since then is refused
    // rather than followed out of the workspace.
    if (!tolva::fs::write_file_nofollow(path, content, 0644, &error)) throw ToolError("OSError", error);
    record_file_write(context, path, "write_file", existed);
  }

  Json result = {{"path", shown}, {"absolutePath", path}, {"bytesWritten", static_cast<int64_t>(content.size())}};
  if (agora) {
    agora_record_created(path, context);
    std::string written = stdfs::path(path).filename().string();
    if (written != stdfs::path(raw_path).filename().string()) {
      result["note"] = "Agora run: saved as " + written + " (the " + agora->prefix + " prefix is required).";
    }
  }
  return result;
}

Json write_file_parameters() {
  return Json{{"type", "object"},
              {"properties",
               {{"path", typed("string", "Workspace-relative path to write.")},
                {"content", typed("string", "Complete file contents.")}}},
              {"required", Json::array({"path", "content"})}};
}

}  // namespace

void register_write_file(ToolRegistry& registry) {
  registry.register_tool({
      .name = "write_file",
      .description = "Write UTF-8 text to a workspace file, replacing the whole file. Creates parent directories.",
      .parameters = write_file_parameters(),
      .handler = write_file,
      .mutating = true,
      .category = "file",
  });
}

}  // namespace tolva::tools::fs_detail
