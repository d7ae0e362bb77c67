// Workspace checkpoints: one shadow git repository per key under
// {data_dir}/checkpoints, whose work tree is the user's workspace. Snapshots record
// the workspace exactly (shell side effects included) so that a turn can be listed,
// read back and reverted, while the workspace's own `.git`, the user's git
// configuration and the environment's GIT_* variables are never read or touched.
// Every operation is best-effort and never throws: a failure gives its "nothing"
// result (no commit, no list, false).
//
// Cost stays bounded: untracked files above the size cap are left out of snapshots
// (and reported), and the home folder or `/` is never scanned as a work tree.
//
// Threading: safe from any thread. Operations on one key are serialised by that key's
// mutex (they share the repository's index); separate keys run in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/git.h"
#include "platform/json_text.h"

namespace tolva::guards {

// Untracked files larger than this stay out of snapshots.
inline constexpr int64_t DEFAULT_MAX_FILE_BYTES = 20 * 1024 * 1024;
inline constexpr std::string_view MAX_FILE_BYTES_SETTING = "checkpoints.max_file_bytes";
// The fixed exclusion list written to every shadow repository's info/exclude.
inline constexpr std::string_view CHECKPOINT_EXCLUDES =
    "/sandbox/\n.git/\nnode_modules/\n__pycache__/\n.venv/\nvenv/\n.mypy_cache/\n.pytest_cache/\n"
    ".ipynb_checkpoints/\n.DS_Store\nThumbs.db\ndesktop.ini\n";
inline constexpr std::string_view CHECKPOINT_COMMITTER_EMAIL = "checkpoints@tolva.invalid";
// A lock older than this on a key's first use was left by a git that died.
inline constexpr int64_t STALE_LOCK_SECONDS = 120;

// The size cap from the setting's value: a positive integer, else the default.
int64_t max_file_bytes_from_setting(const Json& value);

struct Snapshot {
  std::optional<std::string> commit;  // 40 hex digits; absent when no snapshot was taken
  // Untracked files (work-tree-relative) above the size cap, left out of the snapshot.
  std::vector<std::string> left_out;
};

// The run-graph note for files a snapshot left out ("" when none).
std::string left_out_note(const std::vector<std::string>& left_out, int64_t max_file_bytes);

struct ChangedPath {
  char status = 0;   // 'A' created, 'M' modified, 'D' deleted since the commit
  std::string path;  // work-tree-relative with '/', the file name's own bytes
  bool operator==(const ChangedPath&) const = default;
};

class CheckpointManager {
 public:
  using MaxFileBytes = std::function<int64_t()>;

  // Looks git up once. `max_file_bytes` is read at each snapshot (empty: the default).
  explicit CheckpointManager(std::string data_dir, MaxFileBytes max_file_bytes = {});
  // With the git runner given (tests use a runner without git).
  CheckpointManager(std::string data_dir, git::Runner runner, MaxFileBytes max_file_bytes = {});

  bool available() const { return runner_.available(); }

  // The work tree's current state as a new commit (even when nothing changed), labelled
  // `label` ("snapshot" when empty). Creates the work tree folder when missing.
  Snapshot snapshot(const std::string& key, const std::string& work_tree, const std::string& label);
  // Deletes the key's shadow repository; the work tree is untouched.
  void discard(const std::string& key);
  // Deletes every repository of a session: its own and its -scope, -tripwire and -eval keys.
  void discard_session(const std::string& session_id);
  // What changed between `commit` and the work tree now, in git's order; absent on failure.
  std::optional<std::vector<ChangedPath>> changed_paths_since(const std::string& key, const std::string& work_tree,
                                                               const std::string& commit);
  // The bytes of `rel_path` in `commit`; absent when the commit lacks it or git fails.
  std::optional<std::string> read_file(const std::string& key, const std::string& work_tree,
                                       const std::string& commit, const std::string& rel_path);
  // Puts each path back as it was in `commit` (deleted when the commit lacks it);
  // returns the paths actually restored, in the order given.
  std::vector<std::string> restore_paths(const std::string& key, const std::string& work_tree,
                                         const std::string& commit, const std::vector<std::string>& paths);
  // Resets the whole work tree to `commit` and removes what was created since; true on
  // success. Excluded folders and left-out files stay as they are.
  bool restore(const std::string& key, const std::string& work_tree, const std::string& commit);

  // The key's repository folder.
  std::string shadow_dir(const std::string& key) const;
  // One git command on the key's repository, under the key's mutex (for readers of the
  // shadow history such as review snapshots). `args` as in git::Command.
  git::Result run(const std::string& key, const std::vector<std::string>& args, const std::string& work_tree,
                  std::chrono::seconds timeout, bool check = true);

 private:
  struct KeyState {
    std::mutex mu;
    bool seen = false;  // GUARDED_BY(mu): stale locks were looked for
  };
  class Session;

  std::shared_ptr<KeyState> key_state(const std::string& dir);

  std::string root_;
  git::Runner runner_;
  MaxFileBytes max_file_bytes_;
  std::mutex keys_mu_;
  std::map<std::string, std::shared_ptr<KeyState>> keys_;  // GUARDED_BY(keys_mu_), by folder
};

}  // namespace tolva::guards
