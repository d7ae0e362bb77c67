#include "guards/checkpoints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"

namespace tolva::guards {

namespace {

namespace stdfs = std::filesystem;
using std::chrono::seconds;

constexpr seconds SHORT_TIMEOUT{30};
constexpr seconds MEDIUM_TIMEOUT{60};
constexpr seconds LONG_TIMEOUT{120};

// What a git killed half-way (or a crash) can leave behind in the shadow repository.
constexpr std::array<std::string_view, 5> LOCK_FILES = {"index.lock", "HEAD.lock", "refs/heads/main.lock",
                                                        "packed-refs.lock", "config.lock"};
// The untracked files above the size cap, as ignore patterns (one per line).
constexpr std::string_view LARGE_FILES_LIST = "info/large-files";

spdlog::logger& logger() {
  static auto log = log::logger("checkpoints");
  return *log;
}

std::vector<std::string> fixed_config() {
  return {"user.name=Tolva",
          "user.email=" + std::string(CHECKPOINT_COMMITTER_EMAIL),
          "commit.gpgsign=false",
          "core.autocrlf=false",
          "core.fileMode=false",
          "init.defaultBranch=main",
          // Our repositories run no hooks and no file-system monitor, whatever a
          // configuration might name, and housekeeping never runs in the background,
          // where it would hold the repository's locks after the command returned.
          "core.hooksPath=/dev/null",
          "core.fsmonitor=false",
          "gc.autoDetach=false",
          "maintenance.autoDetach=false"};
}

std::string key_segment(const std::string& key) {
  std::string out;
  for (unsigned char c : key) out += (std::isalnum(c) || c == '-' || c == '_') ? static_cast<char>(c) : '_';
  return out.empty() ? "session" : out;
}

// A commit id as we print them; anything else (an option, a revision expression) is
// never handed to git.
bool is_commit_id(const std::string& s) {
  if (s.size() < 4 || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// git resolves a relative work tree from its working directory, which is the tree.
std::string absolute_path(const std::string& path) {
  std::error_code ec;
  auto abs = stdfs::absolute(path, ec).lexically_normal().string();
  if (ec) return path;
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs;
}

// The work tree as an absolute path, or nullopt when it is not a folder or is a
// folder that is never scanned (the home folder or `/`).
std::optional<std::string> usable_work_tree(const std::string& work_tree) {
  if (work_tree.empty() || !is_dir(work_tree)) return std::nullopt;
  auto real = fs::resolve(work_tree);
  if (!real) return std::nullopt;
  auto home = fs::resolve(fs::home_dir());
  if (*real == "/" || (home && *real == *home)) {
    logger().warn("Checkpoint refused for {}: the home folder and / are never snapshotted", *real);
    return std::nullopt;
  }
  return absolute_path(work_tree);
}

// Splits NUL-separated output, dropping the empty piece after the last NUL.
std::vector<std::string> split_nul(const std::string& out) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    parts.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// An ignore pattern that matches exactly this work-tree-relative path; nullopt for a
// name that the ignore syntax cannot express.
std::optional<std::string> exact_pattern(const std::string& path) {
  if (path.find_first_of("\n\r") != std::string::npos) return std::nullopt;
  std::string out = "/";
  for (char c : path) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ' ' || c == '!' || c == '#') out += '\\';
    out += c;
  }
  return out;
}

std::string path_from_pattern(std::string_view line) {
  std::string out;
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    out += line[i];
  }
  return out;
}

// `diff --name-status -z` output: status, NUL, path, NUL; only A, M and D are kept.
std::vector<ChangedPath> parse_name_status(const std::string& out) {
  std::vector<ChangedPath> changes;
  auto parts = split_nul(out);
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    const std::string& status = parts[i];
    // Copies and renames carry two paths; --no-renames should never print them.
    if (!status.empty() && (status[0] == 'R' || status[0] == 'C')) ++i;
    if (i + 1 >= parts.size()) break;
    const std::string& path = parts[i + 1];
    if (status.empty() || path.empty() || (status[0] != 'A' && status[0] != 'M' && status[0] != 'D')) continue;
    changes.push_back({status[0], path});
  }
  return changes;
}

std::optional<std::string> trimmed_commit(const git::Result& r) {
  if (!r.ok) return std::nullopt;
  std::string sha = text::strip(r.out);
  if (!is_commit_id(sha)) return std::nullopt;
  return sha;
}

}  // namespace

int64_t max_file_bytes_from_setting(const Json& value) {
  if (value.is_number_integer() && value.get<int64_t>() > 0) return value.get<int64_t>();
  if (value.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX));
  return DEFAULT_MAX_FILE_BYTES;
}

std::string left_out_note(const std::vector<std::string>& left_out, int64_t max_file_bytes) {
  if (left_out.empty()) return "";
  constexpr size_t SHOWN = 20;
  std::vector<std::string> shown(left_out.begin(), left_out.begin() + std::min(SHOWN, left_out.size()));
  std::string size = max_file_bytes % (1024 * 1024) == 0 ? std::to_string(max_file_bytes / (1024 * 1024)) + " MB"
                                                         : std::to_string(max_file_bytes) + " bytes";
  std::string note = "Left out of this checkpoint (untracked, larger than " + size +
                     "; a restore cannot bring them back): " + text::join(shown, ", ");
  if (left_out.size() > SHOWN) note += " \xE2\x80\xA6 and " + std::to_string(left_out.size() - SHOWN) + " more";
  return note;
}

// One operation on one key: holds the key's mutex for its whole life, so the commands
// of two operations never meet in the repository's index.
class CheckpointManager::Session {
 public:
  Session(CheckpointManager& manager, const std::string& key, std::string work_tree)
      : manager_(manager),
        dir_(manager.shadow_dir(key)),
        work_tree_(std::move(work_tree)),
        state_(manager.key_state(dir_)),
        lock_(state_->mu) {
    if (!state_->seen) {
      state_->seen = true;
      remove_locks(STALE_LOCK_SECONDS);
    }
  }

  const std::string& dir() const { return dir_; }
  const std::string& work_tree() const { return work_tree_; }
  bool has_head() const { return exists_no_follow(dir_ + "/HEAD"); }

  // `large_list`: whether the left-out files stay invisible to this command.
  git::Result git(std::vector<std::string> args, seconds timeout, bool check = true, bool large_list = true,
                  std::vector<std::string> config = {}) {
    git::Command command{std::move(args), dir_, work_tree_};
    command.timeout = timeout;
    command.check = check;
    command.config = std::move(config);
    command.config.push_back("core.excludesFile=" + (large_list ? dir_ + "/" + std::string(LARGE_FILES_LIST)
                                                                : std::string("/dev/null")));
    auto result = manager_.runner_.run(command);
    // A killed git leaves its locks, and every later command of this key would fail.
    if (result.killed) remove_locks(-1);
    return result;
  }

  // Creates the repository when it has no HEAD yet, and writes the exclusion list.
  bool ensure_repo() {
    if (!has_head()) {
      if (!fs::ensure_dir(manager_.root_, 0700)) return false;
      if (!git({"init", "--quiet"}, SHORT_TIMEOUT).ok || !has_head()) return false;
    }
    return write_excludes();
  }

  bool write_excludes() {
    return fs::ensure_dir(dir_ + "/info") && fs::write_file_atomic(dir_ + "/info/exclude", CHECKPOINT_EXCLUDES);
  }

  // Untracked files above `cap` bytes, the current left-out list disregarded.
  std::optional<std::vector<std::string>> large_untracked(int64_t cap) {
    auto listed = git({"ls-files", "-z", "--others", "--exclude-standard"}, LONG_TIMEOUT, true, false);
    if (!listed.ok) return std::nullopt;
    std::vector<std::string> large;
    for (auto& path : split_nul(listed.out)) {
      struct stat st {};
      std::string full = work_tree_ + "/" + path;
      if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > cap && exact_pattern(path)) {
        large.push_back(std::move(path));
      }
    }
    return large;
  }

  std::vector<std::string> read_large_list() const {
    std::vector<std::string> paths;
    auto content = fs::read_file(dir_ + "/" + std::string(LARGE_FILES_LIST));
    if (!content) return paths;
    for (const auto& line : text::split(*content, "\n")) {
      if (line.size() > 1) paths.push_back(path_from_pattern(line));
    }
    return paths;
  }

  bool write_large_list(const std::vector<std::string>& paths) {
    std::string content;
    for (const auto& path : paths) {
      if (auto pattern = exact_pattern(path)) content += *pattern + "\n";
    }
    return fs::write_file_atomic(dir_ + "/" + std::string(LARGE_FILES_LIST), content);
  }

 private:
  // Removes the repository's lock files; only those older than `min_age` seconds
  // when it is not negative. Never reaches outside the shadow repository.
  void remove_locks(int64_t min_age) {
    std::time_t now = std::time(nullptr);
    for (auto name : LOCK_FILES) {
      std::string path = dir_ + "/" + std::string(name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (min_age >= 0 && now - st.st_mtime < min_age) continue;
      ::unlink(path.c_str());
    }
  }

  CheckpointManager& manager_;
  std::string dir_;
  std::string work_tree_;
  std::shared_ptr<KeyState> state_;
  std::lock_guard<std::mutex> lock_;
};

CheckpointManager::CheckpointManager(std::string data_dir, MaxFileBytes max_file_bytes)
    : CheckpointManager(std::move(data_dir), git::Runner::locate(fixed_config()), std::move(max_file_bytes)) {}

CheckpointManager::CheckpointManager(std::string data_dir, git::Runner runner, MaxFileBytes max_file_bytes)
    : root_((stdfs::path(data_dir) / "checkpoints").string()),
      runner_(std::move(runner)),
      max_file_bytes_(std::move(max_file_bytes)) {}

std::string CheckpointManager::shadow_dir(const std::string& key) const {
  return root_ + "/" + key_segment(key) + ".git";
}

std::shared_ptr<CheckpointManager::KeyState> CheckpointManager::key_state(const std::string& dir) {
  std::lock_guard guard(keys_mu_);
  auto& state = keys_[dir];
  if (!state) state = std::make_shared<KeyState>();
  return state;
}

Snapshot CheckpointManager::snapshot(const std::string& key, const std::string& work_tree, const std::string& label) {
  Snapshot result;
  if (!available()) return result;
  try {
    if (!work_tree.empty() && !is_dir(work_tree) && !fs::ensure_dir(work_tree)) return result;
    auto tree = usable_work_tree(work_tree);
    if (!tree) return result;
    int64_t cap = max_file_bytes_ ? max_file_bytes_() : DEFAULT_MAX_FILE_BYTES;
    Session s(*this, key, *tree);
    if (!s.ensure_repo()) return result;
    auto large = s.large_untracked(cap);
    if (!large || !s.write_large_list(*large)) return result;
    if (!s.git({"add", "-A"}, LONG_TIMEOUT).ok) return result;
    // Packing runs as a step of its own below, so it can never cost the commit its time-out.
    auto commit = s.git({"commit", "--allow-empty", "--quiet", "-m", label.empty() ? "snapshot" : label},
                        MEDIUM_TIMEOUT, false, true, {"gc.auto=0"});
    if (!commit.ok) return result;
    result.commit = trimmed_commit(s.git({"rev-parse", "HEAD"}, SHORT_TIMEOUT));
    if (!result.commit) return result;
    result.left_out = std::move(*large);
    // Loose objects add up to far more disk than their packed form; the checkpoint
    // stands whether or not the packing finishes.
    s.git({"gc", "--auto", "--quiet"}, LONG_TIMEOUT, false);
  } catch (const std::exception& e) {
    log::exception(logger(), "snapshot", e);
    result = {};
  } catch (...) {
    result = {};
  }
  return result;
}

void CheckpointManager::discard(const std::string& key) {
  try {
    Session s(*this, key, "");
    std::error_code ec;
    stdfs::remove_all(s.dir(), ec);
  } catch (...) {
  }
}

void CheckpointManager::discard_session(const std::string& session_id) {
  for (const char* suffix : {"", "-scope", "-tripwire", "-eval"}) discard(session_id + suffix);
}

std::optional<std::vector<ChangedPath>> CheckpointManager::changed_paths_since(const std::string& key,
                                                                               const std::string& work_tree,
                                                                               const std::string& commit) {
  if (!available() || !is_commit_id(commit)) return std::nullopt;
  try {
    auto tree = usable_work_tree(work_tree);
    if (!tree) return std::nullopt;
    int64_t cap = max_file_bytes_ ? max_file_bytes_() : DEFAULT_MAX_FILE_BYTES;
    Session s(*this, key, *tree);
    if (!s.has_head() || !s.write_excludes()) return std::nullopt;
    // Large files created since stay out of the index too; they are listed as created.
    auto large = s.large_untracked(cap);
    if (!large) return std::nullopt;
    auto kept = s.read_large_list();
    std::vector<std::string> created;
    for (const auto& path : *large) {
      if (std::find(kept.begin(), kept.end(), path) == kept.end()) created.push_back(path);
    }
    std::vector<std::string> both = kept;
    both.insert(both.end(), created.begin(), created.end());
    if (!created.empty() && !s.write_large_list(both)) return std::nullopt;
    auto added = s.git({"add", "-A"}, LONG_TIMEOUT);
    auto diff = added.ok ? s.git({"diff", "--cached", "--name-status", "--no-renames", "-z", commit, "--"},
                                 MEDIUM_TIMEOUT)
                         : git::Result{};
    if (!created.empty()) s.write_large_list(kept);
    if (!diff.ok) return std::nullopt;

    auto changes = parse_name_status(diff.out);
    for (auto& path : created) changes.push_back({'A', std::move(path)});
    return changes;
  } catch (const std::exception& e) {
    log::exception(logger(), "changed_paths_since", e);
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> CheckpointManager::read_file(const std::string& key, const std::string& work_tree,
                                                        const std::string& commit, const std::string& rel_path) {
  if (!available() || !is_commit_id(commit) || rel_path.empty()) return std::nullopt;
  try {
    Session s(*this, key, absolute_path(work_tree));
    if (!s.has_head()) return std::nullopt;
    auto shown = s.git({"show", commit + ":" + rel_path, "--"}, SHORT_TIMEOUT);
    if (!shown.ok) return std::nullopt;
    return std::move(shown.out);
  } catch (const std::exception& e) {
    log::exception(logger(), "read_file", e);
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

bool has_git_component(const std::string& path) {
  for (const auto& part : text::split(text::replace_all(path, "\\", "/"), "/")) {
    if (part == ".git") return true;
  }
  return false;
}

// Removes a path the commit does not hold. Only the entry itself goes (a symlink, not
// its target), and only when its folder, with links followed, lies in the work tree;
// then the folders it leaves empty go, up to the work tree. True when it is gone.
bool remove_created(const std::string& work_tree, const std::string& rel_path) {
  auto root = fs::resolve(work_tree);
  if (!root) return false;
  stdfs::path rel(rel_path);
  stdfs::path candidate = (rel.is_absolute() ? rel : stdfs::path(work_tree) / rel).lexically_normal();
  std::string name = candidate.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  auto parent = fs::resolve(candidate.parent_path().string());
  if (!parent || !fs::is_under(*parent, *root)) return false;
  stdfs::path entry = stdfs::path(*parent) / name;
  struct stat st {};
  if (::lstat(entry.c_str(), &st) == 0) {
    // A folder that still holds anything (an excluded tree, say) is not ours to delete.
    int rc = S_ISDIR(st.st_mode) ? ::rmdir(entry.c_str()) : ::unlink(entry.c_str());
    if (rc != 0) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  for (stdfs::path dir = *parent; dir.string() != *root && fs::is_under(dir.string(), *root);
       dir = dir.parent_path()) {
    if (::rmdir(dir.c_str()) != 0) break;
  }
  return true;
}

}  // namespace

std::vector<std::string> CheckpointManager::restore_paths(const std::string& key, const std::string& work_tree,
                                                          const std::string& commit,
                                                          const std::vector<std::string>& paths) {
  std::vector<std::string> restored;
  if (!available() || !is_commit_id(commit) || paths.empty() || !is_dir(work_tree)) return restored;
  try {
    Session s(*this, key, absolute_path(work_tree));
    // Without the commit every path would look created since and be deleted.
    if (!s.has_head() || !s.git({"cat-file", "-e", commit + "^{commit}"}, SHORT_TIMEOUT).ok) return restored;
    s.write_excludes();
    auto left_out = s.read_large_list();
    for (const auto& path : paths) {
      if (path.empty() || has_git_component(path)) continue;
      if (std::find(left_out.begin(), left_out.end(), path) != left_out.end()) continue;
      auto held = s.git({"cat-file", "-e", commit + ":" + path}, SHORT_TIMEOUT);
      if (!held.started || held.killed) continue;
      bool ok = held.ok ? s.git({"checkout", commit, "--", path}, MEDIUM_TIMEOUT).ok
                        : remove_created(s.work_tree(), path);
      if (ok) restored.push_back(path);
    }
  } catch (const std::exception& e) {
    log::exception(logger(), "restore_paths", e);
  } catch (...) {
  }
  return restored;
}

bool CheckpointManager::restore(const std::string& key, const std::string& work_tree, const std::string& commit) {
  if (!available() || !is_commit_id(commit)) return false;
  try {
    auto tree = usable_work_tree(work_tree);
    if (!tree) return false;
    Session s(*this, key, *tree);
    if (!s.has_head() || !s.write_excludes()) return false;
    if (!s.git({"reset", "--quiet", "--hard", commit}, LONG_TIMEOUT).ok) return false;
    s.git({"clean", "-fd", "--quiet"}, MEDIUM_TIMEOUT, false);
    return true;
  } catch (const std::exception& e) {
    log::exception(logger(), "restore", e);
    return false;
  } catch (...) {
    return false;
  }
}

git::Result CheckpointManager::run(const std::string& key, const std::vector<std::string>& args,
                                   const std::string& work_tree, std::chrono::seconds timeout, bool check) {
  try {
    Session s(*this, key, absolute_path(work_tree));
    return s.git(args, timeout, check);
  } catch (...) {
    return {};
  }
}

}  // namespace tolva::guards
