#include "backend_requests.h"

#include "platform/text.h"

namespace tolva::chat {
namespace {

constexpr size_t DETAIL_CHARS = 400;
constexpr const char* NO_BROWSER = "The browser is unavailable in the terminal client";

}  // namespace

std::string permission_question(const Json& params) {
  std::string tool = json_text::get_string(params, "toolName", "a tool");
  std::string summary = text::strip(json_text::get_string(params, "summary"));
  std::string out = "Permission: " + tool + (summary.empty() ? "" : " - " + summary) + "\n";
  std::string detail = text::strip(json_text::get_string(params, "detail"));
  if (!detail.empty() && detail != summary) {
    if (text::cp_len(detail) > DETAIL_CHARS) detail = text::cp_cut(detail, DETAIL_CHARS) + "...";
    for (const auto& line : text::splitlines(detail)) out += "  " + line + "\n";
  }
  return out;
}

std::optional<Json> permission_answer(const std::string& typed) {
  std::string t = text::lower(text::strip(typed));
  if (t == "y" || t == "yes" || t == "o" || t == "once") return Json{{"approved", true}, {"scope", "once"}};
  if (t == "a" || t == "always" || t == "s" || t == "session") return Json{{"approved", true}, {"scope", "session"}};
  if (t.empty() || t == "n" || t == "no" || t == "d" || t == "deny") return permission_refusal("Denied by the user");
  return std::nullopt;
}

Json permission_refusal(const std::string& reason) { return Json{{"approved", false}, {"reason", reason}}; }

std::string clarify_question(const Json& params) {
  std::string out = "Question: " + text::strip(json_text::get_string(params, "question")) + "\n";
  int n = 0;
  for (const Json& option : json_text::get_array(params, "options")) {
    out += "  " + std::to_string(++n) + ". " + (option.is_string() ? option.get<std::string>() : text::py_str(option)) +
           "\n";
  }
  return out;
}

Json clarify_answer(const std::string& typed, const Json& params) {
  std::string t = text::strip(typed);
  if (t.empty()) return clarify_cancelled();
  Json options = json_text::get_array(params, "options");
  bool all_digits = t.find_first_not_of("0123456789") == std::string::npos && t.size() < 6;
  if (all_digits) {
    size_t pick = std::stoul(t);
    if (pick >= 1 && pick <= options.size()) {
      const Json& option = options[pick - 1];
      return Json{{"answer", option.is_string() ? option.get<std::string>() : text::py_str(option)},
                  {"cancelled", false}};
    }
  }
  return Json{{"answer", t}, {"cancelled", false}};
}

Json clarify_cancelled() { return Json{{"answer", nullptr}, {"cancelled", true}}; }

std::optional<Json> unserved_request_answer(const std::string& method, const Json& params) {
  if (method == "artifacts/open") {
    return Json{{"opened", false},
                {"reason", "The terminal client cannot open files: " + json_text::get_string(params, "path")}};
  }
  if (method.rfind("browser/", 0) == 0) return Json{{"error", NO_BROWSER}, {"reason", NO_BROWSER}};
  return std::nullopt;
}

}  // namespace tolva::chat
