// The small YAML-style header of a SKILL.md: a block between a leading "---" and the
// first later line that starts with "---", read line by line (no YAML library: the
// header is a handful of flat keys and one tags list, and a YAML parser would refuse
// the loose forms skills are written in). Pure functions; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::tools::skills {

struct Frontmatter {
  // Keys lower-cased; values trimmed and unquoted; a later key overwrites an earlier one.
  std::map<std::string, std::string> fields;
  // Lower-case, distinct, in order of appearance.
  std::vector<std::string> tags;
};

// nullopt when the text has no valid header (no leading "---" or no closing line).
std::optional<Frontmatter> parse_frontmatter(std::string_view text);

}  // namespace tolva::tools::skills
