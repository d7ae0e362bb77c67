// Child processes started from an argv (never through a shell unless the caller puts
// one in argv), each in a new process group so it and everything it starts can be
// signalled together. The child inherits only the three standard descriptors, gets
// the default signal mask and dispositions, and reads the null device unless asked
// for a stdin pipe. Output stays raw bytes; callers decode them.
//
// Threading: one thread may read output (poll_io + read_*) while another writes stdin
// and a third signals or waits; each stream must be read by one thread at a time.
// The object must outlive every call on it.
// The leader is reaped only by the destructor: until then its pid and group id cannot
// be reused, so signalling the group never reaches an unrelated process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva {

// A full environment as "NAME=value" entries.
using Environment = std::vector<std::string>;
// Polled during waits (at least every 100 ms); returning true abandons the wait.
using StopFn = std::function<bool()>;

namespace subprocess {

// A copy of this process's environment.
Environment current_environment();
// `base` without the variables named in `remove`, then with each of `set` replacing
// the variable of that name or appended when absent.
Environment edit_environment(Environment base, const std::vector<std::string>& remove,
                             const std::vector<std::pair<std::string, std::string>>& set = {});
// The value of `name` in `env`, or nullopt.
std::optional<std::string> env_get(const Environment& env, std::string_view name);

// Marks one descriptor close-on-exec. Returns false when fcntl fails.
bool set_cloexec(int fd);
// Marks every descriptor >= 3 of this process close-on-exec, so no child started by
// any means can inherit the protocol pipe or another child's pipe. Call at start.
void set_cloexec_all_inherited();

}  // namespace subprocess

// Spawning failed before the program ran: a missing program, a bad folder, no
// permission. what() reads like Python's OSError: "[Errno 2] No such file or
// directory: 'prog'".
class SpawnError : public std::runtime_error {
 public:
  SpawnError(int err, std::string filename);
  int err() const { return err_; }
  const std::string& filename() const { return filename_; }

 private:
  int err_;
  std::string filename_;
};

struct SubprocessOptions {
  enum class Input { Null, Pipe };
  // Inherit is refused for stdout (it would be the protocol pipe); Merge is for stderr
  // only and sends it into the stdout pipe.
  enum class Output { Pipe, Null, Merge, Inherit };

  std::optional<std::string> cwd;
  std::optional<Environment> env;  // nullopt inherits this process's environment
  Input stdin_mode = Input::Null;
  Output stdout_mode = Output::Pipe;
  Output stderr_mode = Output::Pipe;
  bool new_session = false;  // setsid() instead of a new process group
  // The destructor also kills what is left of the group after the leader exited.
  bool kill_group_on_destroy = true;
  // Runs in this process with the child's pid once it exists, before the child may run
  // the program (it waits on a pipe until this returns), so whatever records the child
  // (a journal row) is in place before the program starts. If this process dies
  // meanwhile the child exits unrun; if this throws, the child is reaped unrun and the
  // exception propagates.
  std::function<void(pid_t)> before_exec;
  // Linux: the leader is killed when this process ends, however it ends (the fork is
  // made on a thread that lives as long as the process, since the signal follows the
  // forking thread). Elsewhere ignored.
  bool die_with_parent = false;
};

// How a process ended: an exit code, or the signal that killed it.
struct ExitStatus {
  int code = 0;    // meaningful when signal == 0
  int signal = 0;  // non-zero when killed by a signal
  bool exited() const { return signal == 0; }
  // Python's returncode: the exit code, or minus the signal number.
  int returncode() const { return signal ? -signal : code; }
  bool operator==(const ExitStatus&) const = default;
};

namespace subprocess {

// Limits and input for Subprocess::run.
struct RunControl {
  std::chrono::milliseconds timeout{0};  // 0: no limit
  StopFn should_stop;
  std::string input;  // written to stdin (then closed) when non-empty
  size_t max_output_bytes = 0;  // per stream; the rest is read and dropped; 0: no cap
  std::chrono::milliseconds kill_grace{1000};
  // After the leader exits, output is still read this long for background
  // children that hold the pipes, then run() returns without them.
  std::chrono::milliseconds drain_after_exit{500};
};
// What Subprocess::run collected.
struct RunResult {
  std::optional<ExitStatus> status;  // nullopt when the leader outlived even SIGKILL for a while
  std::string out;
  std::string err;
  bool timed_out = false;  // the leader still ran at the timeout; the group was killed
  bool stopped = false;    // should_stop fired; the group was killed
  bool out_truncated = false;
  bool err_truncated = false;
};

}  // namespace subprocess

class Subprocess {
 public:
  enum class Wake { Ready, Timeout, Stopped };

  // Starts argv[0] (searched in the PATH of the child's environment when it has no
  // '/'). Returns once the program runs; throws SpawnError when it could not be
  // started and std::invalid_argument for an empty argv or bad options.
  explicit Subprocess(const std::vector<std::string>& argv, const SubprocessOptions& options = {});
  // Kills the group when the leader still runs (and its rest when
  // kill_group_on_destroy), then reaps the leader; never blocks for long: a leader
  // that does not die at once is reaped by a detached thread.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  pid_t pgid() const { return pid_; }

  // Appends what stdout (or stderr) holds right now, at most `max` bytes, without
  // blocking. Returns the number of bytes appended; 0 when nothing is there or at EOF.
  size_t read_stdout(std::string& out, size_t max = SIZE_MAX);
  size_t read_stderr(std::string& out, size_t max = SIZE_MAX);
  // False once the stream reached end-of-file (or was never a pipe).
  bool stdout_open() const;
  bool stderr_open() const;

  // Writes all of `data` to the stdin pipe unless the child stops reading, the
  // timeout passes or should_stop fires. Returns the bytes written; fewer than asked
  // means the pipe is closed or broken, or the wait ended. Never raises SIGPIPE.
  size_t write_stdin(std::string_view data,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds::max(),
                     const StopFn& should_stop = {});
  void close_stdin();

  // Waits until output (or end-of-file) is ready on an open stream, or the leader's
  // exit is first noticed. Ready is also returned at once when every stream is at
  // end-of-file and the exit is already known: check finished() in loops.
  Wake poll_io(std::chrono::milliseconds timeout, const StopFn& should_stop = {});
  // Both output streams at end-of-file (or not pipes) and the leader exited.
  bool finished();

  // The exit status once the leader exited, nullopt while it still runs (after the
  // timeout or when should_stop fired). Does not read output: a child that fills a
  // pipe nobody drains never exits.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                                 const StopFn& should_stop = {});

  // Sends `sig` to the leader, or to the whole group. False when nothing received it.
  bool signal(int sig);
  bool signal_group(int sig);
  // SIGKILL to the whole group.
  bool kill_group();
  // SIGTERM to the group, up to `grace` for the leader to exit, then SIGKILL to the
  // group (stragglers included). Returns the leader's status when known.
  std::optional<ExitStatus> terminate_group(std::chrono::milliseconds grace);

  // Runs to completion, collecting output. On timeout or stop the whole group is
  // terminated (SIGTERM, kill_grace, SIGKILL). Throws SpawnError like the constructor.
  static subprocess::RunResult run(const std::vector<std::string>& argv,
                                   const SubprocessOptions& options = {},
                                   const subprocess::RunControl& control = {});

 private:
  struct Stream {
    int fd = -1;
    bool eof = true;
    mutable std::mutex mu;
  };

  size_t read_stream(Stream& s, std::string& out, size_t max);
  // Caches and returns the exit status if the leader has exited (without reaping it).
  std::optional<ExitStatus> check_exit();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the leader exits; -1 where unsupported
  bool kill_group_on_destroy_ = true;
  Stream out_, err_;
  std::mutex stdin_mu_;
  int stdin_fd_ = -1;
  std::mutex state_mu_;
  std::optional<ExitStatus> status_;
  bool exit_reported_ = false;  // poll_io already woke for the exit
};

}  // namespace tolva
