/*
 * Gives the model four tools over the skill folders and registers them with their JSON schemas. A
 * handler takes the call's arguments and the tool context, gets the data folder from the context,
 * and returns a JSON object; an unknown skill or action comes back as an `error` field, not as an
 * exception. Viewing and using a skill share load_skill, so both read the same text. Managing a
 * skill first turns the name into a folder name, then asks for permission, and only then touches
 * the disk.
 */
#include "tools/skills/skill_tools.h"

#include "platform/fs.h"
#include "platform/text.h"
#include "tools/skills/discovery.h"
#include "tools/skills/search.h"
#include "tools/skills/skill_files.h"
#include "tools/tool_registry.h"

namespace tolva::tools::skills {

namespace stdfs = std::filesystem;

namespace {

// Counted in code points, as text::cp_cut counts, so the cut does not split a character.
constexpr size_t PERMISSION_DETAIL_CHARS = 1000;

// With no data folder set this is an empty path, which resolved_data_dir in turn takes as the
// current folder.
stdfs::path data_dir_of(const ToolContext& context) { return context.workspace.data_dir.value_or(""); }

Json string_property(const char* description = nullptr) {
  Json out = {{"type", "string"}};
  if (description) out["description"] = description;
  return out;
}

// `required` is left out when it is empty, as for skills_list, whose only argument is optional.
Json object_schema(Json properties, Json required) {
  Json out = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

// The query as the hint shows it: in single quotes, or double quotes when it holds one.
std::string hint_quoted(const std::string& query) {
  return query.find('\'') == std::string::npos ? "'" + query + "'" : "\"" + query + "\"";
}

// Without a query this browses: the first MAX_BROWSE_RESULTS enabled skills in discovery order.
// With one, search_skills picks the skills and their order, and an empty result carries a hint on
// how to retry.
Json skills_list(const Json& arguments, const ToolContext& context) {
  std::vector<SkillManifest> skills = discover_enabled_skills(data_dir_of(context));
  const Json* raw = json_text::find(arguments, "query");
  std::optional<std::string> query = raw ? optional_string(*raw) : std::nullopt;
  Json found = Json::array();
  if (!query) {
    for (size_t i = 0; i < skills.size() && i < MAX_BROWSE_RESULTS; ++i) found.push_back(skill_object(skills[i]));
    return Json{{"skills", std::move(found)}};
  }
  for (const auto& skill : search_skills(skills, *query)) found.push_back(skill_object(skill));
  Json out = {{"skills", std::move(found)}};
  // `found` has been moved into `out`, so emptiness has to be tested on `out`.
  if (out["skills"].empty()) {
    out["hint"] = "No skills matched " + hint_quoted(*query) +
                  ". Matching is keyword-based: retry with one or two short keywords (e.g. 'threejs', 'pdf', "
                  "'design'), or call skills_list with no query to browse all skills.";
  }
  return out;
}

// The enabled skill and the text of its SKILL.md in use; nullopt when either is missing.
std::optional<std::pair<SkillManifest, std::string>> load_skill(const ToolContext& context, const std::string& name) {
  auto skill = find_skill(data_dir_of(context), name);
  if (!skill) return std::nullopt;
  auto bytes = fs::read_file(skill->skill_md.string());
  if (!bytes) return std::nullopt;
  // The file may hold any bytes; they are made valid UTF-8 here because the text goes into a JSON
  // result.
  return std::make_pair(std::move(*skill), text::sanitize_utf8(*bytes));
}

Json skill_view(const Json& arguments, const ToolContext& context) {
  std::string name = require_string(arguments, "name");
  auto loaded = load_skill(context, name);
  if (!loaded) return Json{{"error", "Skill not found: " + name}};
  // These names refer into `loaded`, which must stay alive until the result is built.
  const auto& [skill, content] = *loaded;
  return Json{{"name", skill.name}, {"source", skill.source}, {"path", skill.skill_md.string()}, {"content", content}};
}

Json skill_use(const Json& arguments, const ToolContext& context) {
  std::string name = require_string(arguments, "name");
  auto loaded = load_skill(context, name);
  if (!loaded) return Json{{"error", "Skill not found: " + name + ". Call skills_list to see available skills."}};
  const auto& [skill, content] = *loaded;
  Json files = bundled_files(skill.directory);
  // Chosen before `files` is moved into the result below; after the move `files.empty()` would say
  // nothing useful.
  std::string note = files.empty() ? "Follow these instructions."
                                   : "Follow these instructions. Run any bundled script by its absolute path (e.g. "
                                     "terminal: python3 <path>) and read references/templates with read_file.";
  return Json{{"name", skill.name},         {"source", skill.source}, {"directory", skill.directory.string()},
              {"content", content},         {"files", std::move(files)}, {"note", std::move(note)}};
}

// Serves both create and update: the action changes the permission title and the result, not the
// way the file is written. `content` is required before the user is asked, so a call without it
// does not raise a prompt.
Json write_agent_skill(const std::string& action, const std::string& name, const stdfs::path& target,
                       const Json& arguments, const ToolContext& context) {
  std::string content = require_string(arguments, "content");
  // Upper-cases the first character for the title: "create" is split into "c" and "reate" and
  // becomes "Create".
  std::string verb = text::upper(text::cp_cut(action, 1)) + text::cp_slice(action, 1);
  // A value here is the refusal to hand back to the model; nothing has been written at this point.
  if (auto denied = require_permission(context, "skill_manage", verb + " skill " + name,
                                       text::cp_cut(content, PERMISSION_DETAIL_CHARS),
                                       Json{{"action", action}, {"name", name}})) {
    return *denied;
  }
  // The text goes first and creates the folder. If it throws, the provenance file is left
  // untouched, so a failed write does not mark the skill as the agent's.
  write_skill_file(target, content);
  write_provenance(target.parent_path(), "agent");
  return Json{{"name", name}, {"path", target.string()}, {"action", action}, {"source", "agent"}};
}

Json delete_agent_skill(const std::string& action, const std::string& name, const stdfs::path& target,
                        const ToolContext& context) {
  // The user is shown the full path of the file that would go. Whether it exists is checked only
  // after approval.
  if (auto denied = require_permission(context, "skill_manage", "Delete skill " + name, target.string(),
                                       Json{{"action", action}, {"name", name}})) {
    return *denied;
  }
  // Takes the error_code form so that a failed lookup counts as "not found" instead of throwing.
  std::error_code ec;
  if (!stdfs::is_regular_file(target, ec)) return Json{{"error", "User skill not found: " + name}};
  // Only the text goes: the folder and its other files stay.
  stdfs::remove(target);
  return Json{{"name", name}, {"deleted", true}};
}

Json skill_manage(const Json& arguments, const ToolContext& context) {
  std::string action = require_string(arguments, "action");
  // Slashes and dots become "-", so the name stays a single folder below the user skills root:
  // "../x" turns into "---x" and then "x". The results report this name, not the one that was
  // passed in.
  std::string name = safe_skill_name(require_string(arguments, "name"));
  stdfs::path target = user_skills_root(data_dir_of(context)) / name / SKILL_FILE;
  if (action == "create" || action == "update") return write_agent_skill(action, name, target, arguments, context);
  if (action == "delete") return delete_agent_skill(action, name, target, context);
  return Json{{"error", "Unsupported skill action: " + action}};
}

}  // namespace

// Adds the four tools to `registry`. The handlers are plain functions that keep no state between
// calls.
void register_skill_tools(ToolRegistry& registry) {
  registry.register_tool({
      .name = "skills_list",
      .description = "Search available Tolva skills. Query keywords are matched against skill names, tags, and "
                     "descriptions and results are ranked; omit query to list all skills.",
      .parameters = object_schema({{"query", string_property()}}, Json::array()),
      .handler = skills_list,
      .category = "skills",
  });
  registry.register_tool({
      .name = "skill_view",
      .description = "Read a skill document by name.",
      .parameters = object_schema({{"name", string_property()}}, Json::array({"name"})),
      .handler = skill_view,
      .category = "skills",
  });
  registry.register_tool({
      .name = "skill_use",
      .description = "Load a skill's full instructions and bundled resources (scripts, references, templates) on "
                     "demand. Call this when a task matches a skill from the catalog; then follow its instructions, "
                     "running any bundled scripts by their absolute path with terminal or execute_code.",
      .parameters = object_schema({{"name", string_property()}}, Json::array({"name"})),
      .handler = skill_use,
      .category = "skills",
  });
  // `content` is described here but not listed as required, because delete has no use for it;
  // write_agent_skill demands it for the other two actions.
  Json manage_properties = {
      {"action", {{"type", "string"}, {"enum", {"create", "update", "delete"}}}},
      {"name", string_property("Skill name; turned into a safe folder name.")},
      {"content", string_property("The full SKILL.md text (create, update).")},
  };
  registry.register_tool({
      .name = "skill_manage",
      .description = "Create, update, or delete a user skill in Tolva app data.",
      .parameters = object_schema(std::move(manage_properties), Json::array({"action", "name"})),
      .handler = skill_manage,
      .mutating = true,
      .category = "skills",
  });
}

}  // namespace tolva::tools::skills
