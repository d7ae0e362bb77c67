#include "agent/tool_actions.h"

#include <exception>
#include <filesystem>
#include <unordered_set>

#include "agent/clip.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"

namespace tolva::agent {

namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

bool is_shell_action_tool(std::string_view tool_name) {
  return one_of(tool_name, {"terminal", "run_shell", "execute_code"});
}

bool is_browser_action_tool(std::string_view tool_name) {
  return one_of(tool_name, {"web_search", "web_extract"}) || text::starts_with(tool_name, "browser_");
}

std::string action_tool_call_id(const std::optional<std::string>& model_node_id, std::string_view turn_id,
                                int64_t iteration, int64_t index) {
  std::string node = model_node_id && !model_node_id->empty()
                         ? *model_node_id
                         : std::string(turn_id) + ":model-" + std::to_string(iteration);
  return node + ":tool:" + std::to_string(index);
}

std::string agent_action_id(std::string_view display_turn_id, const std::optional<std::string>& anchor,
                            std::string_view category, const std::optional<std::string>& path) {
  std::string key = std::string(display_turn_id) + "|" + anchor.value_or("") + "|" + std::string(category) + "|" +
                    path.value_or("");
  return encoding::sha1_hex(key);
}

std::optional<std::string> action_category_for_tool(std::string_view tool_name) {
  if (is_shell_action_tool(tool_name)) return "shell";
  if (is_browser_action_tool(tool_name)) return "browser";
  if (tool_name == "read_file") return "read_file";
  return std::nullopt;
}

std::string browser_action_title(std::string_view tool_name) {
  if (tool_name == "web_search") return "Searched web";
  if (tool_name == "web_extract") return "Read web page";
  if (tool_name == "browser_navigate") return "Opened browser page";
  if (tool_name == "browser_click") return "Clicked browser";
  if (tool_name == "browser_snapshot") return "Read browser page";
  if (tool_name == "browser_type") return "Typed in browser";
  return "Used browser";
}

std::string tool_action_title(std::string_view tool_name) {
  if (is_shell_action_tool(tool_name)) return "Ran shell";
  if (is_browser_action_tool(tool_name)) return browser_action_title(tool_name);
  return "Used " + text::replace_all(tool_name, "_", " ");
}

std::optional<std::string> action_subtitle_for_call(std::string_view tool_name, std::string_view arguments) {
  Json args = parse_arguments_object(arguments).value_or(Json::object());
  static const std::vector<std::string> shell_keys = {"command", "code"};
  static const std::vector<std::string> other_keys = {"url", "urls", "query", "target", "path"};
  for (const std::string& key : is_shell_action_tool(tool_name) ? shell_keys : other_keys) {
    const Json* value = json_text::find(args, key);
    if (!value) continue;
    if (value->is_string()) {
      std::string trimmed = text::strip(value->get_ref<const std::string&>());
      if (!trimmed.empty()) return clip_text(trimmed, ACTION_SUBTITLE_CHARS);
    } else if (value->is_array()) {
      std::vector<std::string> members;
      for (const Json& member : *value) {
        if (!member.is_string()) continue;
        std::string trimmed = text::strip(member.get_ref<const std::string&>());
        if (!trimmed.empty()) members.push_back(std::move(trimmed));
      }
      if (members.empty()) continue;
      std::string subtitle = clip_text(members.front(), ACTION_SUBTITLE_CHARS);
      if (members.size() > 1) subtitle += " (+" + std::to_string(members.size() - 1) + " more)";
      return subtitle;
    }
  }
  return std::nullopt;
}

std::string action_display_path(std::string_view path, const std::optional<std::string>& workspace_path) {
  std::string given(path);
  if (!workspace_path || workspace_path->empty()) return given;
  auto resolved = fs::resolve(given);
  auto root = fs::resolve(*workspace_path);
  if (!resolved || !root) return given;
  auto rel = fs::relative_below(*resolved, *root);
  if (!rel) return given;
  return rel->empty() ? "." : rel->string();
}

namespace {

// The fields every row of one call shares.
store::AgentAction common_row(const ToolActionBatch& batch, const ExecutedToolCall& call,
                              const std::optional<std::string>& anchor) {
  store::AgentAction row;
  row.session_id = batch.display_session_id;
  row.turn_id = batch.display_turn_id;
  row.source_session_id = batch.source_session_id.value_or(batch.display_session_id);
  row.source_turn_id = batch.source_turn_id.value_or(batch.display_turn_id);
  row.model_node_id = batch.model_node_id;
  row.group_node_id = batch.group_node_id;
  row.status = call.error_detail ? "failed" : "completed";
  row.tool_name = call.name;
  row.tool_call_id = anchor;
  row.tool_call_index = call.index;
  if (!call.arguments.empty()) row.arguments_preview = clip_text(call.arguments, ACTION_SUBTITLE_CHARS);
  row.error_preview = clip_optional_text(call.error_detail, ACTION_SUBTITLE_CHARS);
  return row;
}

// Distinct paths of the accesses with `action`, first-seen order, each with its
// first such access.
std::vector<const store::FileAccess*> distinct_paths(const std::vector<store::FileAccess>& accesses,
                                                     std::string_view action) {
  std::vector<const store::FileAccess*> out;
  std::unordered_set<std::string> seen;
  for (const auto& access : accesses) {
    if (access.action == action && seen.insert(access.path).second) out.push_back(&access);
  }
  return out;
}

class RowWriter {
 public:
  RowWriter(store::Store& store, const ToolActionBatch& batch) : store_(store), batch_(batch) {}

  // Names the row after its call, category and path and writes it; a failed write
  // drops only this row.
  void write(store::AgentAction row, const std::optional<std::string>& anchor) {
    row.id = agent_action_id(batch_.display_turn_id, anchor, row.category, row.path);
    try {
      written_.push_back(store_.record_agent_action(row));
    } catch (const std::exception& e) {
      log::logger("agent")->warn("action row not recorded: {}", e.what());
    }
  }

  // A file row: the shown path as subtitle and display path.
  void write_file_row(store::AgentAction row, std::string_view category, std::string_view title,
                      const std::string& shown, const std::optional<std::string>& path,
                      const std::optional<std::string>& anchor) {
    row.category = category;
    row.title = title;
    row.subtitle = shown;
    row.display_path = shown;
    row.path = path;
    write(std::move(row), anchor);
  }

  std::vector<store::AgentAction> take() { return std::move(written_); }

 private:
  store::Store& store_;
  const ToolActionBatch& batch_;
  std::vector<store::AgentAction> written_;
};

void record_call(store::Store& store, const ToolActionBatch& batch, const ExecutedToolCall& call, RowWriter& writer) {
  std::optional<std::string> anchor;
  if (call.index >= 0 && static_cast<size_t>(call.index) < batch.anchors.size()) anchor = batch.anchors[call.index];
  const store::AgentAction common = common_row(batch, call, anchor);
  auto category = action_category_for_tool(call.name);

  store::AgentAction base = common;
  base.category = (category == "shell" || category == "browser") ? *category : "tool";
  base.title = tool_action_title(call.name);
  base.subtitle = action_subtitle_for_call(call.name, call.arguments);
  base.result_preview = clip_text(call.result, ACTION_RESULT_CHARS);
  writer.write(std::move(base), anchor);

  // Without an anchor the lookup would match every unanchored access of the turn.
  std::vector<store::FileAccess> accesses;
  if (anchor) {
    try {
      accesses = store.list_file_accesses_for_tool_call(batch.display_session_id, batch.display_turn_id, anchor,
                                                        std::nullopt);
    } catch (const std::exception& e) {
      log::logger("agent")->warn("file accesses not read: {}", e.what());
    }
  }
  auto shown = [&](const std::string& path) { return action_display_path(path, batch.workspace_path); };

  if (call.name == "read_file") {
    auto reads = distinct_paths(accesses, "read");
    for (const auto* access : reads) {
      writer.write_file_row(common, "read_file", "Read file", shown(access->path), access->path, anchor);
    }
    if (reads.empty()) {
      auto args = parse_arguments_object(call.arguments).value_or(Json::object());
      std::string arg_path = text::strip(json_text::get_string(args, "path"));
      if (!arg_path.empty()) writer.write_file_row(common, "read_file", "Read file", shown(arg_path), std::nullopt, anchor);
    }
    return;
  }

  const std::string& source_session = batch.source_session_id.value_or(batch.display_session_id);
  const std::string& source_turn = batch.source_turn_id.value_or(batch.display_turn_id);
  for (const auto* access : distinct_paths(accesses, "write")) {
    store::AgentAction row = common;
    if (access->existed_before == false) {
      row.file_existed_before = false;
      row.open_available = true;
      row.diff_available = false;
      row.show_created_content_as_green = true;
      writer.write_file_row(std::move(row), "create_file", "Created file", shown(access->path), access->path, anchor);
      continue;
    }
    bool has_baseline = false;
    try {
      has_baseline = store.get_file_baseline(source_session, source_turn, access->path).has_value();
    } catch (const std::exception& e) {
      log::logger("agent")->warn("file baseline not read: {}", e.what());
    }
    row.file_existed_before = access->existed_before;
    row.open_available = true;
    row.diff_available = has_baseline;
    row.show_created_content_as_green = false;
    writer.write_file_row(std::move(row), "write_file", "Modified file", shown(access->path), access->path, anchor);
  }
  for (const auto* access : distinct_paths(accesses, "delete")) {
    store::AgentAction row = common;
    row.file_existed_before = true;
    row.open_available = false;
    row.diff_available = false;
    row.show_created_content_as_green = false;
    writer.write_file_row(std::move(row), "delete_file", "Deleted file", shown(access->path), access->path, anchor);
  }
}

}  // namespace

std::vector<store::AgentAction> record_tool_actions(store::Store& store, const ToolActionBatch& batch) {
  RowWriter writer(store, batch);
  for (const auto& call : batch.calls) {
    try {
      record_call(store, batch, call, writer);
    } catch (const std::exception& e) {
      log::logger("agent")->warn("tool actions of {} not recorded: {}", call.name, e.what());
    } catch (...) {
      log::logger("agent")->warn("tool actions of {} not recorded", call.name);
    }
  }
  return writer.take();
}

}  // namespace tolva::agent
