/*
 * Works out where skill data lives on disk and reads and writes the small JSON records kept there.
 * Paths under the data folder start from resolved_data_dir, so readers and writers given the same
 * folder agree on the file. Reads are forgiving: a missing or malformed record becomes an empty
 * object or nullopt. Writes go through write_skill_file, which throws on failure. A change of the
 * enablement file is a read, a callback and a write under one mutex, while plain reads take no
 * lock.
 */
#include "tools/skills/skill_files.h"

#include <mutex>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "tools/fs/workspace_paths.h"

namespace tolva::tools::skills {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t MAX_SAFE_NAME_CHARS = 80;

// Guards every read-modify-write of the enablement file in this process.
std::mutex& enablement_lock() {
  static auto* lock = new std::mutex;  // never destroyed: workers may still use it at exit
  return *lock;
}

stdfs::path enablement_file(const stdfs::path& data_dir) { return resolved_data_dir(data_dir) / "skills_config.json"; }

// The whole file as an object; {} when it is missing, unreadable or malformed.
Json read_config(const stdfs::path& data_dir) {
  auto bytes = fs::read_file(enablement_file(data_dir).string());
  if (!bytes) return Json::object();
  auto parsed = json_text::parse(*bytes);
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

// A copy whose object keys are sorted at every level, as the file is written.
Json sorted_keys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Holds pointers into `value`, which outlives this call, so subtrees are not copied just to be
  // ordered.
  std::map<std::string, const Json*> order;
  for (auto it = value.begin(); it != value.end(); ++it) order[it.key()] = &it.value();
  Json out = Json::object();
  for (const auto& [key, item] : order) out[key] = sorted_keys(*item);
  return out;
}

}  // namespace

stdfs::path resolved_data_dir(const stdfs::path& data_dir) {
  std::string given = data_dir.empty() ? std::string(".") : fs::expand_user(data_dir.string());
  if (auto out = fs::resolve(given)) return *out;
  // With an error_code, current_path returns an empty path on failure instead of throwing.
  std::error_code ec;
  return stdfs::current_path(ec);
}

stdfs::path user_skills_root(const stdfs::path& data_dir) { return resolved_data_dir(data_dir) / "skills"; }

std::optional<stdfs::path> builtin_skills_root() {
  std::optional<std::string> dir;
  try {
    dir = builtin_skills_dir();
  } catch (...) {
    // Locating the built-in skills is best effort.
  }
  if (!dir) return std::nullopt;
  return stdfs::path(*dir);
}

stdfs::path override_path(const stdfs::path& data_dir, const stdfs::path& skill_dir) {
  // Only the last path component counts: a skill folder `/opt/skills/pdf` maps to
  // `skill_overrides/pdf/SKILL.md`.
  return resolved_data_dir(data_dir) / "skill_overrides" / skill_dir.filename() / SKILL_FILE;
}

void write_skill_file(const stdfs::path& path, std::string_view bytes) {
  std::string error;
  // The folder must exist before the file can be written into it; `||` stops at the first failure,
  // so `error` describes that one.
  if (!fs::ensure_dir(path.parent_path().string(), 0755, &error) ||
      !fs::write_file_atomic(path.string(), bytes, 0644, &error)) {
    throw std::runtime_error(error);
  }
}

std::optional<std::string> provenance_creator(const stdfs::path& skill_dir) {
  auto bytes = fs::read_file((skill_dir / PROVENANCE_FILE).string());
  if (!bytes) return std::nullopt;
  auto parsed = json_text::parse(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return json_text::get_opt_string(*parsed, "createdBy");
}

void write_provenance(const stdfs::path& skill_dir, std::string_view created_by) {
  Json record = Json::object();
  record["createdBy"] = created_by;
  record["updatedAt"] = clock::now_epoch();
  write_skill_file(skill_dir / PROVENANCE_FILE, json_text::dump(record, json_text::Form::Stored));
}

Json read_enablement(const stdfs::path& data_dir) {
  return json_text::get_object(read_config(data_dir), "enabled");
}

bool is_enabled(const Json& enabled, const std::string& skill_id) {
  const Json* value = json_text::find(enabled, skill_id);
  // With `{"pdf": false}`, "pdf" is off and a skill that is not listed is on.
  return !value || text::truthy(*value);
}

void update_enablement(const stdfs::path& data_dir, const std::function<void(Json& enabled)>& change) {
  // Held from the read to the write, or two toggles could start from the same old content and one
  // would be lost. `change` must not call update_enablement itself: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(enablement_lock());
  Json config = read_config(data_dir);
  // Only this object is handed to `change`; the other top-level keys stay in `config` and are
  // written back.
  Json enabled = json_text::get_object(config, "enabled");
  change(enabled);
  config["enabled"] = std::move(enabled);
  // Non-ASCII text is escaped, and invalid UTF-8 is replaced instead of making dump throw.
  std::string bytes = sorted_keys(config).dump(2, ' ', true, Json::error_handler_t::replace);
  write_skill_file(enablement_file(data_dir), bytes);
}

std::string safe_skill_name(std::string_view name) {
  std::u32string out;
  for (char32_t cp : text::to_u32(text::strip(name))) {
    out.push_back(cp == U'_' || cp == U'-' || unicode::is_alnum(cp) ? cp : U'-');
  }
  std::string safe = text::cp_cut(text::strip_chars(text::from_u32(out), "-_"), MAX_SAFE_NAME_CHARS);
  return safe.empty() ? "skill" : safe;
}

}  // namespace tolva::tools::skills
