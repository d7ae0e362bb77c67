/*
 * Runs shell commands as managed child processes, keeps the tail of their output and ends them
 * when asked, when idle or at shutdown. A ManagedProcess owns one child: draining moves pipe data
 * into its two buffers, refreshing records the exit code, and closing the streams releases the
 * child while the buffers stay readable. Its mutex guards that state, and methods ending in
 * `_locked` expect it to be held; long waits and stdin writes run without it on a shared pointer
 * to the child. The registry finds processes by id and session, and a background thread sweeps
 * them. Shutdown signals all children first, then waits, then kills.
 */
#include "tools/terminal/process_registry.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"
#include "store/store.h"
#include "tools/terminal/orphan_sweep.h"
#include "tools/terminal/shell.h"

namespace tolva::tools::terminal {

namespace {

using std::chrono::milliseconds;

constexpr size_t READ_PIECE_BYTES = 8192;
// A child that writes faster than we read would otherwise keep one drain (and the
// lock it holds) busy forever.
constexpr size_t MAX_DRAIN_BYTES_PER_STREAM = 4 * 1024 * 1024;

auto& logger() {
  static auto l = log::logger("terminal");
  return *l;
}

Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// TERM to the group, or to the leader alone when the group cannot be signalled; a
// group that no longer exists needs nothing more.
bool send_term(Subprocess& proc) {
  if (proc.signal_group(SIGTERM)) {
    proc.signal_group(SIGCONT);  // a stopped member could not act on TERM
    return true;
  }
  // errno still comes from the failed group signal, so no other call may be put between the two.
  // ESRCH means that no such group is left.
  if (errno == ESRCH) return false;
  proc.signal(SIGTERM);
  return true;
}

// Falls back to the leader alone when the group cannot be killed.
void send_kill(Subprocess& proc) {
  if (!proc.kill_group()) proc.signal(SIGKILL);
}

}  // namespace

// --- OutputBuffer ---------------------------------------------------------------------

void OutputBuffer::append(std::string_view bytes) {
  // The decoder may hold back a character whose bytes are split between two reads, so a non-empty
  // piece can yield no text yet.
  std::string decoded = decoder_.feed(bytes);
  if (decoded.empty()) return;
  chars_ += text::cp_len(decoded);
  text_ += decoded;
  // Trimming waits for twice the limit so that it does not run on each append. With a limit of N,
  // the text is cut to N on passing 2N, and more than N further characters must arrive before the
  // next cut.
  if (chars_ > 2 * MAX_PROCESS_TAIL_CHARS) {
    text_ = text::cp_tail(text_, MAX_PROCESS_TAIL_CHARS);
    chars_ = MAX_PROCESS_TAIL_CHARS;
  }
}

// Flushes what the decoder still holds, so it belongs after the last append.
void OutputBuffer::finish() {
  std::string rest = decoder_.finish();
  chars_ += text::cp_len(rest);
  text_ += rest;
}

// --- ManagedProcess -------------------------------------------------------------------

ManagedProcess::ManagedProcess(SpawnSpec spec, std::string id) : id_(std::move(id)), spec_(std::move(spec)) {}

std::shared_ptr<ManagedProcess> ManagedProcess::spawn(const SpawnSpec& spec, std::string id) {
  SubprocessOptions options;
  options.cwd = spec.workdir;
  options.env = spec.env;
  options.stdin_mode = spec.stdin_pipe ? SubprocessOptions::Input::Pipe : SubprocessOptions::Input::Null;
  options.new_session = true;
  // A command that ended on its own may leave helpers behind, as in a shell.
  options.kill_group_on_destroy = false;
  // Journaled before the command may run, so a crash at any moment leaves either a row
  // for the next start's sweep or no command at all; and the leader dies with us.
  options.die_with_parent = true;
  // The hook refers to the caller's `spec`, so it must run before spawn returns.
  if (spec.store) {
    options.before_exec = [&spec](pid_t pid) {
      try {
        // An unknown start time is stored as "", and the start-up sweep skips such rows because it
        // could not tell the child from a later process with the same pid.
        spec.store->record_spawned_process(pid, spec.command, process_lstart(pid).value_or(""), spec.session_id);
      } catch (const std::exception& e) {
        // A journal failure is only logged; the command still runs.
        logger().warn("could not journal process {}: {}", pid, e.what());
      }
    };
  }
  auto proc = std::make_shared<Subprocess>(shell_argv(spec.command), options);

  SpawnSpec kept = spec;
  kept.env.clear();  // a restart builds a fresh one
  kept.store = nullptr;
  std::shared_ptr<ManagedProcess> p(new ManagedProcess(std::move(kept), std::move(id)));
  p->proc_ = proc;
  p->pid_ = proc->pid();
  p->started_at_ = clock::now_epoch();
  p->last_touched_at_ = p->started_at_;
  p->stdin_open_ = spec.stdin_pipe;
  return p;
}

// Moves waiting output from both pipes to the buffers. A read of 0 bytes ends a stream's turn, and
// so does the byte limit: 4 MiB is 512 full pieces of 8192. What is left waits for the next drain.
void ManagedProcess::drain_locked() {
  if (!proc_) return;
  std::string piece;
  auto pump = [&](auto read, OutputBuffer& buffer) {
    size_t total = 0;
    while (total < MAX_DRAIN_BYTES_PER_STREAM) {
      piece.clear();
      size_t n = ((*proc_).*read)(piece, READ_PIECE_BYTES);
      if (n == 0) break;
      buffer.append(piece);
      // Raw bytes, not characters: sweep() compares this count with its last one to tell whether
      // the process is active.
      output_bytes_seen_ += n;
      total += n;
    }
  };
  pump(&Subprocess::read_stdout, out_);
  pump(&Subprocess::read_stderr, err_);
}

// Polls for the exit without blocking. The code is stored once and later calls return early, so
// calling this again is harmless.
void ManagedProcess::refresh_locked() {
  if (!proc_ || exit_code_) return;
  if (auto status = proc_->wait(milliseconds(0))) {
    exit_code_ = status->returncode();
    // This is when the exit was noticed, which can be later than when it happened. A time that is
    // already set is kept.
    if (!completed_at_) completed_at_ = clock::now_epoch();
  }
}

// The order matters: the last output is read and the exit code taken while `proc_` exists, then
// the decoders are flushed, and only then is the child released. A second call does nothing.
void ManagedProcess::close_streams_locked() {
  if (!proc_) return;
  drain_locked();
  refresh_locked();
  out_.finish();
  err_.finish();
  stdin_open_ = false;
  proc_.reset();  // closes the pipes and reaps the leader
}

// The shared pointer lets a caller signal or wait without the lock, even if another thread resets
// `proc_` meanwhile. Null means already exited or closed.
std::shared_ptr<Subprocess> ManagedProcess::live_process() {
  std::lock_guard lock(mu_);
  refresh_locked();
  return exit_code_ ? nullptr : proc_;
}

void ManagedProcess::drain() {
  std::lock_guard lock(mu_);
  drain_locked();
  refresh_locked();
  // An exit alone is not enough here: a helper that inherited a pipe may still write to it, so the
  // streams stay open until both have ended. finish() does not wait for that.
  if (proc_ && exit_code_ && !proc_->stdout_open() && !proc_->stderr_open()) close_streams_locked();
}

bool ManagedProcess::running() {
  std::lock_guard lock(mu_);
  refresh_locked();
  return proc_ && !exit_code_;
}

// Puts off the idle stop, which measures from this time.
void ManagedProcess::touch() {
  std::lock_guard lock(mu_);
  last_touched_at_ = clock::now_epoch();
}

void ManagedProcess::mark_timed_out() {
  std::lock_guard lock(mu_);
  timed_out_ = true;
  last_touched_at_ = clock::now_epoch();
}

Json ManagedProcess::summary_locked() {
  refresh_locked();
  bool alive = proc_ && !exit_code_;
  Json s = Json::object();
  s["processId"] = id_;
  s["session_id"] = id_;
  s["pid"] = pid_;
  s["command"] = spec_.command;
  s["workdir"] = spec_.display_workdir;
  // A live process is "running" even if a stop was tried; "stopped" needs both the flag and a
  // process that is no longer alive.
  s["status"] = alive ? "running" : stopped_ ? "stopped" : "completed";
  s["exitCode"] = exit_code_ ? Json(*exit_code_) : Json(nullptr);
  s["timedOut"] = timed_out_;
  s["stopped"] = stopped_;
  s["idleReaped"] = idle_reaped_;
  s["startedAt"] = started_at_;
  s["completedAt"] = optional_number(completed_at_);
  return s;
}

Json ManagedProcess::summary() {
  std::lock_guard lock(mu_);
  return summary_locked();
}

Json ManagedProcess::summary_with_tails(size_t tail) {
  std::lock_guard lock(mu_);
  Json s = summary_locked();
  s["stdout"] = out_.tail(tail);
  s["stderr"] = err_.tail(tail);
  // Stdout followed by stderr, not in the order they were written. With a tail of 4, "abcd" and
  // "xy" give "cdxy", so long stderr can push stdout out.
  s["output"] = text::cp_tail(out_.text() + err_.text(), tail);
  return s;
}

std::pair<std::string, std::string> ManagedProcess::output() {
  std::lock_guard lock(mu_);
  return {out_.text(), err_.text()};
}

ManagedProcess::Captured ManagedProcess::captured(size_t out_chars, size_t err_chars) {
  std::lock_guard lock(mu_);
  // The last value tells whether either stream had more text than is returned.
  return {out_.tail(out_chars), err_.tail(err_chars), out_.chars() > out_chars || err_.chars() > err_chars};
}

// Must be called without `mu_`, which it takes itself. The waits run unlocked, so other threads
// can still drain and query the process. One that has already exited is not marked as stopped.
void ManagedProcess::stop(milliseconds grace) {
  auto proc = live_process();
  if (!proc) return;
  if (send_term(*proc)) {
    proc->wait(grace);
    // Sent even when the leader ended within the grace time, because other members of the group
    // may have ignored TERM.
    send_kill(*proc);
    proc->wait(milliseconds(1000));
  }
  std::lock_guard lock(mu_);
  stopped_ = true;
  refresh_locked();
}

void ManagedProcess::finish() {
  std::lock_guard lock(mu_);
  refresh_locked();
  if (proc_ && exit_code_) close_streams_locked();
}

// True once the process has ended, false on timeout or when `should_stop` says so; in that case it
// keeps running. Draining in each round keeps a chatty child from blocking on a full pipe, and one
// round is done even with a timeout of 0.
bool ManagedProcess::wait(milliseconds timeout, const StopFn& should_stop) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain();
    if (!running()) return true;
    if (std::chrono::steady_clock::now() >= deadline || (should_stop && should_stop())) return false;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

ManagedProcess::StdinResult ManagedProcess::write_stdin(const std::string& data) {
  std::shared_ptr<Subprocess> proc;
  {
    std::lock_guard lock(mu_);
    refresh_locked();
    if (!proc_ || exit_code_) return {0, "Process is no longer running"};
    if (!stdin_open_) return {0, "Process stdin is closed or unavailable"};
    // The write below can take up to 10 seconds, so it runs on this copy without the lock. A child
    // that answers while it reads can then still be drained.
    proc = proc_;
  }
  size_t written = proc->write_stdin(data, std::chrono::seconds(10));
  // A short write means either that the child exited meanwhile or that it is not reading; a fresh
  // look at its state picks the message. The count tells the caller how much went through.
  if (written < data.size()) {
    std::lock_guard lock(mu_);
    refresh_locked();
    if (!proc_ || exit_code_) return {written, "Process is no longer running"};
    return {written, "Failed to write process stdin: the process is not reading its input"};
  }
  return {written, std::nullopt};
}

std::optional<std::string> ManagedProcess::close_stdin() {
  std::lock_guard lock(mu_);
  if (!proc_ || !stdin_open_) return "Process stdin is already closed or unavailable";
  proc_->close_stdin();
  stdin_open_ = false;
  return std::nullopt;
}

// One idle check, true only when this call stopped the process. New output since the last sweep
// counts as activity: if the count was 100 bytes and is now 150, the idle clock restarts at `now`.
bool ManagedProcess::sweep(double now) {
  {
    std::lock_guard lock(mu_);
    if (!proc_) return false;
    drain_locked();
    refresh_locked();
    if (exit_code_) {
      close_streams_locked();  // nobody waited for it: reap it now
      return false;
    }
    if (output_bytes_seen_ != output_bytes_at_sweep_) {
      output_bytes_at_sweep_ = output_bytes_seen_;
      last_touched_at_ = now;
      return false;
    }
    if (now - last_touched_at_ < IDLE_PROCESS_TIMEOUT_SECONDS) return false;
  }
  // The block above has released the lock, because stop() takes it again.
  stop();
  std::lock_guard lock(mu_);
  idle_reaped_ = true;
  // If the exit was not seen even after the kill, the time is set here so that the record still
  // has an end.
  if (!completed_at_) completed_at_ = clock::now_epoch();
  close_streams_locked();
  return true;
}

// First of three shutdown steps: signals the group without waiting, so that many processes can
// wind down at the same time. False means there was nothing to stop.
bool ManagedProcess::begin_shutdown() {
  auto proc = live_process();
  if (!proc) return false;
  proc->signal_group(SIGTERM);
  proc->signal_group(SIGCONT);
  return true;
}

void ManagedProcess::await_exit(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Subprocess> proc;
  {
    std::lock_guard lock(mu_);
    proc = proc_;
  }
  if (!proc) return;
  // The deadline is shared: with 2 s of grace, if the first process uses 1.5 s, the next gets 0.5
  // s, and after that there is no more waiting.
  auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left > milliseconds(0)) proc->wait(left);
}

void ManagedProcess::end_shutdown() {
  std::shared_ptr<Subprocess> proc;
  {
    std::lock_guard lock(mu_);
    proc = proc_;
  }
  if (proc) {
    // Members that ignored TERM go too, even when the leader already left; the held
    // leader keeps the group id from being reused.
    send_kill(*proc);
    proc->wait(milliseconds(200));
  }
  std::lock_guard lock(mu_);
  stopped_ = true;
  refresh_locked();
  if (!completed_at_) completed_at_ = clock::now_epoch();
  // The buffers keep their text, so the output can still be read after shutdown.
  close_streams_locked();
}

// --- ProcessRegistry ------------------------------------------------------------------

void ProcessRegistry::put(const std::shared_ptr<ManagedProcess>& process) {
  {
    std::lock_guard lock(mu_);
    // A known id is replaced in place. `index_` holds positions in `entries_`, so removing or
    // reordering entries would make it point at the wrong processes.
    auto it = index_.find(process->id());
    if (it != index_.end()) {
      entries_[it->second] = process;
    } else {
      index_.emplace(process->id(), entries_.size());
      entries_.push_back(process);
    }
  }
  ensure_reaper();
}

std::shared_ptr<ManagedProcess> ProcessRegistry::find(const std::string& id, const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return nullptr;
  const auto& p = entries_[it->second];
  // An id from another session looks the same as an unknown one.
  return p->session_id() == session_id ? p : nullptr;
}

// An empty session id selects all sessions. The result is a copy, so callers work on the processes
// without holding the registry lock.
std::vector<std::shared_ptr<ManagedProcess>> ProcessRegistry::entries(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ManagedProcess>> out;
  for (const auto& p : entries_) {
    if (session_id.empty() || p->session_id() == session_id) out.push_back(p);
  }
  return out;
}

// Foreground processes live in their own map: find() and the idle sweep do not see them, but
// kill_all() does.
void ProcessRegistry::track_foreground(const std::shared_ptr<ManagedProcess>& process) {
  std::lock_guard lock(mu_);
  foreground_[process->id()] = process;
}

void ProcessRegistry::untrack_foreground(const std::string& id) {
  std::lock_guard lock(mu_);
  foreground_.erase(id);
}

// Works on a copy of both collections, so the registry lock is not held during the waits. Returns
// how many processes were still running when it began.
int ProcessRegistry::kill_all(milliseconds grace) {
  std::vector<std::shared_ptr<ManagedProcess>> candidates;
  {
    std::lock_guard lock(mu_);
    candidates = entries_;
    for (const auto& [id, p] : foreground_) candidates.push_back(p);
  }
  std::vector<std::shared_ptr<ManagedProcess>> victims;
  for (const auto& p : candidates) {
    // Caught for each process, so that one failure does not keep the others from being stopped.
    try {
      if (p->begin_shutdown()) victims.push_back(p);
    } catch (...) {
    }
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (const auto& p : victims) {
    try {
      p->await_exit(deadline);
    } catch (...) {
    }
  }
  for (const auto& p : victims) {
    try {
      p->end_shutdown();
    } catch (...) {
    }
  }
  return static_cast<int>(victims.size());
}

void ProcessRegistry::reap_idle() {
  double now = clock::now_epoch();
  for (const auto& p : entries()) {
    // A failure is logged and the sweep goes on with the next process.
    try {
      if (p->sweep(now)) logger().info("stopped idle process {} ({})", p->id(), p->command());
    } catch (const std::exception& e) {
      log::exception(logger(), "idle sweep", e);
    }
  }
}

void ProcessRegistry::ensure_reaper() {
  // Tested before call_once, so a call made while the reaper is disabled does not use up its only
  // start.
  if (!reaper_enabled_) return;
  std::call_once(reaper_once_, [this] {
    // The detached thread loops forever and uses `this`, so a registry with a reaper must live
    // until the process ends; process_registry() never deletes its instance.
    std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "process-idle-re");  // 15 characters at most
      for (;;) {
        std::this_thread::sleep_for(IDLE_REAPER_INTERVAL);
        try {
          reap_idle();
        } catch (...) {
          // A failed sweep waits for the next one.
        }
      }
    }).detach();
  });
}

ProcessRegistry& process_registry() {
  static auto* registry = new ProcessRegistry();
  return *registry;
}

// For callers that cannot handle an exception: a failure is reported as 0 processes killed.
int kill_all_managed_processes() {
  try {
    return process_registry().kill_all();
  } catch (...) {
    return 0;
  }
}

}  // namespace tolva::tools::terminal
