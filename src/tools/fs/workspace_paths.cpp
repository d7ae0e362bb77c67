#include "tools/fs/workspace_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/fs.h"
#include "store/store.h"
#include "tools/tool_result.h"

namespace tolva::tools {

namespace stdfs = std::filesystem;

namespace {

// Resolved and without a trailing separator, so equal folders compare equal.
std::optional<std::string> resolved(const std::string& path) {
  auto out = fs::resolve(path);
  if (!out) return std::nullopt;
  while (out->size() > 1 && out->back() == '/') out->pop_back();
  return out;
}

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string outside_message(const std::string& raw_path, const ToolContext& context) {
  if (has_text(context.workspace.path)) return "Path is outside the selected workspace: " + raw_path;
  if (effective_workspace(context)) return "Path is outside the session output folder: " + raw_path;
  return "No workspace is selected. Only uploaded attachment paths can be read.";
}

std::optional<std::string> uploads_root(const ToolContext& context) {
  if (context.workspace.uploads_root.empty()) return std::nullopt;
  return resolved(context.workspace.uploads_root);
}

}  // namespace

stdfs::path session_output_path(const stdfs::path& data_dir, std::string_view session_id) {
  return store::session_output_path_in(resolved(data_dir.string()).value_or(data_dir.string()), session_id);
}

stdfs::path session_sandbox_root(const stdfs::path& data_dir, std::string_view session_id) {
  return session_output_path(data_dir, session_id) / "sandbox";
}

stdfs::path turn_sandbox_path(const stdfs::path& data_dir, std::string_view session_id,
                              std::optional<int64_t> turn_ordinal) {
  int64_t n = turn_ordinal && *turn_ordinal > 0 ? *turn_ordinal : 1;
  return session_sandbox_root(data_dir, session_id) / ("sandbox_" + std::to_string(n));
}

std::optional<std::string> effective_workspace(const ToolContext& context, bool create) {
  if (has_text(context.workspace.path)) return resolved(fs::expand_user(*context.workspace.path));
  if (!has_text(context.workspace.data_dir) || context.address.session_id.empty()) return std::nullopt;
  std::string root = session_output_path(*context.workspace.data_dir, context.address.session_id).string();
  if (create && !fs::ensure_dir(root)) return std::nullopt;
  return root;
}

std::optional<std::string> builtin_skills_dir() {
  if (const char* env = std::getenv("TOLVA_BUNDLED_SKILLS_DIR"); env && *env) return resolved(env);
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return resolved((exe.parent_path() / "skills").string());
}

std::string expand_path(const std::string& raw_path, const ToolContext& context) {
  if (raw_path.find('\0') != std::string::npos) throw ValueError("Path contains a null byte");
  std::string expanded = fs::expand_user(raw_path);
  std::optional<std::string> out;
  if (!expanded.empty() && expanded.front() == '/') {
    out = resolved(expanded);
  } else {
    std::optional<std::string> base = effective_workspace(context);
    std::error_code ec;
    if (!base) base = stdfs::current_path(ec).string();
    if (!ec) out = resolved((stdfs::path(*base) / expanded).string());
  }
  // A path that cannot be resolved cannot be judged, so it is refused rather than
  // compared in an unresolved form.
  if (!out) throw ValueError("Path could not be resolved: " + raw_path);
  return *out;
}

std::string resolve_read_path(const std::string& raw_path, const ToolContext& context) {
  std::string path = expand_path(raw_path, context);
  std::vector<std::optional<std::string>> roots;
  roots.push_back(uploads_root(context));
  if (has_text(context.workspace.data_dir)) {
    if (auto data = resolved(fs::expand_user(*context.workspace.data_dir))) {
      roots.push_back(resolved(*data + "/results"));
      roots.push_back(resolved(*data + "/skills"));
    }
  }
  try {
    roots.push_back(builtin_skills_dir());
  } catch (...) {
    // Locating the built-in skills is best effort.
  }
  roots.push_back(effective_workspace(context));
  for (const auto& root : roots) {
    if (root && fs::is_under_lexically(path, *root)) return path;
  }
  throw ValueError(outside_message(raw_path, context));
}

std::string resolve_workspace_path(const std::string& raw_path, const ToolContext& context) {
  std::optional<std::string> workspace = effective_workspace(context, true);
  if (!workspace) throw ValueError("A selected workspace is required for this tool.");
  std::string path = expand_path(raw_path, context);
  if (!fs::is_under_lexically(path, *workspace)) throw ValueError(outside_message(raw_path, context));
  return path;
}

std::string display_path(const std::string& path, const ToolContext& context) {
  if (auto uploads = uploads_root(context); uploads && fs::is_under_lexically(path, *uploads)) return path;
  if (auto workspace = effective_workspace(context); workspace && fs::is_under_lexically(path, *workspace)) {
    std::string rel = stdfs::path(path).lexically_relative(*workspace).generic_string();
    while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    return rel.empty() ? "." : rel;
  }
  return path;
}

std::optional<std::string> blocked_sensitive_write_reason(const std::string& resolved_path) {
  for (std::string_view prefix : SENSITIVE_WRITE_PREFIXES) {
    std::string_view p = resolved_path;
    if (p == prefix || (p.size() > prefix.size() && p.substr(0, prefix.size()) == prefix && p[prefix.size()] == '/')) {
      return "Refusing to write to sensitive system path: " + resolved_path;
    }
  }
  return std::nullopt;
}

}  // namespace tolva::tools
