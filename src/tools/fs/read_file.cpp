// read_file: a numbered window of a text file, deduplicated per run while the file is
// unchanged, with the eval-mode guard against re-reading one window over and over.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/text.h"
#include "tools/fs/file_access.h"
#include "tools/fs/file_kinds.h"
#include "tools/fs/file_tools_detail.h"
#include "tools/fs/filesystem_tools.h"
#include "tools/fs/workspace_paths.h"
#include "tools/tool_registry.h"

namespace tolva::tools::fs_detail {

namespace {

constexpr const char* ELLIPSIS = "\xe2\x80\xa6";

struct Window {
  std::vector<std::string> lines;
  int64_t first = 1;  // number of the first line in `lines`
  int64_t total = 0;
};

// Device, inode, size and modification time: equal means "the same bytes" for dedupe.
std::optional<std::string> fingerprint(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

Window whole_file_window(const std::string& path, int64_t offset, int64_t limit) {
  auto bytes = tolva::fs::read_file(path);
  if (!bytes) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  std::vector<std::string> all = text::splitlines(text::sanitize_utf8(*bytes));
  Window window;
  window.total = static_cast<int64_t>(all.size());
  window.first = std::min(offset, window.total + 1);
  auto begin = all.begin() + (window.first - 1);
  auto end = begin + std::min<int64_t>(limit, all.end() - begin);
  window.lines.assign(std::make_move_iterator(begin), std::make_move_iterator(end));
  return window;
}

// Large files: only the wanted lines are kept, but the whole file is read so the line
// count is exact. Lines end at LF, CR LF or CR.
Window streamed_window(const std::string& path, int64_t offset, int64_t limit) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  Window window;
  text::Utf8Decoder decoder;
  std::string current;
  bool line_open = false;
  bool after_cr = false;
  int64_t done = 0;  // lines ended so far
  auto end_line = [&] {
    ++done;
    if (done >= offset && done < offset + limit) window.lines.push_back(std::move(current));
    current.clear();
    line_open = false;
  };
  auto consume = [&](const std::string& chunk) {
    bool wanted = done + 1 >= offset && done + 1 < offset + limit;
    for (char c : chunk) {
      if (after_cr) {
        after_cr = false;
        if (c == '\n') continue;
      }
      if (c == '\n' || c == '\r') {
        end_line();
        after_cr = c == '\r';
        wanted = done + 1 >= offset && done + 1 < offset + limit;
        continue;
      }
      line_open = true;
      if (wanted) current.push_back(c);
    }
  };
  std::vector<char> buffer(1 << 16);
  size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    consume(decoder.feed(std::string_view(buffer.data(), got)));
  }
  if (std::ferror(file.get())) throw std::system_error(EIO, std::generic_category(), "cannot read " + path);
  consume(decoder.finish());
  if (line_open) end_line();
  window.total = done;
  window.first = std::min(offset, window.total + 1);
  return window;
}

struct Numbered {
  std::string content;
  int64_t returned = 0;
  bool cut = false;
};

// "{n}|{line}" joined by LF within TEXT_READ_MAX_CHARS characters; the line that does
// not fit is cut and ends with an ellipsis when there is room for one.
Numbered number_lines(const Window& window) {
  Numbered out;
  size_t used = 0;
  const auto cap = static_cast<size_t>(TEXT_READ_MAX_CHARS);
  for (size_t i = 0; i < window.lines.size(); ++i) {
    std::string entry = std::to_string(window.first + static_cast<int64_t>(i)) + "|" + window.lines[i];
    size_t sep = out.returned > 0 ? 1 : 0;
    size_t len = text::cp_len(entry);
    if (used + sep + len > cap) {
      out.cut = true;
      size_t room = cap - used - sep;
      if (room > 1) {
        if (sep) out.content += '\n';
        out.content += text::cp_cut(entry, room - 1) + ELLIPSIS;
        ++out.returned;
      }
      break;
    }
    if (sep) out.content += '\n';
    out.content += entry;
    used += sep + len;
    ++out.returned;
  }
  return out;
}

Json read_file(const Json& arguments, const ToolContext& context) {
  std::string raw_path = require_string(arguments, "path");
  int64_t offset = clamped_arg(arguments, "offset", 1, 1, MAX_READ_OFFSET);
  int64_t limit = clamped_arg(arguments, "limit", DEFAULT_READ_LIMIT, 1, MAX_READ_LIMIT);
  std::string path = resolve_read_path(raw_path, context);

  if (is_binary_path(path)) {
    Json refusal = {{"error", "Cannot read binary file: " + raw_path}};
    if (is_word_document(path)) {
      refusal["hint"] = "Extract its text with run_shell: textutil -convert txt -stdout <path> (built into macOS).";
    }
    refusal["path"] = raw_path;
    return refusal;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return Json{{"error", "Not a file: " + raw_path}, {"path", raw_path}};

  std::string shown = display_path(path, context);
  ReadKey key{path, offset, limit};
  auto state = context.read_state ? context.read_state : std::make_shared<RunReadState>();
  Json result;
  bool partial = false;
  {
    // Reads of one run are serialized: the guard, the dedupe check and the read itself.
    std::lock_guard guard(state->lock);
    if (context.modes.eval) {
      int64_t allowed = std::max<int64_t>(1, context.modes.eval_identical_read_limit);
      if (++state->eval_read_counts[key] > allowed) {
        return Json{{"error", "Identical read thrash guard: " + shown + " offset=" + std::to_string(offset) +
                                  " limit=" + std::to_string(limit) + " already read " + std::to_string(allowed) +
                                  " times in this eval leaf. Update the checklist and conclude; do not re-read the "
                                  "same window."},
                    {"path", raw_path},
                    {"offset", offset},
                    {"limit", limit},
                    {"thrash", true}};
      }
    }
    std::optional<std::string> before = fingerprint(path);
    if (auto seen = state->read_dedupe.find(key); before && seen != state->read_dedupe.end() &&
                                                  seen->second.fingerprint == *before) {
      Json dedupe = {{"path", shown},
                     {"absolutePath", path},
                     {"offset", offset},
                     {"limit", limit},
                     {"deduplicated", true},
                     {"message", "This unchanged file range was already read earlier in this run."}};
      const std::string& call = seen->second.tool_call_id;
      if (!call.empty()) {
        dedupe["originalToolCallId"] = call;
        dedupe["hint"] = context.workspace.workboard_rel_path
                             ? "Use the earlier read_file result from call " + call + ". Update Known map on " +
                                   *context.workspace.workboard_rel_path + " instead of re-reading unchanged ranges."
                             : "Use the earlier read_file result from call " + call + ".";
      }
      return dedupe;
    }

    std::error_code size_ec;
    auto size = std::filesystem::file_size(path, size_ec);
    Window window = !size_ec && size > static_cast<uintmax_t>(READ_STREAM_THRESHOLD_BYTES)
                        ? streamed_window(path, offset, limit)
                        : whole_file_window(path, offset, limit);
    Numbered numbered = number_lines(window);
    int64_t last = window.first - 1 + numbered.returned;
    partial = offset > 1 || last < window.total || numbered.cut;
    if (!numbered.cut && before && fingerprint(path) == before) {
      state->read_dedupe[key] = ReadFingerprint{*before, context.call.id.value_or("")};
    }
    result = Json{{"path", shown},
                  {"absolutePath", path},
                  {"offset", offset},
                  {"limit", limit},
                  {"totalLines", window.total},
                  {"truncated", partial},
                  {"truncatedByCharCap", numbered.cut},
                  {"content", std::move(numbered.content)}};
  }
  record_file_read(context, path, partial);
  return result;
}

Json read_file_parameters() {
  Json offset = typed("integer", "1-indexed starting line.");
  offset["minimum"] = 1;
  Json limit = typed("integer", "Maximum lines to return.");
  limit["maximum"] = MAX_READ_LIMIT;
  return Json{{"type", "object"},
              {"properties",
               {{"path", typed("string", "Workspace-relative path or authorized absolute path.")},
                {"offset", offset},
                {"limit", limit}}},
              {"required", Json::array({"path"})}};
}

}  // namespace

void register_read_file(ToolRegistry& registry) {
  registry.register_tool({
      .name = "read_file",
      .description =
          "Read a UTF-8 text file with line numbers and pagination. Use this before answering questions about "
          "workspace files or uploaded attachments. Word documents (.docx/.doc) are binary; extract their text with "
          "run_shell using the built-in macOS converter: textutil -convert txt -stdout <path>.",
      .parameters = read_file_parameters(),
      .handler = read_file,
      .category = "file",
  });
}

}  // namespace tolva::tools::fs_detail
