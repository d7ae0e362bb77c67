#include "tools/patch/patch_tool.h"

#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/text.h"
#include "tools/fs/file_access.h"
#include "tools/fs/file_state.h"
#include "tools/fs/hardlink_guard.h"
#include "tools/fs/workspace_paths.h"
#include "tools/patch/line_endings.h"
#include "tools/patch/patch_diff.h"
#include "tools/patch/patch_plan.h"
#include "tools/patch/syntax_check.h"
#include "tools/tool_registry.h"
#include "tools/write_scope.h"

namespace tolva::tools {

namespace {

namespace stdfs = std::filesystem;
using patch::FileChange;
using patch::OpType;
using patch::PatchFailure;
using patch::PatchPlan;

constexpr size_t PERMISSION_DIFF_CHARS = 4000;
constexpr const char* TOOL_NAME = "patch";
constexpr const char* STALE_HINT = "Re-read the changed file and retry the patch with current context.";

// The result object every call returns once its arguments were read.
Json base_result(const std::string& mode, bool dry_run) {
  return Json{
      {"success", false},          {"mode", mode},
      {"dryRun", dry_run},         {"diff", ""},
      {"filesModified", Json::array()}, {"filesCreated", Json::array()},
      {"filesDeleted", Json::array()},  {"filesMoved", Json::array()},
      {"matchCount", 0},           {"strategy", nullptr},
      {"validation", Json::array()},    {"warnings", Json::array()},
      {"error", nullptr},          {"hint", nullptr},
  };
}

void fail(Json& result, const std::string& error, const std::optional<std::string>& hint = std::nullopt) {
  result["success"] = false;
  result["error"] = error;
  if (hint) result["hint"] = *hint;
}

// The value of `primary`, else of `alias` when the primary is absent or null; nullopt
// when both are. A value that is not a string is refused.
std::optional<std::string> aliased_string(const Json& arguments, const char* primary, const char* alias) {
  const Json* value = json_text::find(arguments, primary);
  if (!value || value->is_null()) value = json_text::find(arguments, alias);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw PatchFailure(std::string(primary) + " must be a string");
  return value->get<std::string>();
}

patch::PathRules path_rules(const ToolContext& context) {
  patch::PathRules rules;
  rules.resolve = [&context](const std::string& raw) { return resolve_workspace_path(raw, context); };
  rules.display = [&context](const std::string& path) { return display_path(path, context); };
  rules.refusal = [&context](const std::string& path) -> std::optional<std::string> {
    if (auto reason = blocked_sensitive_write_reason(path)) return reason;
    return scope_write_refusal(path, context);
  };
  return rules;
}

PatchPlan build_plan(const std::string& mode, const Json& arguments, const patch::PathRules& rules) {
  if (mode == "patch") return patch::build_patch_plan(require_string(arguments, "patch"), rules);
  std::string path = require_string(arguments, "path");
  std::optional<std::string> old_text = aliased_string(arguments, "old_string", "old");
  if (!old_text || old_text->empty()) {
    throw PatchFailure("old_string cannot be empty", "Call read_file and pass the exact current text as old_string.");
  }
  std::optional<std::string> new_text = aliased_string(arguments, "new_string", "new");
  if (!new_text) throw PatchFailure("new_string is required");
  const Json* replace_all = json_text::find(arguments, "replace_all");
  return patch::build_replace_plan(path, *old_text, *new_text, replace_all && text::truthy(*replace_all), rules);
}

void fill_plan(Json& result, const PatchPlan& plan) {
  result["diff"] = patch::combined_diff(plan);
  for (const FileChange& change : plan.changes) {
    switch (change.type) {
      case OpType::Update: result["filesModified"].push_back(change.display); break;
      case OpType::Add: result["filesCreated"].push_back(change.display); break;
      case OpType::Delete: result["filesDeleted"].push_back(change.display); break;
      case OpType::Move:
        result["filesMoved"].push_back(Json{{"from", change.previous_display.value_or("")}, {"to", change.display}});
        break;
    }
  }
  result["matchCount"] = plan.match_count;
  result["strategy"] = plan.strategy ? Json(*plan.strategy) : Json(nullptr);
}

// Whether `path` still holds what the plan read from it (nothing, or these bytes).
bool still_holds(const std::string& path, const std::optional<std::string>& planned) {
  std::error_code ec;
  bool exists = stdfs::exists(stdfs::symlink_status(path, ec));
  if (!planned || !exists) return !planned && !exists;
  std::optional<std::string> now = tolva::fs::read_file(path);
  return now && *now == *planned;
}

// The first planned path whose disk content differs from what the plan was built on.
std::optional<std::string> changed_since_planned(const PatchPlan& plan) {
  for (const auto& [path, planned] : plan.disk) {
    if (!still_holds(path, planned)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> write_text(const std::string& path, const std::string& text) {
  std::string error;
  if (!tolva::fs::ensure_dir(stdfs::path(path).parent_path().string(), 0755, &error)) return error;
  // The path was resolved when planned; a link that appears at it since is refused
  // rather than followed out of the workspace.
  if (!tolva::fs::write_file_nofollow(path, text, 0644, &error)) return error;
  return std::nullopt;
}

std::optional<std::string> remove_file(const std::string& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// Writes the changes in plan order; stops at the first failure. Returns the failure
// and how many changes were applied.
std::optional<std::string> apply_changes(const PatchPlan& plan, size_t& applied) {
  for (applied = 0; applied < plan.changes.size(); ++applied) {
    const FileChange& change = plan.changes[applied];
    std::optional<std::string> error;
    if (change.type == OpType::Delete) {
      error = remove_file(change.path);
    } else if (change.after) {
      error = write_text(change.path, *change.after);
      if (!error && change.type == OpType::Move && change.previous_path) error = remove_file(*change.previous_path);
    }
    if (error) return error;
  }
  return std::nullopt;
}

std::optional<std::string> verify_changes(const PatchPlan& plan) {
  const std::string prefix = "Post-write verification failed: ";
  for (const FileChange& change : plan.changes) {
    std::error_code ec;
    if (change.type == OpType::Delete && stdfs::exists(stdfs::symlink_status(change.path, ec))) {
      return prefix + "expected deleted path to be absent: " + change.path;
    }
    if (change.type == OpType::Move && change.previous_path &&
        stdfs::exists(stdfs::symlink_status(*change.previous_path, ec))) {
      return prefix + "move source still exists: " + *change.previous_path;
    }
    if (!change.after) continue;
    if (!stdfs::is_regular_file(change.path, ec)) return prefix + "expected file missing: " + change.path;
    std::optional<std::string> written = tolva::fs::read_file(change.path);
    if (!written || patch::to_lf(*written) != patch::to_lf(*change.after)) {
      return prefix + "on-disk content differs from intended write: " + change.path;
    }
  }
  return std::nullopt;
}

void record_changes(const ToolContext& context, const PatchPlan& plan, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const FileChange& change = plan.changes[i];
    switch (change.type) {
      case OpType::Delete: record_file_delete(context, change.path, TOOL_NAME); break;
      case OpType::Move:
        if (change.previous_path) record_file_delete(context, *change.previous_path, TOOL_NAME);
        record_file_write(context, change.path, TOOL_NAME, false);
        break;
      case OpType::Update: record_file_write(context, change.path, TOOL_NAME, true); break;
      case OpType::Add: record_file_write(context, change.path, TOOL_NAME, false); break;
    }
  }
}

Json run_patch(const Json& arguments, const ToolContext& context) {
  const Json* mode_value = json_text::find(arguments, "mode");
  std::string mode = mode_value && !mode_value->is_null() ? text::py_str(*mode_value) : "replace";
  const Json* dry_value = json_text::find(arguments, "dry_run");
  bool dry_run = dry_value && text::truthy(*dry_value);
  Json result = base_result(mode, dry_run);
  if (mode != "replace" && mode != "patch") {
    fail(result, "Unknown patch mode: " + mode);
    return result;
  }

  PatchPlan plan;
  try {
    plan = build_plan(mode, arguments, path_rules(context));
  } catch (const PatchFailure& failure) {
    fail(result, failure.what(), failure.hint);
    result["matchCount"] = failure.match_count;
    result["strategy"] = failure.strategy ? Json(*failure.strategy) : Json(nullptr);
    return result;
  } catch (const std::exception& failure) {
    fail(result, failure.what());
    return result;
  }
  fill_plan(result, plan);
  for (const FileChange& change : plan.changes) {
    if (!change.after) continue;  // a deletion only unlinks this name
    if (auto refusal = hardlink_write_refusal(change.path, context)) {
      fail(result, *refusal);
      return result;
    }
  }
  if (dry_run) {
    result["success"] = true;
    return result;
  }

  for (const FileChange& change : plan.changes) {
    if (change.type == OpType::Add) continue;
    if (auto warning = stale_write_warning(change.path, context)) {
      fail(result, *warning, STALE_HINT);
      return result;
    }
  }

  Json files = Json::array();
  for (const char* key : {"filesModified", "filesCreated", "filesDeleted"}) {
    for (const Json& shown : result[key]) files.push_back(shown);
  }
  std::string summary = "Patch " + std::to_string(plan.changes.size()) + " file change(s)";
  Json permission_arguments = {
      {"mode", mode}, {"files", files}, {"filesMoved", result["filesMoved"]}, {"matchCount", plan.match_count}};
  if (auto denied = require_permission(context, TOOL_NAME, summary,
                                       text::cp_cut(result["diff"].get<std::string>(), PERMISSION_DIFF_CHARS),
                                       permission_arguments)) {
    return Json{{"mode", mode}, {"dryRun", dry_run}, {"error", json_text::get_string(*denied, "error", "Permission denied for patch")}};
  }

  {
    std::vector<std::string> paths;
    for (const auto& [path, unused] : plan.disk) paths.push_back(path);
    auto locks = FileStateRegistry::global().lock_paths(std::move(paths));
    // The permission prompt may have lasted minutes: the plan holds only while every
    // file still holds what it was planned from.
    if (auto changed = changed_since_planned(plan)) {
      fail(result, *changed + " changed on disk since this worker last read it. Re-read the file before writing.",
           STALE_HINT);
      return result;
    }
    for (const FileChange& change : plan.changes) {
      capture_edit_baseline(change.path, context);
      if (change.previous_path) capture_edit_baseline(*change.previous_path, context);
    }
    size_t applied = 0;
    if (auto error = apply_changes(plan, applied)) {
      fail(result, "Failed to apply patch: " + *error);
      record_changes(context, plan, applied);
      return result;
    }
    if (auto mismatch = verify_changes(plan)) fail(result, *mismatch);
    record_changes(context, plan, plan.changes.size());
  }

  for (const FileChange& change : plan.changes) {
    if (!change.after) continue;
    auto check = patch::syntax_check(change.path, *change.after);
    if (!check) continue;
    result["validation"].push_back(check->to_json());
    if (!check->ok) result["warnings"].push_back(check->error.value_or(""));
  }
  result["success"] = result["error"].is_null();
  return result;
}

Json patch_parameters() {
  auto field = [](const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
  };
  Json mode = field("string", "Edit mode. Defaults to replace.");
  mode["enum"] = Json::array({"replace", "patch"});
  return Json{{"type", "object"},
              {"properties",
               {{"mode", mode},
                {"path", field("string", "Required for replace mode. Workspace-relative path.")},
                {"old_string", field("string", "Required for replace mode. Unique text to replace.")},
                {"new_string", field("string", "Required for replace mode. Replacement text.")},
                {"old", field("string", "Compatibility alias for old_string.")},
                {"new", field("string", "Compatibility alias for new_string.")},
                {"replace_all", field("boolean", "Replace every match instead of requiring uniqueness.")},
                {"patch", field("string", "Required for patch mode. V4A patch content.")},
                {"dry_run", field("boolean", "Validate and return diff without writing.")}}}};
}

}  // namespace

void register_patch_tool(ToolRegistry& registry) {
  registry.register_tool({
      .name = TOOL_NAME,
      .description =
          "Targeted file edits. Replace mode updates one file with robust fuzzy matching. Patch mode applies V4A "
          "multi-file patches with validate-before-write semantics. Use dry_run=true to preview validation and "
          "unified diff without writing.",
      .parameters = patch_parameters(),
      .handler = run_patch,
      .mutating = true,
      .category = "file",
  });
}

}  // namespace tolva::tools
