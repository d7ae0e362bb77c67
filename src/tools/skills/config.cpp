/*
 * Lists and edits skills as JSON items built from what is on disk. Listing and lookup by id share
 * one sorted inventory, so an id without a source resolves to the first match in the order the
 * list shows. Each change validates or looks up first, then writes skill files or enablement
 * switches. All changes but deletion end by reading the skill again, so the returned item shows
 * the stored result. No state is kept between calls; the data directory ties them together.
 */
#include "tools/skills/config.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "platform/fs.h"
#include "platform/text.h"
#include "store/errors.h"
#include "tools/fs/workspace_paths.h"
#include "tools/skills/skill_files.h"

namespace tolva::tools::skills {

namespace stdfs = std::filesystem;
using store::InvalidArgumentError;
using store::NotFoundError;

namespace {

// Folders and files a copied skill never needs.
constexpr const char* IMPORT_SKIPPED[] = {".git", "__pycache__", ".DS_Store"};

// Shadowed skills stay in, unlike in discover_skills. The folder is the last sort key, so two
// skills with equal rank and name still have a fixed order and an id lookup picks the same one
// each time.
std::vector<SkillManifest> config_inventory(const stdfs::path& data_dir) {
  std::vector<SkillManifest> out = discover_all_skills(data_dir);
  std::stable_sort(out.begin(), out.end(), [](const SkillManifest& a, const SkillManifest& b) {
    // Rank outweighs name: an agent skill "Zeta" (0, "zeta") comes before a user skill "alpha" (1,
    // "alpha").
    return std::make_tuple(source_rank(a.source), text::lower(a.name), a.directory.string()) <
           std::make_tuple(source_rank(b.source), text::lower(b.name), b.directory.string());
  });
  return out;
}

// Name, description and id come from the discovered manifest even when an override is in use;
// content and updatedAt follow the override.
Json config_item(const stdfs::path& data_dir, const SkillManifest& skill, const Json& enabled) {
  SkillManifest in_use = with_override(data_dir, skill);
  // with_override changes skill_md only when it applies an override, so comparing the paths is
  // enough.
  bool overridden = in_use.skill_md != skill.skill_md;
  Json out = Json::object();
  out["id"] = skill.id();
  out["name"] = skill.name;
  out["description"] = skill.description;
  // The id keeps the real source, for example "bundled:pdf" beside source "default";
  // find_skill_for_config accepts either prefix for a built-in skill.
  out["source"] = skill.builtin ? "default" : skill.source;
  out["enabled"] = is_enabled(enabled, skill.id());
  // An unreadable file gives empty content, so one bad skill does not make the whole list fail.
  out["content"] = text::sanitize_utf8(fs::read_file(in_use.skill_md.string()).value_or(""));
  out["overridden"] = overridden;
  out["updatedAt"] = in_use.updated_at;
  return out;
}

// The item of `id` after a change; NotFoundError "{missing}{id}" when it is gone.
Json refreshed_item(const stdfs::path& data_dir, const std::string& id, const std::string& missing) {
  auto skill = find_skill_for_config(data_dir, id);
  if (!skill) throw NotFoundError(missing + id);
  return config_item(data_dir, *skill, read_enablement(data_dir));
}

// Whether any skill of either root has this name or folder name, any case.
bool name_taken(const stdfs::path& data_dir, const std::string& name) {
  // Both names count because find_skill matches either one; a second skill sharing one of them
  // would be ambiguous there.
  std::string wanted = text::lower(name);
  for (const auto& skill : discover_all_skills(data_dir)) {
    if (text::lower(skill.name) == wanted || text::lower(skill.directory.filename().string()) == wanted) return true;
  }
  return false;
}

// A dangling link counts: something is there.
bool present(const stdfs::path& path) {
  // symlink_status looks at the link itself, whereas status would follow it and report a dangling
  // link as missing.
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found && !ec;
}

std::string new_skill_text(const std::string& name, const std::string& description) {
  // Both values are written as JSON text, so a line break in a description cannot end its header
  // line early.
  return "---\nname: " + json_text::text(Json(name)) + "\ndescription: " + json_text::text(Json(description)) +
         "\n---\n\n# " + name + "\n\nDescribe when and how Tolva should use this skill.";
}

// Copies `from` into `to` entry by entry. A link is recreated as the same link and
// never followed, so a link to a private file or a large folder copies nothing of it;
// `skip` (the copy's own folder, should it lie inside the source) is never entered.
void copy_tree(const stdfs::path& from, const stdfs::path& to, const stdfs::path& skip) {
  stdfs::create_directory(to);
  for (const auto& entry : stdfs::directory_iterator(from)) {
    const stdfs::path& path = entry.path();
    std::string name = path.filename().string();
    if (std::find(std::begin(IMPORT_SKIPPED), std::end(IMPORT_SKIPPED), name) != std::end(IMPORT_SKIPPED)) continue;
    // Entering the copy's own folder would go on copying what this call has just written, one
    // level deeper each time.
    if (path == skip) continue;
    // Links are not followed here, so a link to a folder takes the first branch instead of being
    // copied as a folder.
    stdfs::file_status status = entry.symlink_status();
    if (stdfs::is_symlink(status)) {
      // The link text is kept unchanged, so a relative link between two files of the skill refers
      // to the copied pair.
      stdfs::create_symlink(stdfs::read_symlink(path), to / name);
    } else if (stdfs::is_directory(status)) {
      copy_tree(path, to / name, skip);
    } else if (stdfs::is_regular_file(status)) {
      stdfs::copy_file(path, to / name);
    }
    // Sockets, pipes and devices are not part of a skill.
  }
}

// The folder a chosen path stands for; refuses anything but a folder holding SKILL.md
// or a SKILL.md file itself.
stdfs::path import_source(const Json& path) {
  std::string raw = path.is_string() ? text::strip(path.get<std::string>()) : "";
  if (raw.empty()) throw InvalidArgumentError("Skill path is required");
  // When resolving fails the raw text is kept, and the checks below decide whether it names
  // anything.
  stdfs::path source = fs::resolve(fs::expand_user(raw)).value_or(raw);
  std::error_code ec;
  // With an error_code a missing path answers false instead of throwing, so the user gets the
  // message about what to choose.
  if (stdfs::is_regular_file(source, ec)) {
    if (source.filename() != SKILL_FILE) throw InvalidArgumentError("Choose a skill folder or SKILL.md file");
    source = source.parent_path();
  } else if (!stdfs::is_directory(source, ec)) {
    throw InvalidArgumentError("Choose a skill folder or SKILL.md file");
  }
  if (!stdfs::is_regular_file(source / SKILL_FILE, ec)) {
    throw InvalidArgumentError("Selected folder does not contain SKILL.md");
  }
  return source;
}

}  // namespace

Json discover_skills_for_config(const stdfs::path& data_dir) {
  // Read once, so the whole list is judged by the same switches.
  Json enabled = read_enablement(data_dir);
  Json out = Json::array();
  for (const auto& skill : config_inventory(data_dir)) out.push_back(config_item(data_dir, skill, enabled));
  return out;
}

std::optional<SkillManifest> find_skill_for_config(const stdfs::path& data_dir, const std::string& id) {
  // The first colon splits, so a name may contain more of them: "user:a:b" gives source "user" and
  // name "a:b".
  size_t colon = id.find(':');
  std::optional<std::string> source;
  std::string name = id;
  if (colon != std::string::npos) {
    source = id.substr(0, colon);
    name = id.substr(colon + 1);
  }
  for (auto& skill : config_inventory(data_dir)) {
    // Names must match exactly, case included, unlike in name_taken and find_skill.
    if (skill.name != name) continue;
    if (!source || *source == skill.source || (skill.builtin && *source == "default")) return skill;
  }
  return std::nullopt;
}

Json create_skill_config(const stdfs::path& data_dir, const Json& name, const Json& description) {
  if (!name.is_string() || text::strip(name.get<std::string>()).empty()) {
    throw InvalidArgumentError("Skill name is required");
  }
  if (!description.is_null() && !description.is_string()) {
    throw InvalidArgumentError("Skill description must be a string");
  }
  // The safe name becomes folder name, header name and id alike, which is why "user:" + safe finds
  // the skill again below.
  std::string safe = safe_skill_name(name.get<std::string>());
  std::string summary = description.is_string() ? text::strip(description.get<std::string>()) : "";
  stdfs::path folder = user_skills_root(data_dir) / safe;
  // Anything at that path blocks the name, even a folder without SKILL.md, and so does a matching
  // skill in either root, built-in ones included.
  if (present(folder) || present(folder / SKILL_FILE) || name_taken(data_dir, safe)) {
    throw InvalidArgumentError("Skill already exists: " + safe);
  }
  write_skill_file(folder / SKILL_FILE, new_skill_text(safe, summary));
  write_provenance(folder, "user");
  return refreshed_item(data_dir, "user:" + safe, "Skill not found after create: ");
}

Json import_skill_config(const stdfs::path& data_dir, const Json& path) {
  stdfs::path source = import_source(path);
  // Read before copying, because the target folder is named after it; without a name in the header
  // it is the source folder's name.
  auto manifest = read_manifest(source / SKILL_FILE, "user", false);
  if (!manifest) throw InvalidArgumentError("Selected folder does not contain SKILL.md");
  std::string safe = safe_skill_name(manifest->name);
  stdfs::path root = user_skills_root(data_dir);
  stdfs::path target = root / safe;
  // The safe name, the source folder's name and the header name can each clash. A skill that
  // already lies in a root is refused too, since discovery finds its own name.
  if (present(target) || name_taken(data_dir, safe) || name_taken(data_dir, source.filename().string()) ||
      name_taken(data_dir, manifest->name)) {
    throw InvalidArgumentError("Skill already exists: " + safe);
  }
  std::string error;
  // copy_tree creates just the target folder, not its parents, so the root has to exist first.
  if (!fs::ensure_dir(root.string(), 0755, &error)) throw std::runtime_error(error);
  // A half-copied folder would block the next attempt as already existing, so a failure removes it
  // before the error goes on. This relies on the check above having found nothing at the target.
  try {
    copy_tree(source, target, target);
    // Written after the copy, since a provenance file may have come along with the source; one
    // saying "agent" would change the id looked up below.
    write_provenance(target, "user");
  } catch (...) {
    // The error_code form keeps a failed cleanup from replacing the original exception.
    std::error_code ec;
    stdfs::remove_all(target, ec);
    throw;
  }
  // Read again from the copy: without a header name the skill is named after its folder, which may
  // have changed from the source's name to `safe`.
  auto copied = read_manifest(target / SKILL_FILE, "user", false);
  return refreshed_item(data_dir, "user:" + (copied ? copied->name : safe), "Skill not found after import: ");
}

Json update_skill_config(const stdfs::path& data_dir, const std::string& id, const Json& enabled,
                         const Json& content) {
  auto skill = find_skill_for_config(data_dir, id);
  if (!skill) throw NotFoundError("Skill not found: " + id);
  if (!enabled.is_null()) {
    bool on = text::truthy(enabled);
    // Stored under the skill's own id, not the one passed in: "default:pdf" or plain "pdf" must
    // end up at "bundled:pdf", the key config_item reads.
    update_enablement(data_dir, [&](Json& switches) { switches[skill->id()] = on; });
  }
  // An empty string still counts as content; null or another type leaves the file untouched.
  if (content.is_string()) {
    // A built-in skill's own file stays as shipped; its override carries the edit.
    stdfs::path target = skill->builtin ? override_path(data_dir, skill->directory) : skill->skill_md;
    write_skill_file(target, content.get<std::string>());
  }
  return refreshed_item(data_dir, id, "Skill not found after update: ");
}

Json delete_skill_config(const stdfs::path& data_dir, const std::string& id) {
  auto skill = find_skill_for_config(data_dir, id);
  if (!skill) throw NotFoundError("Skill not found: " + id);
  if (skill->builtin) throw InvalidArgumentError("Default skills cannot be removed");
  // Judged on resolved paths: a linked folder that leads out of the user root is not ours.
  auto folder = fs::resolve(skill->directory.string());
  auto root = fs::resolve(user_skills_root(data_dir).string());
  // The containment test compares path text, so both sides are resolved first. The root itself is
  // excluded because a SKILL.md lying directly in it would make this delete every user skill.
  if (!folder || !root || *folder == *root || !fs::is_under_lexically(*folder, *root)) {
    throw InvalidArgumentError("Only custom skills can be removed");
  }
  // remove_all removes links themselves and never descends through them.
  stdfs::remove_all(*folder);
  std::error_code ec;
  // skill->directory is the path discovery walked, links included. If it is a link, its target has
  // just been removed, so the link left dangling goes as well.
  if (stdfs::is_symlink(stdfs::symlink_status(skill->directory, ec))) stdfs::remove(skill->directory, ec);
  // Dropping the switch keeps a later skill with the same id from inheriting the old setting.
  update_enablement(data_dir, [&](Json& switches) { switches.erase(skill->id()); });
  Json out = Json::object();
  out["deleted"] = true;
  out["id"] = id;
  return out;
}

Json restore_default_skill(const stdfs::path& data_dir, const std::string& id) {
  auto skill = find_skill_for_config(data_dir, id);
  if (!skill || !skill->builtin) throw NotFoundError("Default skill not found: " + id);
  // Removing a file that does not exist is no error, so restoring an unedited skill simply returns
  // its current item.
  stdfs::remove(override_path(data_dir, skill->directory));
  return refreshed_item(data_dir, id, "Skill not found after restore: ");
}

}  // namespace tolva::tools::skills
