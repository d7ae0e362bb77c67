// The skill operations of the application's Configure screen: list every skill of
// both roots (shadowed ones too), create, import, switch on or off, edit, delete and
// restore. Refused values raise store::InvalidArgumentError and unknown skills
// store::NotFoundError, both with the text the user reads; the caller maps them.
// Threading: safe from any thread; changes to the enablement file are serialised
// (skill_files.h), the skill folders themselves are plain files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/json_text.h"
#include "tools/skills/discovery.h"

namespace tolva::tools::skills {

// Every skill sorted by source rank, lower-case name and folder, each {id, name,
// description, source ("default" for built-in ones), enabled, content, overridden,
// updatedAt}.
Json discover_skills_for_config(const std::filesystem::path& data_dir);
// The skill an id "{source}:{name}" names ("default" also names a built-in skill; an id
// without ":" matches any source).
std::optional<SkillManifest> find_skill_for_config(const std::filesystem::path& data_dir, const std::string& id);

// `name` must be a non-blank string, `description` a string when present (not null).
// Returns the new skill's configuration item.
Json create_skill_config(const std::filesystem::path& data_dir, const Json& name, const Json& description);
// `path`: a skill folder or its SKILL.md; the folder is copied into the user root
// (links copied as links, never followed). Returns the new item.
Json import_skill_config(const std::filesystem::path& data_dir, const Json& path);
// A non-null `enabled` is stored by its truth value; a string `content` replaces the
// text (a built-in skill's goes to its override). Returns the refreshed item.
Json update_skill_config(const std::filesystem::path& data_dir, const std::string& id, const Json& enabled,
                         const Json& content);
// Removes a user skill's folder and its enablement entry -> {deleted: true, id}.
Json delete_skill_config(const std::filesystem::path& data_dir, const std::string& id);
// Removes a built-in skill's override. Returns the refreshed item.
Json restore_default_skill(const std::filesystem::path& data_dir, const std::string& id);

}  // namespace tolva::tools::skills
