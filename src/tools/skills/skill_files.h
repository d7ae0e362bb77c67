// The files around skills, apart from the skills themselves: where the two roots are,
// the provenance file of a user skill, the enablement file `skills_config.json`, the
// override of a built-in skill's text, and the safe folder name of a new skill.
//
// Threading: pure path functions and plain reads are safe from any thread. Every
// change of the enablement file is one read-modify-write under a process-wide lock and
// lands through a temporary file and a rename, so concurrent toggles all land and a
// crash never leaves a half-written file (which would read as "all enabled").
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tolva::tools::skills {

inline constexpr const char* SKILL_FILE = "SKILL.md";
inline constexpr const char* PROVENANCE_FILE = ".tolva-skill.json";

// The data folder resolved; the current folder when it is empty or cannot be resolved.
std::filesystem::path resolved_data_dir(const std::filesystem::path& data_dir);
// `<resolved data dir>/skills`, where user and agent skills live.
std::filesystem::path user_skills_root(const std::filesystem::path& data_dir);
// The built-in skills folder (see builtin_skills_dir); nullopt when it cannot be located.
std::optional<std::filesystem::path> builtin_skills_root();
// `<data dir>/skill_overrides/<folder name>/SKILL.md` of a built-in skill's folder.
std::filesystem::path override_path(const std::filesystem::path& data_dir, const std::filesystem::path& skill_dir);

// Writes a skill's text through a temporary file and a rename, creating the folders
// (a link at `path` is replaced, never written through). Throws std::runtime_error.
void write_skill_file(const std::filesystem::path& path, std::string_view bytes);

// "agent" or "user" from the folder's provenance file; nullopt when it is missing,
// unreadable or malformed.
std::optional<std::string> provenance_creator(const std::filesystem::path& skill_dir);
// Writes {createdBy, updatedAt: now} over any existing file (a link there is replaced).
void write_provenance(const std::filesystem::path& skill_dir, std::string_view created_by);

// The `enabled` object of the enablement file; empty when the file is
// missing, unreadable or malformed.
Json read_enablement(const std::filesystem::path& data_dir);
// A missing entry means enabled; a stored value counts by its truth value.
bool is_enabled(const Json& enabled, const std::string& skill_id);
// Changes the `enabled` object under the lock and writes the file back (2-space
// indent, sorted keys). Throws std::runtime_error when it cannot be written.
void update_enablement(const std::filesystem::path& data_dir, const std::function<void(Json& enabled)>& change);

// Trimmed; every character but a Unicode letter or digit, "_" or "-" becomes "-";
// outer "-" and "_" removed; at most 80 characters; "skill" when nothing is left.
std::string safe_skill_name(std::string_view name);

}  // namespace tolva::tools::skills
