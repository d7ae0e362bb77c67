/*
 * Filters and orders the saved sessions of one folder, prints them as a numbered list and checks
 * the number typed in reply. The list's numbering follows the order of the vector it is given, so
 * a picked number is meaningful only against that same vector.
 */
#include "workspace_sessions.h"

#include <algorithm>
#include <filesystem>

#include "platform/text.h"

namespace tolva::chat {

namespace {

constexpr size_t TITLE_CHARS = 60;

// A session without a numeric time counts as 0, which puts it behind those with a positive one.
double updated_at(const Json& session) {
  const Json* v = json_text::find(session, "updatedAt");
  return v && v->is_number() ? v->get<double>() : 0.0;
}

}  // namespace

bool same_folder(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  // A trailing slash names the same folder.
  if ((fs::path(a) / "").lexically_normal() == (fs::path(b) / "").lexically_normal()) return true;
  // Reached when the spellings differ, as with a symbolic link. With the error code, a path that
  // cannot be examined gives false instead of throwing.
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

std::vector<Json> sessions_of_workspace(const Json& listed, const std::optional<std::string>& workspace) {
  std::vector<Json> out;
  if (!listed.is_array()) return out;
  for (const Json& s : listed) {
    auto path = text::optional_string(json_text::find(s, "workspacePath"));
    // Without a workspace only sessions lacking a path match; with one, a session lacking a path
    // never does.
    if (workspace ? path && same_folder(*path, *workspace) : !path) out.push_back(s);
  }
  // Stable, so sessions with equal times keep their listed order.
  std::stable_sort(out.begin(), out.end(), [](const Json& x, const Json& y) { return updated_at(x) > updated_at(y); });
  return out;
}

std::vector<std::string> session_choices(const std::vector<Json>& sessions) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < sessions.size(); ++i) {
    const Json& s = sessions[i];
    std::string title = text::strip(json_text::get_string(s, "title"));
    int64_t count = json_text::get_int(s, "messageCount");
    std::string id = json_text::get_string(s, "id");
    lines.push_back("  " + std::to_string(i + 1) + ". " + (title.empty() ? "(untitled)" : text::cp_cut(title, TITLE_CHARS)) +
                    "  (" + std::to_string(count) + (count == 1 ? " message" : " messages") + ", id " +
                    id.substr(0, 8) + ")");
  }
  return lines;
}

std::optional<size_t> picked_number(const std::string& typed, size_t count) {
  auto n = text::py_int(Json(text::strip(typed)));
  // The result stays 1-based, so a caller subtracts 1 to index the sessions. Testing for below 1
  // first keeps negatives out of the unsigned cast.
  if (!n || *n < 1 || static_cast<size_t>(*n) > count) return std::nullopt;
  return static_cast<size_t>(*n);
}

std::string workspace_line(const std::optional<std::string>& chosen, const Json& session) {
  // A chosen folder takes precedence, and the session's own path is then not consulted.
  if (chosen) return "Workspace: " + *chosen;
  std::string managed = json_text::get_string(session, "workspacePath");
  return "Workspace: " + (managed.empty() ? std::string("a folder the backend manages") : managed) +
         " (managed by the backend)";
}

}  // namespace tolva::chat
