/*
 * Cuts a reply down to one brace-delimited slice and leaves the syntax check to the JSON parser.
 */
#include "guards/extract_json.h"

#include "platform/text.h"

namespace tolva::guards {

std::optional<Json> extract_json(std::string_view reply, std::string* error) {
  std::string text = text::strip(reply);
  if (text::starts_with(text, "```")) {
    // The text opens with the fence, so piece 1 is the fenced body, even when no closing fence
    // follows.
    auto pieces = text::split(text, "```");
    if (pieces.size() >= 2) {
      text = pieces[1];
      std::string body = text::lstrip(text);
      if (text::lower(text::cp_cut(body, 4)) == "json") text = body.substr(4);
    }
  }
  size_t start = text.find('{');
  size_t end = text.rfind('}');
  if (start == std::string::npos || end == std::string::npos || end < start) {
    if (error) *error = "no JSON object found";
    return std::nullopt;
  }
  return json_text::parse(std::string_view(text).substr(start, end - start + 1), error);
}

}  // namespace tolva::guards
