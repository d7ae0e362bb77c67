// Flash Mode: a light turn at its vendor's low effort, with a reduced tool set and a
// one-line skills pointer in place of the full skills catalogue.
// Threading: constants and pure functions; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "tools/tool_registry.h"

namespace tolva::guards {

inline constexpr std::array<std::string_view, 15> FLASH_ALLOWED_TOOLS = {
    "todo",     "clarify",  "read_file",  "list_files",  "search_files",  "write_file", "patch",       "terminal",
    "run_shell", "web_search", "web_extract", "skills_list", "skill_view", "skill_use", "deliver_file"};
// The heading with which the skills catalogue begins in the system prompt.
inline constexpr std::string_view FULL_CATALOG_MARKER = "Available skills (domain playbooks)";
inline constexpr std::string_view FLASH_CATALOG =
    "Skills: if a domain playbook would help, call skills_list then skill_use.";

// The prompt with the skills catalogue (from the blank line before its heading to the
// end) replaced by FLASH_CATALOG after a blank line; without a catalogue the pointer
// is appended the same way, once. Applying it twice gives what applying it once does.
std::string apply_flash_catalog(std::string_view prompt);

// The workspace registry reduced to FLASH_ALLOWED_TOOLS.
tools::ToolRegistry create_flash_registry();

}  // namespace tolva::guards
