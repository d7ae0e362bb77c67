#include "tools/fs/hardlink_guard.h"

#include <sys/stat.h>

#include "store/store.h"

namespace tolva::tools {

namespace {

// The turn's baseline says whether the file existed before its first edit.
bool created_by_turn(const std::string& path, const ToolContext& context) {
  const RunAddress& address = context.address;
  if (!context.services.store || address.session_id.empty() || address.turn_id.empty()) return false;
  try {
    auto baseline = context.services.store->get_file_baseline(address.session_id, address.turn_id, path);
    return baseline && !baseline->existed;
  } catch (const std::exception&) {
    return false;  // unknown counts as not ours: the safe answer
  }
}

}  // namespace

std::optional<std::string> hardlink_write_refusal(const std::string& path, const ToolContext& context) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1) return std::nullopt;
  if (created_by_turn(path, context)) return std::nullopt;
  return "Refusing to write a file with " + std::to_string(st.st_nlink) +
         " hard links: writing it would also change its other names, which may be outside the workspace: " + path;
}

}  // namespace tolva::tools
