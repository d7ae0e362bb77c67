// Finding skills for the model: the keyword search behind skills_list and the short
// catalogue the system prompt carries. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/skills/discovery.h"

namespace tolva::tools::skills {

inline constexpr size_t MAX_SEARCH_RESULTS = 20;
inline constexpr size_t MAX_BROWSE_RESULTS = 200;
inline constexpr int64_t DEFAULT_CATALOG_CHAR_LIMIT = 3000;
inline constexpr const char* CATALOG_HEADER =
    "Available skills (domain playbooks). When a task matches one, call skill_use with its name to load the full "
    "instructions and any bundled scripts:";

// The query's words lower-cased, stripped to a-z and 0-9, without empties and stop words.
std::vector<std::string> search_tokens(std::string_view query);
// The score of one skill for the tokens (0: no match).
int skill_score(const SkillManifest& skill, const std::vector<std::string>& tokens);
// Skills with a positive score, best first, ties by lower-case name; at most 20.
std::vector<SkillManifest> search_skills(const std::vector<SkillManifest>& skills, std::string_view query);

// The catalogue text for the system prompt; "" for no skills or a limit of 0 or less.
std::string build_catalog(const std::vector<SkillManifest>& skills, int64_t char_limit = DEFAULT_CATALOG_CHAR_LIMIT);

}  // namespace tolva::tools::skills
