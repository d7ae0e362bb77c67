/*
 * Trims a turn's prompt and tool set: the prompt is cut at the skills catalogue, or kept when it
 * has none, and the short pointer goes on the end, while the workspace registry is filtered to the
 * allowed names.
 */
#include "guards/flash_mode.h"

#include <set>

#include "platform/text.h"
#include "tools/workspace_registry.h"

namespace tolva::guards {

namespace {

std::string with_pointer(std::string_view before) {
  std::string kept = text::rstrip(before);
  if (kept.empty()) return std::string(FLASH_CATALOG);
  return kept + "\n\n" + std::string(FLASH_CATALOG);
}

}  // namespace

std::string apply_flash_catalog(std::string_view prompt) {
  const std::string blank_then_marker = "\n\n" + std::string(FULL_CATALOG_MARKER);
  if (size_t at = prompt.find(blank_then_marker); at != std::string_view::npos) {
    return with_pointer(prompt.substr(0, at));
  }
  if (size_t at = prompt.find(FULL_CATALOG_MARKER); at != std::string_view::npos) {
    // The heading has no blank line right before it here, so the cut falls at the nearest earlier
    // blank line, else at the heading itself.
    size_t blank = prompt.substr(0, at).rfind("\n\n");
    return with_pointer(prompt.substr(0, blank == std::string_view::npos ? at : blank));
  }
  std::string kept = text::rstrip(prompt);
  // The size test keeps the subtraction from wrapping on a prompt shorter than the pointer.
  if (kept.size() >= FLASH_CATALOG.size() && kept.compare(kept.size() - FLASH_CATALOG.size(), std::string::npos,
                                                          FLASH_CATALOG) == 0) {
    return std::string(prompt);
  }
  return with_pointer(kept);
}

tools::ToolRegistry create_flash_registry() {
  return tools::create_workspace_registry().subset(
      std::set<std::string>(FLASH_ALLOWED_TOOLS.begin(), FLASH_ALLOWED_TOOLS.end()));
}

}  // namespace tolva::guards
