/*
 * Extracts exit codes, output text and line counts from tool-call records whose JSON text may stop
 * partway. The backend's cut marker is stripped first, then a full JSON parse is tried, and the
 * partial scanners read members straight from the raw text when that parse yields no object.
 * Command results and file changes both take this path, and a patch's diff goes on to be counted
 * line by line for one path. No state is kept between calls.
 */
#include "tool_activity.h"

#include "platform/text.h"

namespace tolva::chat {

namespace {

// The backend's marker after a cut text: "\n…(+N more chars)".
constexpr std::string_view CUT_MARKER = "\n\u2026(+";

// Both the marker and the closing words must be present, so output that merely contains one of
// them is not taken as cut. `kept` is written only when the result is true.
bool was_cut(std::string_view text, std::string* kept) {
  size_t at = text.rfind(CUT_MARKER);
  if (at == std::string_view::npos || !text::ends_with(text, " more chars)")) return false;
  if (kept) *kept = std::string(text.substr(0, at));
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of string member `key` in JSON text that may end anywhere: as much of the
// string as is there.
std::optional<std::string> partial_string_member(std::string_view json, std::string_view key) {
  // The needle has no space before the colon; spaces after it are skipped below.
  std::string needle = "\"" + std::string(key) + "\":";
  size_t at = json.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + needle.size();
  while (i < json.size() && json[i] == ' ') ++i;
  if (i >= json.size() || json[i] != '"') return std::nullopt;
  std::string out;
  char32_t high = 0;
  // Escapes are consumed inside the body, so an escaped quote never ends the loop; only a bare
  // quote or the end of the text does.
  for (++i; i < json.size() && json[i] != '"'; ++i) {
    char c = json[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= json.size()) break;
    switch (json[i]) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        // An escape with fewer than four digits left is dropped, and the text decoded so far is
        // returned.
        if (i + 4 >= json.size()) return out;
        char32_t cp = 0;
        for (int k = 1; k <= 4; ++k) cp = cp * 16 + static_cast<char32_t>(std::max(0, hex_value(json[i + k])));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          high = cp;
          continue;
        }
        if (cp >= 0xDC00 && cp < 0xE000 && high) cp = 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00);
        high = 0;
        text::append_utf8(out, cp);
        break;
      }
      default: out.push_back(json[i]);
    }
  }
  return out;
}

// Text ending in `"exitCode":1` gives nullopt, since the number might have continued, while
// `"exitCode":1,` gives 1.
std::optional<int64_t> partial_int_member(std::string_view json, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\":";
  size_t at = json.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + needle.size();
  while (i < json.size() && json[i] == ' ') ++i;
  size_t start = i;
  if (i < json.size() && json[i] == '-') ++i;
  while (i < json.size() && json[i] >= '0' && json[i] <= '9') ++i;
  // Digits that run to the end of the text may have been cut.
  if (i == start || i == json.size()) return std::nullopt;
  return std::stoll(std::string(json.substr(start, i - start)));
}

int64_t count_lines(std::string_view text) { return static_cast<int64_t>(text::splitlines(text).size()); }

// Lines added and removed in the part of a unified diff that is about `path`.
std::optional<LineCounts> diff_counts(std::string_view diff, std::string_view path) {
  std::optional<LineCounts> found;
  bool mine = false;
  for (const auto& line : text::splitlines(diff)) {
    // Skipped before the counting below, or this header would count as a removed line once "diff
    // --git" has selected the file.
    if (text::starts_with(line, "--- ")) continue;
    if (text::starts_with(line, "+++ ") || text::starts_with(line, "diff --git ")) {
      std::string target = line.substr(line.rfind(' ') + 1);
      if (text::starts_with(target, "b/")) target = target.substr(2);
      // A deleted file has "+++ /dev/null", which names no path, so the choice made by the
      // preceding "diff --git" line stands.
      mine = target == path || (target == "/dev/null" && mine);
      // Created at the header, so a matching file without changed lines reports zeros rather than
      // nullopt. Later headers for the same path keep adding to the same counts.
      if (mine && !found) found = LineCounts{};
      continue;
    }
    if (!mine || !found) continue;
    if (text::starts_with(line, "+")) ++found->added;
    else if (text::starts_with(line, "-")) ++found->removed;
  }
  return found;
}

}  // namespace

bool is_command_tool(std::string_view tool) { return tool == "terminal" || tool == "run_shell"; }

CommandOutcome command_outcome(std::string_view result) {
  CommandOutcome out;
  std::string kept;
  out.cut = was_cut(result, &kept);
  // This view may point into `kept`, which therefore has to live until the function returns.
  std::string_view json = out.cut ? std::string_view(kept) : result;
  if (auto parsed = json_text::parse(json); parsed && parsed->is_object()) {
    if (const Json* code = json_text::find(*parsed, "exitCode"); code && code->is_number_integer())
      out.exit_code = code->get<int64_t>();
    out.output = json_text::get_string(*parsed, "stdout") + json_text::get_string(*parsed, "stderr");
    // The "output" member is used only when stdout and stderr are both empty or absent.
    if (out.output.empty()) out.output = json_text::get_string(*parsed, "output");
    return out;
  }
  // Reached when the text is not a complete JSON object. Each member is recovered on its own, so a
  // cut inside stdout still leaves an exit code that came before it.
  out.exit_code = partial_int_member(json, "exitCode");
  out.output = partial_string_member(json, "stdout").value_or("");
  if (auto err = partial_string_member(json, "stderr")) out.output += *err;
  return out;
}

std::vector<std::string> last_lines(std::string_view text_in, size_t n) {
  std::vector<std::string> lines = text::splitlines(text_in);
  while (!lines.empty() && text::strip(lines.back()).empty()) lines.pop_back();
  // The size check keeps the subtraction within the vector: 7 lines with n = 5 drop the first 2,
  // while 3 lines stay as they are.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

std::string fit_width(std::string_view line, size_t width) {
  if (width == 0 || text::cp_len(line) <= width) return std::string(line);
  // One column is given up for the ellipsis: 12 characters at width 10 become 9 plus the mark.
  return text::cp_cut(line, width > 1 ? width - 1 : width) + "\u2026";
}

std::optional<LineCounts> file_line_counts(const Json& call, std::string_view path, bool existed_before) {
  std::string tool = json_text::get_string(call, "name");
  std::string arguments = json_text::get_string(call, "arguments");
  std::string result = json_text::get_string(call, "result");
  if (tool == "write_file") {
    std::string kept;
    bool cut = was_cut(arguments, &kept);
    std::optional<std::string> content;
    if (auto parsed = json_text::parse(cut ? kept : arguments); parsed && parsed->is_object())
      content = json_text::get_opt_string(*parsed, "content");
    else
      content = partial_string_member(cut ? kept : arguments, "content");
    if (!content || cut) return std::nullopt;  // a cut argument gives no true count
    // The old content is not in the call, so removed stays 0 and `existed_before` becomes the
    // whole_file flag.
    return LineCounts{count_lines(*content), 0, existed_before};
  }
  if (tool == "patch") {
    std::string kept;
    // Unlike write_file, the diff comes from the call's result, not its arguments.
    std::string_view json = was_cut(result, &kept) ? std::string_view(kept) : std::string_view(result);
    std::optional<std::string> diff;
    if (auto parsed = json_text::parse(json); parsed && parsed->is_object())
      diff = json_text::get_opt_string(*parsed, "diff");
    else
      diff = partial_string_member(json, "diff");
    if (!diff) return std::nullopt;
    return diff_counts(*diff, path);
  }
  return std::nullopt;
}

std::string format_line_counts(const LineCounts& counts) {
  if (counts.whole_file) return "+" + std::to_string(counts.added) + ", whole file rewritten";
  return "+" + std::to_string(counts.added) + " -" + std::to_string(counts.removed);
}

}  // namespace tolva::chat
