// Store construction, paths, hooks and the small helpers every table uses.
#include "store/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "store/credentials.h"
#include "store/internal.h"
#include "store/settings_cache.h"

namespace tolva::store {

namespace fs = std::filesystem;

namespace {

// Creates the folder and any missing parents with mode 0700: the data directory
// holds transcripts and credentials, readable by the owner only.
void make_private_dirs(const fs::path& dir) {
  // Walks the path from its root and creates one level at a time, so each folder made here gets
  // mode 0700; folders that already exist keep the mode they have.
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (current.empty() || fs::is_directory(current)) continue;
    // EEXIST is accepted because another process may create the same folder between the check
    // above and this call.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "cannot create " + current.string());
    }
  }
}

}  // namespace

Store::Store(fs::path data_dir) : data_dir_(std::move(data_dir)) {
  // Must run before canonical(), which fails on a path that does not exist.
  make_private_dirs(fs::absolute(data_dir_));
  std::error_code ec;
  resolved_data_dir_ = fs::canonical(data_dir_, ec);
  if (ec) resolved_data_dir_ = fs::absolute(data_dir_);
  db_path_ = data_dir_ / "state.db";
  credentials_ = std::make_unique<CredentialStore>(data_dir_ / "credentials.json");
  pool_ = std::make_unique<sql::ConnectionPool>(db_path_);
  settings_cache_ = std::make_unique<SettingsCache>(db_path_);
  // Comes last, when the paths, credential store, pool and settings cache are all in place.
  init_db();
}

// Defined here because the header only forward-declares the types held by unique_ptr, and deleting
// them needs their full definitions.
Store::~Store() = default;

fs::path session_output_path_in(const fs::path& data_dir, std::string_view session_id) {
  std::u32string segment;
  // Works on code points, so a non-ASCII letter survives whole. For example "../x" becomes "___x",
  // then "x" after stripping, and the folder is "x_output".
  for (char32_t cp : text::to_u32(session_id)) {
    segment.push_back(cp == U'-' || cp == U'_' || unicode::is_alnum(cp) ? cp : U'_');
  }
  std::string name = text::strip_chars(text::from_u32(segment), "_");
  if (name.empty()) name = "session";
  return data_dir / (name + "_output");
}

fs::path Store::session_output_path(std::string_view session_id) const {
  return session_output_path_in(resolved_data_dir_, session_id);
}

std::unique_ptr<sql::Connection> Store::connect() const { return std::make_unique<sql::Connection>(db_path_); }

void Store::set_skills_catalog(SkillsCatalog catalog) {
  // skills_catalog_text() copies the hook under this same mutex and calls it after unlocking, so a
  // running catalogue never blocks this setter.
  std::lock_guard lock(hooks_mu_);
  skills_catalog_ = std::move(catalog);
}

void Store::add_session_cleanup(SessionCleanup cleanup) {
  std::lock_guard lock(hooks_mu_);
  session_cleanups_.push_back(std::move(cleanup));
}

void Store::add_delete_planner(DeletePlanner planner) {
  std::lock_guard lock(hooks_mu_);
  delete_planners_.push_back(std::move(planner));
}

namespace detail {

double now() { return clock::now_epoch(); }

std::optional<std::string> stored_or_null(const Json& value) {
  // A JSON null becomes nullopt, which binds as SQL NULL instead of the text "null".
  if (value.is_null()) return std::nullopt;
  return json_text::stored(value);
}

Json decode_or(const std::optional<std::string>& text, Json fallback) {
  // Absent, empty and unparsable text all give the fallback, so callers cannot tell them apart.
  if (!text || text->empty()) return fallback;
  auto parsed = json_text::parse(*text);
  return parsed ? std::move(*parsed) : std::move(fallback);
}

std::string resolve_path(std::string_view path) {
  auto resolved = tolva::fs::resolve(std::string(path));
  // When the path cannot be resolved, the caller gets it back unchanged.
  return resolved ? *resolved : std::string(path);
}

}  // namespace detail
}  // namespace tolva::store
