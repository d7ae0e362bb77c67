// Skill discovery: every folder below the user root or the built-in root that holds a
// SKILL.md is a skill. Nothing is cached; each call reads the roots again, so changes
// show at once. Walks go in sorted path order and follow symlinked folders, visiting
// no resolved folder twice.
// Threading: pure functions of the file system; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_text.h"

namespace tolva::tools::skills {

inline constexpr size_t MAX_BUNDLED_FILES = 50;

struct SkillManifest {
  std::string name;
  std::string description;
  std::filesystem::path skill_md;   // the SKILL.md in use (the override when applied)
  std::filesystem::path directory;  // the skill's folder
  std::string source;               // "agent", "user" or "bundled"
  std::vector<std::string> tags;    // lower-case
  double updated_at = 0;            // modification time of `skill_md`, seconds
  bool builtin = false;             // found under the built-in root

  std::string id() const { return source + ":" + name; }
};

// The order of sources in every list: "agent" 0, "user" 1, anything else 2.
int source_rank(const std::string& source);

// The manifest of one SKILL.md; `default_source` applies unless the provenance file
// says "agent". nullopt when the file cannot be read.
std::optional<SkillManifest> read_manifest(const std::filesystem::path& skill_md, const std::string& default_source,
                                           bool builtin);

// Every skill of the user root, then of the built-in root, each in walk order; no
// shadowing, no enablement filter, no overrides.
std::vector<SkillManifest> discover_all_skills(const std::filesystem::path& data_dir);
// The agent's inventory: a skill whose lower-case name was seen before is dropped (a
// user skill shadows a built-in one), then sorted by source rank (agent, user,
// bundled) and lower-case name.
std::vector<SkillManifest> discover_skills(const std::filesystem::path& data_dir);
// The inventory without disabled skills, overrides applied.
std::vector<SkillManifest> discover_enabled_skills(const std::filesystem::path& data_dir);
// The first enabled skill whose name or folder name equals the trimmed name, any case.
std::optional<SkillManifest> find_skill(const std::filesystem::path& data_dir, const std::string& name);
// Points a built-in skill at its override when one exists.
SkillManifest with_override(const std::filesystem::path& data_dir, SkillManifest skill);

// Up to 50 resource files below the folder in sorted path order, each {name: relative
// path, path: absolute path}: regular files other than SKILL.md and the provenance
// file, nothing inside `__pycache__`, no `.pyc`.
Json bundled_files(const std::filesystem::path& directory);

// {name, description, source, tags, path, directory, updatedAt}: the skill as the model sees it.
Json skill_object(const SkillManifest& skill);

}  // namespace tolva::tools::skills
