// Managed terminal processes: a shell command started in its own session and process
// group, its captured output (decoded incrementally, held near the last 80,000
// characters), and the process-wide registry that keeps every background process and
// every foreground command that outlived its time-out, sweeps idle ones, and kills
// them all when the backend ends. Foreground commands still running are tracked too
// (not listed) so that the end of the backend kills them as well.
//
// Threading: every operation is safe from any thread. A ManagedProcess guards its
// state with its own mutex, held only for short bookkeeping; waits for a child (stop,
// wait, write) run without it, so shutdown never queues behind a 3 s stop. The
// registry map has one mutex of its own. Registries and processes hand out shared
// pointers; entries are never removed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json_text.h"
#include "platform/subprocess.h"
#include "platform/text.h"

namespace tolva::store {
class Store;
}

namespace tolva::tools::terminal {

constexpr int DEFAULT_TERMINAL_TIMEOUT_SECONDS = 30;
constexpr int MAX_SHELL_TIMEOUT_SECONDS = 120;
constexpr size_t MAX_OUTPUT_CHARS = 80000;
constexpr size_t MAX_STDERR_CHARS = 20000;
constexpr size_t MAX_PROCESS_TAIL_CHARS = 80000;
constexpr double IDLE_PROCESS_TIMEOUT_SECONDS = 300;
constexpr std::chrono::seconds IDLE_REAPER_INTERVAL{20};
constexpr std::chrono::milliseconds POLL_INTERVAL{30};

// One captured stream: bytes decoded as they arrive (a character split across reads
// survives), cut back to the last MAX_PROCESS_TAIL_CHARS characters once it holds
// twice that. Not thread-safe; its owner locks.
class OutputBuffer {
 public:
  void append(std::string_view bytes);
  // Flushes an incomplete trailing sequence as U+FFFD (at the end of the stream).
  void finish();
  const std::string& text() const { return text_; }
  size_t chars() const { return chars_; }
  std::string tail(size_t n) const { return text::cp_tail(text_, n); }

 private:
  std::string text_;
  size_t chars_ = 0;
  text::Utf8Decoder decoder_;
};

// What a command is started with.
struct SpawnSpec {
  std::string session_id;
  std::string command;
  std::string workdir;          // resolved folder
  std::string display_workdir;  // as results show it
  Environment env;
  bool stdin_pipe = false;           // background processes take input; foreground read /dev/null
  store::Store* store = nullptr;     // journal for the next start's orphan sweep; may be null
};

class ManagedProcess {
 public:
  // Starts the command through the user's shell. Throws SpawnError when it cannot
  // run (missing shell, bad folder). `id` is kept by restarts. The journal row is
  // written before the command may run, and the shell dies with the backend.
  static std::shared_ptr<ManagedProcess> spawn(const SpawnSpec& spec, std::string id);

  const std::string& id() const { return id_; }
  const std::string& session_id() const { return spec_.session_id; }
  const std::string& command() const { return spec_.command; }
  const std::string& workdir() const { return spec_.workdir; }
  const SpawnSpec& spec() const { return spec_; }
  pid_t pid() const { return pid_; }
  double started_at() const { return started_at_; }

  // Reads whatever both pipes hold now; closes the streams once the child ended and
  // both reached end-of-file.
  void drain();
  // The leader still runs.
  bool running();
  // Last interaction = now.
  void touch();
  // A foreground command past its time-out: it stays alive as a managed process.
  void mark_timed_out();
  // The summary the `process` tool shows.
  Json summary();
  // Summary plus stdout, stderr and output (stdout then stderr), each its last `tail` chars.
  Json summary_with_tails(size_t tail);
  // stdout and stderr as buffered.
  std::pair<std::string, std::string> output();
  // Buffered stdout + stderr and whether either exceeds its terminal cap.
  struct Captured {
    std::string out, err;
    bool truncated = false;
  };
  Captured captured(size_t out_chars, size_t err_chars);

  // TERM to the group (or the leader alone when that fails), up to `grace` for the
  // leader, then KILL to the group; marks it stopped. Nothing when it already ended.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // After the child ended or was stopped: drain, record completion, close the streams
  // (which reaps the leader). Idempotent.
  void finish();
  // Waits until the child ends, `timeout` passes or `should_stop` fires, draining
  // every POLL_INTERVAL. True when it ended.
  bool wait(std::chrono::milliseconds timeout, const StopFn& should_stop);

  // Outcome of a stdin operation: bytes written, or the refusal text.
  struct StdinResult {
    size_t bytes = 0;
    std::optional<std::string> error;
  };
  StdinResult write_stdin(const std::string& data);
  // nullopt when closed, else the refusal text.
  std::optional<std::string> close_stdin();

  // One idle-reaper visit at `now` (epoch seconds): fresh output counts as activity;
  // a running child silent since IDLE_PROCESS_TIMEOUT_SECONDS is stopped and marked
  // reaped; an ended one is finished. True when it was reaped.
  bool sweep(double now);

  // Shutdown in three steps over many processes: TERM the group, wait for the leader
  // within a shared deadline, KILL the group and mark it stopped.
  bool begin_shutdown();  // false when it was not running
  void await_exit(std::chrono::steady_clock::time_point deadline);
  void end_shutdown();

 private:
  ManagedProcess(SpawnSpec spec, std::string id);
  void drain_locked();
  void refresh_locked();
  void close_streams_locked();
  std::shared_ptr<Subprocess> live_process();
  Json summary_locked();

  const std::string id_;
  const SpawnSpec spec_;
  pid_t pid_ = -1;
  double started_at_ = 0;

  std::mutex mu_;  // guards everything below
  std::shared_ptr<Subprocess> proc_;  // null once the streams are closed
  OutputBuffer out_, err_;
  std::optional<double> completed_at_;
  std::optional<int> exit_code_;  // Python's returncode: negative signal numbers
  bool timed_out_ = false;
  bool stopped_ = false;
  bool idle_reaped_ = false;
  bool stdin_open_ = false;
  double last_touched_at_ = 0;
  uint64_t output_bytes_seen_ = 0;
  uint64_t output_bytes_at_sweep_ = 0;
};

class ProcessRegistry {
 public:
  // `idle_reaper`: start the reaper thread when the first process is added. A registry
  // with a reaper must live for the rest of the process (the global one does).
  explicit ProcessRegistry(bool idle_reaper = true) : reaper_enabled_(idle_reaper) {}
  ProcessRegistry(const ProcessRegistry&) = delete;
  ProcessRegistry& operator=(const ProcessRegistry&) = delete;

  // Adds (or, for a restart, replaces under the same id) an entry and makes sure the
  // idle reaper runs.
  void put(const std::shared_ptr<ManagedProcess>& process);
  // The entry of that id when it belongs to `session_id`, else null.
  std::shared_ptr<ManagedProcess> find(const std::string& id, const std::string& session_id) const;
  // Entries of the session (all sessions when empty), oldest first.
  std::vector<std::shared_ptr<ManagedProcess>> entries(const std::string& session_id = {}) const;

  // Foreground commands in flight: killed by kill_all, never listed.
  void track_foreground(const std::shared_ptr<ManagedProcess>& process);
  void untrack_foreground(const std::string& id);

  // Kills every running entry and tracked foreground command (TERM, then KILL after one
  // shared `grace`). Returns how many were running. Safe to call more than once.
  int kill_all(std::chrono::milliseconds grace = std::chrono::milliseconds(500));
  // One sweep of the idle reaper over every entry.
  void reap_idle();

 private:
  void ensure_reaper();

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ManagedProcess>> entries_;
  std::unordered_map<std::string, size_t> index_;
  std::unordered_map<std::string, std::shared_ptr<ManagedProcess>> foreground_;

  const bool reaper_enabled_;
  std::once_flag reaper_once_;
};

// The process-wide registry (created once, never destroyed).
ProcessRegistry& process_registry();

// Kills every managed process and every foreground command still running; returns
// how many were running. For the host's clean-up hooks (shutdown, end of input,
// SIGTERM, exit).
int kill_all_managed_processes();

}  // namespace tolva::tools::terminal
