#include "tools/fs/file_access.h"

#include <sys/stat.h>

#include "platform/fs.h"
#include "platform/text.h"
#include "store/store.h"
#include "tools/fs/file_state.h"

namespace tolva::tools {

namespace {

void record_row(const ToolContext& context, const std::string& path, const std::string& tool_name,
                const std::string& action, std::optional<bool> existed_before = std::nullopt) {
  const auto& store = context.services.store;
  if (!store) return;
  const RunAddress& address = context.address;
  store::FileAccess access;
  access.session_id = address.session_id;
  access.turn_id = address.turn();
  access.display_session_id = address.display_session_id;
  access.display_turn_id = address.display_turn_id;
  access.model_node_id = context.call.model_node_id;
  access.group_node_id = context.call.group_node_id;
  access.tool_call_id = context.call.id;
  access.tool_call_index = context.call.index;
  access.tool_name = tool_name;
  access.action = action;
  access.path = path;
  access.existed_before = existed_before;
  store->record_file_access(access);
}

std::optional<int64_t> mtime_ns_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

void record_file_read(const ToolContext& context, const std::string& path, bool partial) {
  record_row(context, path, "read_file", "read");
  FileStateRegistry::global().record_read(file_state_task(context), path, partial);
}

void record_file_search_match(const ToolContext& context, const std::string& path) {
  record_row(context, path, "search_files", "search_match");
  FileStateRegistry::global().record_read(file_state_task(context), path, true);
}

void record_file_write(const ToolContext& context, const std::string& path, const std::string& tool_name,
                       bool existed_before) {
  record_row(context, path, tool_name, "write", existed_before);
  FileStateRegistry::global().note_write(file_state_task(context), path);
}

void record_file_deliver(const ToolContext& context, const std::string& path) {
  record_row(context, path, "deliver_file", "deliver");
}

void record_file_delete(const ToolContext& context, const std::string& path, const std::string& tool_name) {
  record_row(context, path, tool_name, "delete", true);
}

void capture_edit_baseline(const std::string& path, const ToolContext& context) {
  const auto& store = context.services.store;
  const RunAddress& address = context.address;
  if (!store || address.session_id.empty() || address.turn_id.empty()) return;
  std::string content;
  bool existed = false;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size > BASELINE_MAX_BYTES) return;
    auto bytes = fs::read_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes)) return;
    content = std::move(*bytes);
    existed = true;
  } else if (ec) {
    return;
  }
  try {
    store->capture_file_baseline(address.session_id, address.turn_id, path, content, existed);
  } catch (...) {
    // A missing baseline only costs the app its "what changed" view of this file.
  }
}

std::optional<std::string> stale_write_warning(const std::string& path, const ToolContext& context) {
  if (auto warning = FileStateRegistry::global().check_stale(file_state_task(context), path)) return warning;
  const auto& store = context.services.store;
  if (!store) return std::nullopt;
  std::optional<int64_t> current = mtime_ns_of(path);
  if (!current) return std::nullopt;
  // The in-memory stamps die with their turn; the session's access log carries the
  // last read across turns.
  std::optional<Json> latest = store->latest_file_read(context.address.session_id, path);
  if (!latest) return std::nullopt;
  const Json* action = json_text::find(*latest, "action");
  const Json* recorded = json_text::find(*latest, "mtimeNs");
  if (!action || (action->is_string() && action->get<std::string>() == "write")) return std::nullopt;
  if (!recorded || !recorded->is_number_integer() || recorded->get<int64_t>() == *current) return std::nullopt;
  return path + " changed on disk since the last recorded read in this session. Re-read before writing.";
}

}  // namespace tolva::tools
