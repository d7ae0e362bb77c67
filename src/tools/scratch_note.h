// The `scratch_note` tool: a private working note of a read-only turn, kept under the
// harness scratch folder (`.tolva/ask-notes/{slug}.md`) of the call's effective
// workspace. Registered only in the registries of read-only turns. Stateless; its
// handler is safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolva::tools {

class ToolRegistry;

inline constexpr size_t SCRATCH_NOTE_SLUG_MAX_CHARS = 60;

// The note's file stem: the trimmed name with every run of characters other than ASCII
// letters, digits, "_" and "-" made one "-", outer "-" removed, at most 60 characters;
// "note" when nothing is left.
std::string scratch_note_slug(std::string_view name);

void register_scratch_note(ToolRegistry& registry);

}  // namespace tolva::tools
