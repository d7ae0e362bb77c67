// The frozen system prompt of a session: built once from the base prompt, the
// workspace's AGENTS.md, the memory snapshot and the skills catalogue, then reused
// unchanged by every later turn (and inherited by branches and forks).
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"
#include "store/internal.h"
#include "store/store.h"

namespace tolva::store {

namespace {

constexpr size_t AGENTS_MD_CHAR_LIMIT = 8000;
constexpr int64_t DEFAULT_SKILLS_CATALOG_LIMIT = 3000;

}  // namespace

std::string Store::workspace_instructions(const std::optional<std::string>& workspace) const {
  if (!workspace || workspace->empty()) return "";
  std::error_code ec;
  auto file = std::filesystem::path(*workspace) / "AGENTS.md";
  if (!std::filesystem::is_regular_file(file, ec)) return "";
  auto bytes = tolva::fs::read_file(file.string());
  // Text that does not decode counts as a failed read.
  if (!bytes || !text::is_valid_utf8(*bytes)) return "";
  std::string body = text::strip(*bytes);
  if (body.empty()) return "";
  return "\n\nProject instructions from AGENTS.md (authoritative for this workspace):\n" +
         text::cp_cut(body, AGENTS_MD_CHAR_LIMIT);
}

std::string Store::skills_catalog_text() const {
  SkillsCatalog catalog;
  {
    std::lock_guard lock(hooks_mu_);
    catalog = skills_catalog_;
  }
  if (!catalog) return "";
  Json setting = get_setting("skills.catalog_char_limit", DEFAULT_SKILLS_CATALOG_LIMIT);
  int64_t limit = text::py_int(setting).value_or(DEFAULT_SKILLS_CATALOG_LIMIT);
  if (limit <= 0) return "";
  std::string text = catalog(limit);
  return text.empty() ? "" : "\n\n" + text;
}

std::string Store::get_or_create_cached_system_prompt(std::string_view session_id, std::string_view base_prompt) {
  struct Row {
    std::optional<std::string> cached;
    std::optional<std::string> workspace;
  };
  auto read_row = [&](sql::Connection& conn) {
    auto row = conn.query("SELECT cached_system_prompt, workspace_path FROM sessions WHERE id = ?", session_id);
    if (!row.next()) throw session_not_found(std::string(session_id));
    return Row{row.opt_text("cached_system_prompt"), row.opt_text("workspace_path")};
  };
  Row current = detail::read_tx(*pool_, read_row);
  if (current.cached && !current.cached->empty()) return *current.cached;

  std::string prompt = std::string(base_prompt) + workspace_instructions(current.workspace) + memory_snapshot();
  try {
    prompt += skills_catalog_text();
  } catch (const std::exception& e) {
    log::exception(*log::logger("store"), "building the skills catalogue", e);
  }
  return detail::write_tx(*pool_, [&](sql::Connection& conn) {
    // Another turn may have frozen the prompt meanwhile; the first one wins.
    Row now = read_row(conn);
    if (now.cached && !now.cached->empty()) return *now.cached;
    conn.run("UPDATE sessions SET system_prompt = ?, cached_system_prompt = ?, updated_at = ? WHERE id = ?", prompt,
             prompt, detail::now(), session_id);
    return prompt;
  });
}

}  // namespace tolva::store
