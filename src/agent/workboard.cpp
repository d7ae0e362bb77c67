#include "agent/workboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "store/store.h"

namespace tolva::agent {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* CARRIED_KNOWN_HEADER =
    "(carried from this chapter's previous attempt — every entry references a file verified unchanged since; the "
    "file(s) you are fixing are deliberately absent, read those fresh)";
constexpr const char* NONE_YET = "(none yet)";
constexpr const char* ELLIPSIS = "…";

// The first `limit` - 1 characters, right-trimmed, and an ellipsis when the text is
// longer than `limit`.
std::string clip_entry(std::string_view value, size_t limit) {
  if (text::cp_len(value) <= limit) return std::string(value);
  return text::rstrip(text::cp_cut(value, limit - 1)) + ELLIPSIS;
}

std::string fill_rel_path(std::string_view pattern, std::string_view rel_path) {
  return text::replace_all(pattern, "{rel_path}", rel_path);
}

// The folder holding `.tolva/` for a board at `.tolva/run/{id}/workboard.md`.
std::optional<stdfs::path> scratch_root_of(const stdfs::path& board) {
  stdfs::path tolva = board.parent_path().parent_path().parent_path();
  if (tolva.filename() != ".tolva" || board.parent_path().parent_path().filename() != "run") return std::nullopt;
  return tolva.parent_path();
}

void ensure_gitignore(const stdfs::path& tolva_dir) {
  std::string path = (tolva_dir / ".gitignore").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;  // present already, or not writable: either way nothing to do
  static constexpr char content[] = "*\n";
  ssize_t written = ::write(fd, content, sizeof(content) - 1);
  (void)written;
  ::close(fd);
}

void prune_runs(const stdfs::path& runs_dir, int64_t keep_last) {
  std::error_code ec;
  std::vector<std::pair<stdfs::file_time_type, stdfs::path>> folders;
  for (stdfs::directory_iterator it(runs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code item_ec;
    auto status = it->symlink_status(item_ec);
    if (item_ec || !stdfs::is_directory(status)) continue;
    auto mtime = stdfs::last_write_time(it->path(), item_ec);
    if (item_ec) continue;
    folders.emplace_back(mtime, it->path());
  }
  if (ec) return;
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = static_cast<size_t>(keep_last); i < folders.size(); ++i) {
    std::error_code remove_ec;
    stdfs::remove_all(folders[i].second, remove_ec);
  }
}

// Entries ("- ..." lines, trimmed) of every "## " section, keyed by lower-case title.
std::map<std::string, std::vector<std::string>> board_sections(std::string_view board) {
  std::map<std::string, std::vector<std::string>> sections;
  std::string current;
  for (const std::string& line : text::splitlines(board)) {
    if (text::starts_with(line, "## ")) {
      current = text::lower(text::strip(std::string_view(line).substr(3)));
      continue;
    }
    if (text::starts_with(text::lstrip(line), "- ")) sections[current].push_back(text::strip(line));
  }
  return sections;
}

// The path named by a Known-map entry: its first backticked text up to a ":".
std::optional<std::string> entry_path(const std::string& entry) {
  static const regex::Regex backticked("`([^`]+)`");
  auto match = backticked.search(entry);
  if (!match) return std::nullopt;
  std::string value = match->str(1);
  value = text::strip(value.substr(0, value.find(':')));
  if (value.empty()) return std::nullopt;
  return value;
}

bool points_into_scratch(const std::string& path) {
  for (const auto& part : stdfs::path(path)) {
    if (part == ".tolva") return true;
  }
  return false;
}

std::optional<std::string> resolve_against(const stdfs::path& root, const std::string& path) {
  stdfs::path candidate(path);
  if (candidate.is_relative()) candidate = root / candidate;
  return fs::resolve(candidate.string());
}

}  // namespace

bool workboard_enabled(const store::Store* store) {
  if (!store) return true;
  try {
    auto value = store->find_setting("context.workboard_enabled");
    if (!value) return true;
    if (value->is_string()) {
      std::string flag = text::lower(text::strip(value->get_ref<const std::string&>()));
      return flag != "0" && flag != "no" && flag != "off" && flag != "false";
    }
    return text::truthy(*value);
  } catch (...) {
    return true;
  }
}

int64_t workboard_keep_runs(const store::Store* store) {
  if (!store) return DEFAULT_KEEP_RUNS;
  try {
    auto value = store->find_setting("context.workboard_keep_runs");
    if (!value) return DEFAULT_KEEP_RUNS;
    auto number = text::py_int(*value);
    if (!number) return DEFAULT_KEEP_RUNS;
    return std::max<int64_t>(1, *number);
  } catch (...) {
    return DEFAULT_KEEP_RUNS;
  }
}

std::string sanitize_run_id(std::string_view run_id) {
  std::string out;
  for (char c : run_id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) out.push_back(c);
    if (out.size() == RUN_ID_MAX_CHARS) break;
  }
  return out.empty() ? "run" : out;
}

std::string workboard_rel_path(std::string_view run_id) {
  return ".tolva/run/" + sanitize_run_id(run_id) + "/workboard.md";
}

std::optional<std::string> workboard_abs_path(const std::optional<std::string>& workspace,
                                              const std::optional<std::string>& session_output,
                                              std::string_view run_id) {
  const std::optional<std::string>& root = workspace && !workspace->empty() ? workspace : session_output;
  if (!root || root->empty()) return std::nullopt;
  return (stdfs::path(*root) / workboard_rel_path(run_id)).string();
}

std::string seed_workboard_markdown(std::string_view goal, const std::vector<std::string>& open_items,
                                    const std::vector<std::string>& carried_known,
                                    const std::vector<std::string>& carried_do_not_retry) {
  std::string one_line = text::join(text::split(goal), " ");
  if (text::cp_len(one_line) > GOAL_MAX_CHARS) {
    one_line = text::rstrip(text::cp_cut(one_line, GOAL_MAX_CHARS - 1)) + ELLIPSIS;
  }
  std::vector<std::string> open_lines;
  for (const auto& item : open_items) {
    std::string line = text::join(text::split(item), " ");
    if (!line.empty()) open_lines.push_back("- [ ] " + line);
  }
  if (open_lines.empty()) open_lines.push_back(std::string("- [ ] ") + DEFAULT_OPEN_ITEM);

  std::string known = NONE_YET;
  if (!carried_known.empty()) known = std::string(CARRIED_KNOWN_HEADER) + "\n" + text::join(carried_known, "\n");
  std::string do_not_retry = carried_do_not_retry.empty() ? NONE_YET : text::join(carried_do_not_retry, "\n");

  return "# Workboard\n\n## Goal\n" + one_line + "\n\n## Done\n" + NONE_YET + "\n\n## Known map\n" + known +
         "\n\n## Open / Next\n" + text::join(open_lines, "\n") + "\n\n## Do-not-retry\n" + do_not_retry + "\n";
}

bool write_seed_workboard(const std::string& path, std::string_view goal, const std::vector<std::string>& open_items,
                          std::optional<int64_t> keep_last, const std::vector<std::string>& carried_known,
                          const std::vector<std::string>& carried_do_not_retry) {
  try {
    stdfs::path board(path);
    stdfs::path board_dir = board.parent_path();
    auto root = scratch_root_of(board);
    // Step by step from the root, so a symlinked `.tolva` or `run` is never followed.
    stdfs::path base = root ? *root : board_dir.parent_path();
    stdfs::path rel_dir = root ? stdfs::path(".tolva") / "run" / board_dir.filename() : board_dir.filename();
    if (!fs::ensure_dir(base.string())) return false;
    std::string seed = seed_workboard_markdown(goal, open_items, carried_known, carried_do_not_retry);
    if (!fs::write_file_below(base, rel_dir, board.filename().string(), seed)) return false;
    // Replacing an earlier board does not touch its folder; mark the run as fresh so
    // pruning keeps it.
    std::error_code ec;
    stdfs::last_write_time(board_dir, stdfs::file_time_type::clock::now(), ec);

    if (root) {
      ensure_gitignore(*root / ".tolva");
      if (keep_last && *keep_last > 0) prune_runs(*root / ".tolva" / "run", *keep_last);
    }
    return true;
  } catch (...) {
    return false;
  }
}

CarriedSections extract_carry_sections(const std::string& board_path,
                                       const std::optional<std::set<std::string>>& written_paths) {
  CarriedSections carried;
  try {
    std::error_code ec;
    auto board_mtime = stdfs::last_write_time(board_path, ec);
    if (ec) return {};
    auto board = fs::read_file(board_path);
    if (!board) return {};
    auto sections = board_sections(text::sanitize_utf8(*board));

    for (const auto& entry : sections["do-not-retry"]) {
      if (carried.do_not_retry.size() == CARRY_MAX_DO_NOT_RETRY) break;
      carried.do_not_retry.push_back(clip_entry(entry, CARRY_ENTRY_MAX_CHARS));
    }

    if (!written_paths) return carried;
    stdfs::path board_file(board_path);
    stdfs::path root = scratch_root_of(board_file).value_or(board_file.parent_path());
    std::set<std::string> written;
    for (const auto& path : *written_paths) {
      if (auto resolved = resolve_against(root, path)) written.insert(*resolved);
    }
    for (const auto& entry : sections["known map"]) {
      if (carried.known_map.size() == CARRY_MAX_KNOWN) break;
      auto path = entry_path(entry);
      if (!path || points_into_scratch(*path)) continue;
      auto resolved = resolve_against(root, *path);
      if (!resolved || written.count(*resolved)) continue;
      std::error_code file_ec;
      auto file_mtime = stdfs::last_write_time(*resolved, file_ec);
      if (file_ec || file_mtime > board_mtime) continue;  // gone, or changed since the board
      carried.known_map.push_back(clip_entry(entry, CARRY_ENTRY_MAX_CHARS));
    }
    return carried;
  } catch (...) {
    return {};
  }
}

std::string workboard_prompt_block(std::string_view rel_path) {
  static constexpr const char* BLOCK =
      "## Run workboard (external progress — not in your head)\n"
      "\n"
      "Path: `{rel_path}`\n"
      "\n"
      "Rules:\n"
      "- After a material finding (confirmed fact, finished sub-step, failed approach, or “I now know what this file is for”), patch the workboard with write_file or patch. Do not re-derive from memory alone.\n"
      "- Prefer **Known map** over re-reading: if a path is listed with a note, start from that note. Re-read only when you need fresh evidence (edit verify, fold cleared prior output, or map note is stale).\n"
      "- Keep entries short: path + one line. No file dumps, no full logs.\n"
      "- Update **Do-not-retry** when an approach fails so you do not loop the same failure.\n"
      "- Before finishing: ensure **Open / Next** reflects reality (close done items; leave only real remainders or clear them if complete).\n"
      "- This file is scratch for this run only. Do not treat it as a user deliverable. Sibling chapters will not see this board — only your chapter_handoff summary.\n"
      "- If you end with a chapter_handoff, fold 2-5 bullets of Known map / Do-not-retry into its summary (paths + one-line facts only; never paste the whole board), and list user-facing artifacts only under artifacts:.";
  return fill_rel_path(BLOCK, rel_path);
}

std::string workboard_post_fold_note(std::string_view rel_path) {
  return fill_rel_path(
      "[Workboard] Run context was compacted. Working index is on disk at `{rel_path}` — read it before "
      "re-exploring. Re-read source files only for evidence you no longer have.",
      rel_path);
}

std::string workboard_fold_summary_line(std::string_view rel_path) {
  return fill_rel_path(
      "A working index (done work, known files, open next steps, failed approaches) is maintained separately on "
      "disk at `{rel_path}`. Focus the summary on conversation flow and evidence not already on that board; do not "
      "re-list its task state.",
      rel_path);
}

}  // namespace tolva::agent
