/*
 * Walks the user root and then the built-in one and turns each readable SKILL.md into a manifest.
 * The functions build on each other: the full list is stripped of repeated names, then filtered by
 * the enablement switches with overrides applied, and lookup by name searches that result. Walking
 * the user root first is what lets its skills win over built-in ones of the same name. Folders and
 * files that cannot be read are passed over instead of ending the listing.
 */
#include "tools/skills/discovery.h"

#include <algorithm>
#include <set>

#include "platform/fs.h"
#include "platform/text.h"
#include "tools/skills/frontmatter.h"
#include "tools/skills/skill_files.h"

namespace tolva::tools::skills {

namespace stdfs = std::filesystem;

namespace {

// The folder's entries sorted by name; none when it cannot be listed.
std::vector<stdfs::directory_entry> sorted_entries(const stdfs::path& dir) {
  std::vector<stdfs::directory_entry> out;
  std::error_code ec;
  // An error while advancing ends the loop and keeps the entries gathered so far.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  // A directory iterator promises no order; sorting makes walks repeatable, and with them the
  // choice of which duplicate name is kept.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return out;
}

// Links are followed, so a linked SKILL.md counts; a missing path or an error gives false.
bool is_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

bool is_dir(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

// Depth first with each folder's entries sorted: the SKILL.md files come out in sorted
// path order. Linked folders are followed; `visited` holds resolved folders, so a link
// loop or a second link to the same folder adds nothing.
void walk(const stdfs::path& dir, std::set<std::string>& visited, std::vector<stdfs::path>& out) {
  // Only the set holds resolved paths. The walk goes on with the path as reached, so a manifest's
  // directory keeps any link it was found through, which delete_skill_config relies on.
  auto real = fs::resolve(dir.string());
  if (!real || !visited.insert(*real).second) return;
  for (const auto& entry : sorted_entries(dir)) {
    const stdfs::path& path = entry.path();
    // A SKILL.md does not stop the walk, so a skill nested in another skill's folder is found as
    // well.
    if (path.filename() == SKILL_FILE && is_file(path)) {
      out.push_back(path);
    } else if (is_dir(path)) {
      walk(path, visited, out);
    }
  }
}

void discover_root(const stdfs::path& root, const std::string& source, bool builtin, std::vector<SkillManifest>& out) {
  if (!is_dir(root)) return;
  // Fresh for each root, so a folder reachable from both is listed under both.
  std::set<std::string> visited;
  std::vector<stdfs::path> files;
  walk(root, visited, files);
  for (const auto& file : files) {
    if (auto skill = read_manifest(file, source, builtin)) out.push_back(std::move(*skill));
  }
}

// `root` stays the same through the recursion because names are relative to it; `out` is shared,
// so the limit counts files of the whole tree, not of one folder.
void collect_files(const stdfs::path& root, const stdfs::path& dir, Json& out) {
  for (const auto& entry : sorted_entries(dir)) {
    if (out.size() >= MAX_BUNDLED_FILES) return;
    const stdfs::path& path = entry.path();
    std::string name = path.filename().string();
    std::error_code ec;
    // Linked folders are not entered: a link may lead anywhere, or back up the tree.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      if (name != "__pycache__") collect_files(root, path, out);
      continue;
    }
    if (name == SKILL_FILE || name == PROVENANCE_FILE || text::ends_with(name, ".pyc") || !is_file(path)) continue;
    // For root /s/pdf the file /s/pdf/scripts/run.py gets the name "scripts/run.py".
    out.push_back(Json{{"name", path.lexically_relative(root).generic_string()}, {"path", path.string()}});
  }
}

}  // namespace

int source_rank(const std::string& source) {
  if (source == "agent") return 0;
  if (source == "user") return 1;
  return 2;
}

std::optional<SkillManifest> read_manifest(const stdfs::path& skill_md, const std::string& default_source,
                                           bool builtin) {
  auto bytes = fs::read_file(skill_md.string());
  auto mtime = fs::modified_seconds(skill_md.string());
  // A file that vanishes between the two reads gives no manifest rather than a partial one.
  if (!bytes || !mtime) return std::nullopt;
  SkillManifest skill;
  skill.skill_md = skill_md;
  skill.directory = skill_md.parent_path();
  // The fallback name, replaced below by a non-empty header name: /s/pdf/SKILL.md without one is
  // called "pdf".
  skill.name = skill.directory.filename().string();
  if (auto header = parse_frontmatter(text::sanitize_utf8(*bytes))) {
    if (auto it = header->fields.find("name"); it != header->fields.end() && !it->second.empty()) skill.name = it->second;
    if (auto it = header->fields.find("description"); it != header->fields.end()) skill.description = it->second;
    skill.tags = std::move(header->tags);
  }
  // Provenance can only turn the source into "agent"; any other creator leaves the default of the
  // root.
  skill.source = provenance_creator(skill.directory) == "agent" ? "agent" : default_source;
  skill.updated_at = *mtime;
  skill.builtin = builtin;
  return skill;
}

std::vector<SkillManifest> discover_all_skills(const stdfs::path& data_dir) {
  std::vector<SkillManifest> out;
  discover_root(user_skills_root(data_dir), "user", false, out);
  if (auto builtin = builtin_skills_root()) discover_root(*builtin, "bundled", true, out);
  return out;
}

std::vector<SkillManifest> discover_skills(const stdfs::path& data_dir) {
  std::vector<SkillManifest> out;
  std::set<std::string> seen;
  for (auto& skill : discover_all_skills(data_dir)) {
    // Duplicates must go before the sort, while the list is in walk order: the user root comes
    // first, and of two user skills with one name the earlier path stays.
    if (seen.insert(text::lower(skill.name)).second) out.push_back(std::move(skill));
  }
  std::stable_sort(out.begin(), out.end(), [](const SkillManifest& a, const SkillManifest& b) {
    int ra = source_rank(a.source), rb = source_rank(b.source);
    if (ra != rb) return ra < rb;
    return text::lower(a.name) < text::lower(b.name);
  });
  return out;
}

SkillManifest with_override(const stdfs::path& data_dir, SkillManifest skill) {
  if (!skill.builtin) return skill;
  stdfs::path override_md = override_path(data_dir, skill.directory);
  if (!is_file(override_md)) return skill;
  // If the override vanishes after the check above, the skill keeps its own file and time.
  if (auto mtime = fs::modified_seconds(override_md.string())) {
    skill.skill_md = override_md;
    skill.updated_at = *mtime;
  }
  return skill;
}

std::vector<SkillManifest> discover_enabled_skills(const stdfs::path& data_dir) {
  Json enabled = read_enablement(data_dir);
  std::vector<SkillManifest> out;
  // Filtering comes after shadowing, so switching off a user skill does not bring back the
  // built-in one of the same name.
  for (auto& skill : discover_skills(data_dir)) {
    if (is_enabled(enabled, skill.id())) out.push_back(with_override(data_dir, std::move(skill)));
  }
  return out;
}

std::optional<SkillManifest> find_skill(const stdfs::path& data_dir, const std::string& name) {
  std::string wanted = text::lower(text::strip(name));
  // The list is sorted by source rank and name, so an earlier skill matching by folder name beats
  // a later one matching by its own name.
  for (auto& skill : discover_enabled_skills(data_dir)) {
    if (text::lower(skill.name) == wanted || text::lower(skill.directory.filename().string()) == wanted) return skill;
  }
  return std::nullopt;
}

Json bundled_files(const stdfs::path& directory) {
  Json out = Json::array();
  collect_files(directory, directory, out);
  return out;
}

// After with_override, `path` may point at the override while `directory` still names the skill's
// own folder, where its other files lie.
Json skill_object(const SkillManifest& skill) {
  Json out = Json::object();
  out["name"] = skill.name;
  out["description"] = skill.description;
  out["source"] = skill.source;
  out["tags"] = skill.tags;
  out["path"] = skill.skill_md.string();
  out["directory"] = skill.directory.string();
  out["updatedAt"] = skill.updated_at;
  return out;
}

}  // namespace tolva::tools::skills
