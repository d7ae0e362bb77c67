#include "tools/scratch_note.h"

#include <filesystem>

#include "platform/fs.h"
#include "platform/text.h"
#include "tools/fs/workspace_paths.h"
#include "tools/tool_registry.h"

namespace tolva::tools {

namespace {

bool slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

Json scratch_note_parameters() {
  return Json{
      {"type", "object"},
      {"properties",
       {
           {"name", {{"type", "string"}, {"description", "Short note name (slug)."}}},
           {"content", {{"type", "string"}, {"description", "Complete note contents."}}},
       }},
      {"required", Json::array({"name", "content"})},
  };
}

Json save_note(const Json& arguments, const ToolContext& context) {
  const Json* name_value = json_text::find(arguments, "name");
  std::string name = name_value && name_value->is_string() ? name_value->get<std::string>() : "note";
  const Json* content_value = json_text::find(arguments, "content");
  std::string content = content_value && content_value->is_string() ? content_value->get<std::string>()
                                                                     : require_string(arguments, "content");
  std::string slug = scratch_note_slug(name);

  std::optional<std::string> base = effective_workspace(context, /*create=*/true);
  if (!base) return Json{{"success", false}, {"error", "No scratch space is available in this session."}};
  std::filesystem::path rel_dir = std::filesystem::path(".tolva") / "ask-notes";
  std::string file_name = slug + ".md";
  std::string error;
  // Folder by folder and without following links: a repository may ship `.tolva` or
  // the note itself as a link that leads out of the workspace.
  if (!fs::write_file_below(*base, rel_dir, file_name, content, 0644, &error)) {
    return Json{{"success", false}, {"error", "Could not save the note: " + error}};
  }
  return Json{{"success", true},
              {"note", slug},
              {"path", (std::filesystem::path(*base) / rel_dir / file_name).string()},
              {"chars", text::cp_len(content)}};
}

}  // namespace

std::string scratch_note_slug(std::string_view name) {
  std::string stripped = text::strip(name);
  std::string slug;
  for (char c : stripped) {
    if (slug_char(c)) {
      slug += c;
    } else if (slug.empty() || slug.back() != '-') {
      slug += '-';
    }
  }
  slug = text::cp_cut(text::strip_chars(slug, "-"), SCRATCH_NOTE_SLUG_MAX_CHARS);
  return slug.empty() ? "note" : slug;
}

void register_scratch_note(ToolRegistry& registry) {
  registry.register_tool({
      .name = "scratch_note",
      .description =
          "Save or update a private scratch note to organize your thinking. Notes are temporary working memory for "
          "this conversation only: they are not shown to the user and are not part of any deliverable. Writing the "
          "same name again overwrites that note; read it back with read_file at the returned path.",
      .parameters = scratch_note_parameters(),
      .handler = save_note,
      .mutating = false,
      .category = "productivity",
      .approval = "never",
  });
}

}  // namespace tolva::tools
