// Where tools may read and write. Every tool that touches a path resolves it here:
// reads may reach the uploads, the offloaded results, the skills folders and the
// workspace; writes only the workspace. Containment is judged on resolved paths
// (symlinks followed, "." and ".." removed), component by component, so "/ws" never
// contains "/ws2" and a link inside the workspace that points out of it escapes it.
// Also here: the managed session folder layout, display paths and the sensitive
// system paths no tool may write.
//
// Stable interface: the patch tool, the terminal and the media tools build on it.
// Threading: pure functions of the context and the file system; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_context.h"

namespace tolva::tools {

// --- the managed session folder --------------------------------------------------------
// `<resolved data_dir>/<segment>_output` (store::session_output_path_in with the data
// directory resolved first).
std::filesystem::path session_output_path(const std::filesystem::path& data_dir, std::string_view session_id);
// `<session_output_path>/sandbox`: holds the per-turn working folders.
std::filesystem::path session_sandbox_root(const std::filesystem::path& data_dir, std::string_view session_id);
// `<sandbox root>/sandbox_<n>`, n the turn ordinal when it is positive, else 1.
std::filesystem::path turn_sandbox_path(const std::filesystem::path& data_dir, std::string_view session_id,
                                        std::optional<int64_t> turn_ordinal);

// The resolved `workspace_path` when set, else the managed session folder (needs
// `data_dir` and a session id). With `create` the managed folder is created; a failure
// to create it gives nullopt. A chosen workspace is never created here.
std::optional<std::string> effective_workspace(const ToolContext& context, bool create = false);

// The built-in skills folder: TOLVA_BUNDLED_SKILLS_DIR when set, else `skills` in the
// folder of the running executable (the application's resources); nullopt when it
// cannot be located.
std::optional<std::string> builtin_skills_dir();

// --- resolution (each throws ValueError with the text the model reads) -------------------
// NUL -> "Path contains a null byte"; "~" expanded; absolute paths resolved; relative
// ones resolved against the effective workspace (not created), else the current folder.
std::string expand_path(const std::string& raw_path, const ToolContext& context);
// The resolved path when it lies under a read root (uploads, data_dir/results,
// data_dir/skills, the built-in skills, the effective workspace); else "Path is outside
// the selected workspace: {raw}", "Path is outside the session output folder: {raw}" or
// "No workspace is selected. Only uploaded attachment paths can be read.".
std::string resolve_read_path(const std::string& raw_path, const ToolContext& context);
// The resolved path when it lies under the effective workspace (the managed folder is
// created); else "A selected workspace is required for this tool." or the two
// "outside" texts above.
std::string resolve_workspace_path(const std::string& raw_path, const ToolContext& context);

// How a path is shown to the model: absolute under the uploads root, relative to the
// effective workspace under it ("." for the workspace itself), else absolute.
std::string display_path(const std::string& path, const ToolContext& context);

// System folders no tool writes to (compared case-sensitively on the resolved path).
inline constexpr std::string_view SENSITIVE_WRITE_PREFIXES[] = {
    "/etc", "/private/etc", "/System", "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/private/var/db", "/private/var/root",
};
// "Refusing to write to sensitive system path: {resolved}" or nullopt.
std::optional<std::string> blocked_sensitive_write_reason(const std::string& resolved_path);

}  // namespace tolva::tools
