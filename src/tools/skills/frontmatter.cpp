#include "tools/skills/frontmatter.h"

#include <algorithm>

#include "platform/regex.h"
#include "platform/text.h"

namespace tolva::tools::skills {

namespace {

std::optional<std::string_view> header_block(std::string_view text) {
  if (!text::starts_with(text, "---")) return std::nullopt;
  size_t end = text.find("\n---", 3);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(3, end - 3);
}

// Trimmed, then outer double quotes, then outer single quotes removed.
std::string unquote(std::string_view value) {
  return text::strip_chars(text::strip_chars(text::strip(value), "\""), "'");
}

void read_fields(const std::vector<std::string>& lines, Frontmatter& out) {
  const regex::Regex& key_line = regex::cached(R"(^([A-Za-z][\w-]*):\s*(.*)$)");
  for (const std::string& line : lines) {
    // Only keys in the first column count; indented lines belong to lists.
    if (line.empty() || text::lstrip(line).size() != line.size()) continue;
    auto m = key_line.match(line);
    if (!m) continue;
    out.fields[text::lower(m->str(1))] = unquote(m->str(2));
  }
}

class TagCollector {
 public:
  explicit TagCollector(std::vector<std::string>& tags) : tags_(tags) {}

  // Every comma-separated item of one piece of a list.
  void add_items(std::string_view piece) {
    for (const std::string& raw : text::split(piece, ",")) {
      std::string item = text::strip(text::strip_chars(text::strip(raw), "[]"));
      item = text::lower(text::strip(text::strip_chars(item, "\"'")));
      if (item.empty() || std::find(tags_.begin(), tags_.end(), item) != tags_.end()) continue;
      tags_.push_back(std::move(item));
    }
  }

 private:
  std::vector<std::string>& tags_;
};

// A "[...]" list that starts with `first` and may run on over the lines from `next`
// until one holding "]"; text after the "]" is not part of it.
void read_flow_list(std::string first, const std::vector<std::string>& lines, size_t next, TagCollector& tags) {
  auto take = [&](std::string piece) {
    size_t close = piece.find(']');
    tags.add_items(close == std::string::npos ? piece : piece.substr(0, close));
    return close != std::string::npos;
  };
  if (take(std::move(first))) return;
  for (size_t j = next; j < lines.size(); ++j) {
    if (take(lines[j])) return;
  }
}

void read_tags(const std::vector<std::string>& lines, std::vector<std::string>& out) {
  TagCollector tags(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string trimmed = text::strip(lines[i]);
    if (!text::starts_with(trimmed, "tags:")) continue;
    std::string rest = text::strip(std::string_view(trimmed).substr(5));
    if (text::starts_with(rest, "[")) {
      read_flow_list(rest, lines, i + 1, tags);
    } else if (rest.empty() && i + 1 < lines.size() && text::starts_with(text::strip(lines[i + 1]), "[")) {
      read_flow_list(text::strip(lines[i + 1]), lines, i + 2, tags);
    } else if (rest.empty()) {
      for (size_t j = i + 1; j < lines.size(); ++j) {
        std::string item = text::strip(lines[j]);
        if (!text::starts_with(item, "- ")) break;
        tags.add_items(std::string_view(item).substr(2));
      }
    }
    // A plain value is not a list and names no tags.
  }
}

}  // namespace

std::optional<Frontmatter> parse_frontmatter(std::string_view text) {
  auto block = header_block(text);
  if (!block) return std::nullopt;
  std::vector<std::string> lines = text::splitlines(*block);
  Frontmatter out;
  read_fields(lines, out);
  read_tags(lines, out.tags);
  return out;
}

}  // namespace tolva::tools::skills
