#include "platform/subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

extern char** environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace tolva {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSlice{100};  // longest uninterrupted wait, so stops act quickly

// A deadline that may be "never" without overflowing time arithmetic.
class Deadline {
 public:
  explicit Deadline(milliseconds timeout) {
    if (timeout < milliseconds(std::chrono::hours(24 * 365))) at_ = Clock::now() + timeout;
  }
  bool passed() const { return at_ && Clock::now() >= *at_; }
  // Milliseconds to wait now: the time left, at most `cap`, rounded up so that a
  // poll does not spin in the last fraction of a millisecond.
  int slice(milliseconds cap) const {
    if (!at_) return static_cast<int>(cap.count());
    auto left = std::chrono::ceil<milliseconds>(*at_ - Clock::now());
    return static_cast<int>(std::clamp(left, milliseconds(0), cap).count());
  }

 private:
  std::optional<Clock::time_point> at_;
};

bool should(const StopFn& stop) { return stop && stop(); }

// --- async-signal-safe helpers (also used between fork and exec) --------------------

// Marks every descriptor >= 3 close-on-exec without allocating.
void mark_cloexec_from_3() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name
        unsigned short reclen;
        std::memcpy(&reclen, buf + off + 16, sizeof reclen);
        const char* name = buf + off + 19;
        int fd = 0;
        bool digits = *name != '\0';
        for (const char* p = name; *p; ++p) {
          if (*p < '0' || *p > '9') digits = false;
          else fd = fd * 10 + (*p - '0');
        }
        if (digits && fd >= 3) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        off += reclen;
      }
    }
    ::close(dir);
    return;
  }
  rlimit lim{};
  rlim_t top = (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
                   ? std::min<rlim_t>(lim.rlim_cur, 1 << 20)
                   : 65536;
  for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

enum Stage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };
struct ChildReport {
  int stage;
  int err;
};

// Everything the child needs, prepared before fork so the child never allocates.
struct ChildPlan {
  bool new_session = false;
  int stdio[3] = {-1, -1, -1};  // source descriptor for 0, 1, 2; -1 leaves it as is
  const char* cwd = nullptr;
  std::vector<const char*> candidates;  // executable paths to try in order
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int report_fd = -1;
  int gate_fd = -1;        // read end: one byte lets the child go on, end-of-file ends it
  int gate_write_fd = -1;  // the parent's end, closed in the child
  bool die_with_parent = false;
  pid_t parent_pid = -1;
};

[[noreturn]] void child_fail(int fd, int stage, int err) {
  ChildReport report{stage, err};
  ssize_t ignored = ::write(fd, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

// Closes every descriptor from 3 up except `keep_a` and `keep_b` (either may be -1).
void close_all_but(int keep_a, int keep_b) {
  if (keep_a > keep_b) std::swap(keep_a, keep_b);
  unsigned from = 3;
  for (int keep : {keep_a, keep_b}) {
    if (keep < 3) continue;
    if (static_cast<unsigned>(keep) > from) ::close_range(from, static_cast<unsigned>(keep) - 1, 0);
    from = static_cast<unsigned>(keep) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// Holds the child until the parent says go: a byte means go, end-of-file (the parent
// died or gave up) means the program must not run. Other descriptors go first, so a
// sibling's copy of the parent's end cannot keep the end-of-file away.
void child_wait_at_gate(const ChildPlan& plan) {
  ::close(plan.gate_write_fd);
  close_all_but(plan.report_fd, plan.gate_fd);
  char go = 0;
  ssize_t n;
  do {
    n = ::read(plan.gate_fd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);
  ::close(plan.gate_fd);
}

[[noreturn]] void child_exec(const ChildPlan& plan) {
  if ((plan.new_session ? ::setsid() : ::setpgid(0, 0)) < 0) child_fail(plan.report_fd, kStageSetup, errno);
#ifdef __linux__
  if (plan.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent_pid) ::_exit(127);  // the parent died before the line above
  }
#endif

  // Handlers and ignored signals both go back to the default; exec would keep SIG_IGN.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }

  // Lift sources out of 0..2 first so one dup2 cannot overwrite another's source.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = plan.stdio[i];
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) child_fail(plan.report_fd, kStageSetup, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) child_fail(plan.report_fd, kStageSetup, errno);
  }

  if (plan.gate_fd >= 0) child_wait_at_gate(plan);
  if (plan.cwd && ::chdir(plan.cwd) < 0) child_fail(plan.report_fd, kStageChdir, errno);
  mark_cloexec_from_3();

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Like execvp: a missing candidate moves on; the first other error is the one reported.
  int saved = 0, last = ENOENT;
  for (const char* path : plan.candidates) {
    ::execve(path, plan.argv, plan.envp);
    last = errno;
    if (last != ENOENT && last != ENOTDIR && saved == 0) saved = last;
  }
  child_fail(plan.report_fd, kStageExec, saved ? saved : last);
}

// --- parent-side helpers ------------------------------------------------------------

std::string quote_name(const std::string& name) {
  // Python's repr quote choice, enough for file names in messages.
  char q = (name.find('\'') != std::string::npos && name.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : name) {
    if (c == '\\' || c == q) out += '\\';
    out += c;
  }
  out += q;
  return out;
}

std::string errno_text(int err) {
  const char* desc = ::strerrordesc_np(err);
  return desc ? desc : "Unknown error " + std::to_string(err);
}

std::vector<std::string> exec_candidates(const std::string& file, const Environment* env) {
  if (file.find('/') != std::string::npos) return {file};
  std::optional<std::string> path;
  if (env) {
    path = subprocess::env_get(*env, "PATH");
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  std::string dirs = path.value_or("/bin:/usr/bin");
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back(dir.empty() ? file : dir + "/" + file);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One non-blocking write with SIGPIPE held back, so a dead reader yields EPIPE
// instead of killing this process when SIGPIPE is not ignored.
ssize_t write_no_sigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t w = ::write(fd, data, n);
  int err = errno;
  if (w < 0 && err == EPIPE && !was_pending) {
    timespec zero{};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

// Reaps `pid` in the background when it does not die at once.
void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      try {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    // No thread to be had: the zombie stays until this process exits.
  }
}

// Forks with every signal blocked, so no handler of ours runs in the child before it
// has reset them; the child unblocks right before exec. Returns the pid, or -1 with
// errno set.
pid_t fork_child(const ChildPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) child_exec(plan);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

// A thread that lives as long as the process and forks on request. The parent-death
// signal fires when the forking thread ends, and request threads end all the time.
// Created once and never destroyed.
class ForkKeeper {
 public:
  static ForkKeeper* instance() {
    static ForkKeeper* keeper = [] {
      auto* k = new ForkKeeper();
      try {
        std::thread([k] { k->serve(); }).detach();
        return k;
      } catch (...) {
        delete k;
        return static_cast<ForkKeeper*>(nullptr);
      }
    }();
    return keeper;
  }

  pid_t fork_child(const ChildPlan& plan, int& err) {
    std::lock_guard serial(serial_);
    std::unique_lock lock(mu_);
    job_ = &plan;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [this] { return done_; });
    err = err_;
    return pid_;
  }

 private:
  void serve() {
    for (;;) {
      try {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return job_ != nullptr; });
        pid_ = tolva::fork_child(*job_);
        err_ = errno;
        job_ = nullptr;
        done_ = true;
        cv_.notify_all();
      } catch (...) {
        // Nothing above throws; the keeper must outlive any surprise all the same.
      }
    }
  }

  std::mutex serial_;  // one fork at a time
  std::mutex mu_;      // guards the fields below
  std::condition_variable cv_;
  const ChildPlan* job_ = nullptr;
  bool done_ = false;
  pid_t pid_ = -1;
  int err_ = 0;
};

}  // namespace

// --- environment and descriptors ----------------------------------------------------

namespace subprocess {

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

Environment edit_environment(Environment base, const std::vector<std::string>& remove,
                             const std::vector<std::pair<std::string, std::string>>& set) {
  auto name_of = [](const std::string& entry) {
    return std::string_view(entry).substr(0, entry.find('='));
  };
  std::erase_if(base, [&](const std::string& entry) {
    auto name = name_of(entry);
    return std::find(remove.begin(), remove.end(), name) != remove.end();
  });
  for (const auto& [name, value] : set) {
    // Named again for the lambda: some compilers cannot capture a structured binding.
    const std::string& wanted = name;
    auto it = std::find_if(base.begin(), base.end(), [&](const std::string& e) { return name_of(e) == wanted; });
    std::string entry = name + "=" + value;
    if (it != base.end()) {
      *it = std::move(entry);
    } else {
      base.push_back(std::move(entry));
    }
  }
  return base;
}

std::optional<std::string> env_get(const Environment& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0)
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

void set_cloexec_all_inherited() { mark_cloexec_from_3(); }

}  // namespace subprocess

SpawnError::SpawnError(int err, std::string filename)
    : std::runtime_error("[Errno " + std::to_string(err) + "] " + errno_text(err) + ": " + quote_name(filename)),
      err_(err),
      filename_(std::move(filename)) {}

// --- Subprocess ---------------------------------------------------------------------

Subprocess::Subprocess(const std::vector<std::string>& argv, const SubprocessOptions& options)
    : kill_group_on_destroy_(options.kill_group_on_destroy) {
  using Output = SubprocessOptions::Output;
  if (argv.empty()) throw std::invalid_argument("empty argv");
  if (options.stdout_mode == Output::Merge || options.stdout_mode == Output::Inherit)
    throw std::invalid_argument("stdout cannot be merged or inherited");

  std::vector<char*> c_argv;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  std::vector<char*> c_envp;
  char* const* envp = environ;
  if (options.env) {
    for (const auto& e : *options.env) c_envp.push_back(const_cast<char*>(e.c_str()));
    c_envp.push_back(nullptr);
    envp = c_envp.data();
  }
  std::vector<std::string> candidates = exec_candidates(argv[0], options.env ? &*options.env : nullptr);

  // Every descriptor made here is close-on-exec; the child's copies on 0..2 are not.
  std::vector<int> to_close;  // child ends and the null device, closed in the parent
  bool started = false;
  // A throwing constructor runs no destructor: close whatever was opened so far.
  struct Cleanup {
    std::vector<int>& fds;
    bool& started;
    Subprocess& self;
    ~Cleanup() {
      for (int& fd : fds) close_fd(fd);
      if (started) return;
      close_fd(self.stdin_fd_);
      close_fd(self.out_.fd);
      close_fd(self.err_.fd);
    }
  } cleanup{to_close, started, *this};
  auto fail_errno = [&](const char* what) { throw std::system_error(errno, std::generic_category(), what); };

  int null_fd = -1;
  bool needs_null = options.stdin_mode == SubprocessOptions::Input::Null ||
                    options.stdout_mode == Output::Null || options.stderr_mode == Output::Null;
  if (needs_null) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) fail_errno("open /dev/null");
    to_close.push_back(null_fd);
  }

  ChildPlan plan;
  plan.new_session = options.new_session;
  plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  for (const auto& c : candidates) plan.candidates.push_back(c.c_str());
  plan.argv = c_argv.data();
  plan.envp = envp;

  int fds[2];
  if (options.stdin_mode == SubprocessOptions::Input::Pipe) {
    if (!make_pipe(fds)) fail_errno("pipe");
    plan.stdio[0] = fds[0];
    to_close.push_back(fds[0]);
    stdin_fd_ = fds[1];
    set_nonblocking(stdin_fd_);
  } else {
    plan.stdio[0] = null_fd;
  }
  // Gives `s` the reading end of a new pipe and returns the child's writing end.
  auto output_pipe = [&](Stream& s) {
    if (!make_pipe(fds)) fail_errno("pipe");
    s.fd = fds[0];
    s.eof = false;
    to_close.push_back(fds[1]);
    set_nonblocking(s.fd);
    return fds[1];
  };
  plan.stdio[1] = options.stdout_mode == Output::Pipe ? output_pipe(out_) : null_fd;
  switch (options.stderr_mode) {
    case Output::Pipe: plan.stdio[2] = output_pipe(err_); break;
    case Output::Null: plan.stdio[2] = null_fd; break;
    case Output::Merge: plan.stdio[2] = plan.stdio[1]; break;
    case Output::Inherit: break;
  }

  int report[2];
  if (!make_pipe(report)) fail_errno("pipe");
  to_close.push_back(report[1]);
  plan.report_fd = report[1];
  int gate_write = -1;
  if (options.before_exec) {
    int gate[2];
    if (!make_pipe(gate)) {
      ::close(report[0]);
      fail_errno("pipe");
    }
    to_close.push_back(gate[0]);
    plan.gate_fd = gate[0];
    plan.gate_write_fd = gate_write = gate[1];
  }

  pid_t pid;
  int fork_err = 0;
  ForkKeeper* keeper = options.die_with_parent ? ForkKeeper::instance() : nullptr;
  if (keeper) {
    plan.die_with_parent = true;
    plan.parent_pid = ::getpid();
    pid = keeper->fork_child(plan, fork_err);
  } else {
    pid = fork_child(plan);
    fork_err = errno;
  }
  if (pid < 0) {
    ::close(report[0]);
    if (gate_write >= 0) ::close(gate_write);
    throw std::system_error(fork_err, std::generic_category(), "fork");
  }
  pid_ = pid;
  for (int& fd : to_close) close_fd(fd);

  if (gate_write >= 0) {
    try {
      options.before_exec(pid_);
    } catch (...) {
      // Closing our end without a byte makes the child exit unrun.
      ::close(gate_write);
      ::close(report[0]);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      throw;
    }
    const char go = 1;
    // A child that failed before the gate is gone; its report says why.
    (void)write_no_sigpipe(gate_write, &go, 1);
    ::close(gate_write);
  }

  // The report pipe reaches end-of-file when exec succeeds (close-on-exec) or after
  // the child wrote why it failed.
  ChildReport child{};
  ssize_t got;
  do {
    got = ::read(report[0], &child, sizeof child);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child)) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    throw SpawnError(child.err, child.stage == kStageChdir ? *options.cwd : argv[0]);
  }
  pidfd_ = open_pidfd(pid_);
  started = true;
}

Subprocess::~Subprocess() {
  close_stdin();
  bool exited = check_exit().has_value();
  if (!exited || kill_group_on_destroy_) ::kill(-pid_, SIGKILL);
  if (!exited) ::kill(pid_, SIGKILL);  // in case it left its group
  // A killed leader is normally gone within microseconds; do not wait long for one
  // stuck in the kernel.
  bool reaped = false;
  auto give_up = Clock::now() + milliseconds(200);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      reaped = true;
      break;
    }
    if (Clock::now() >= give_up) break;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, 10);
    } else {
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
  if (!reaped) reap_later(pid_);
  close_fd(out_.fd);
  close_fd(err_.fd);
  close_fd(pidfd_);
}

size_t Subprocess::read_stream(Stream& s, std::string& out, size_t max) {
  std::lock_guard lock(s.mu);
  size_t total = 0;
  char buf[65536];
  while (!s.eof && total < max) {
    ssize_t n = ::read(s.fd, buf, std::min(sizeof buf, max - total));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
    } else if (n == 0) {
      s.eof = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      s.eof = true;
    }
  }
  return total;
}

size_t Subprocess::read_stdout(std::string& out, size_t max) { return read_stream(out_, out, max); }
size_t Subprocess::read_stderr(std::string& out, size_t max) { return read_stream(err_, out, max); }

bool Subprocess::stdout_open() const {
  std::lock_guard lock(out_.mu);
  return !out_.eof;
}

bool Subprocess::stderr_open() const {
  std::lock_guard lock(err_.mu);
  return !err_.eof;
}

size_t Subprocess::write_stdin(std::string_view data, milliseconds timeout, const StopFn& should_stop) {
  std::lock_guard lock(stdin_mu_);
  Deadline deadline(timeout);
  size_t written = 0;
  while (written < data.size() && stdin_fd_ >= 0) {
    ssize_t n = write_no_sigpipe(stdin_fd_, data.data() + written, data.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      close_fd(stdin_fd_);  // the reader is gone
      break;
    }
    if (deadline.passed() || should(should_stop)) break;
    pollfd p{stdin_fd_, POLLOUT, 0};
    ::poll(&p, 1, deadline.slice(kSlice));
  }
  return written;
}

void Subprocess::close_stdin() {
  std::lock_guard lock(stdin_mu_);
  close_fd(stdin_fd_);
}

std::optional<ExitStatus> Subprocess::check_exit() {
  std::lock_guard lock(state_mu_);
  if (status_) return status_;
  siginfo_t info{};
  // WNOWAIT leaves the leader a zombie, which keeps its pid and group id reserved.
  int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  if (rc == 0 && info.si_pid == pid_) {
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
      st.code = info.si_status;
    } else {
      st.signal = info.si_status;
      st.code = -1;
    }
    status_ = st;
  } else if (rc < 0 && errno == ECHILD) {
    // Someone else reaped it (a stray waitpid(-1)); the status is lost but it is gone.
    status_ = ExitStatus{-1, 0};
  }
  return status_;
}

Subprocess::Wake Subprocess::poll_io(milliseconds timeout, const StopFn& should_stop) {
  Deadline deadline(timeout);
  for (;;) {
    bool watch_exit;
    {
      std::lock_guard lock(state_mu_);
      watch_exit = !exit_reported_;
    }
    if (watch_exit && check_exit()) {
      std::lock_guard lock(state_mu_);
      exit_reported_ = true;
      return Wake::Ready;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (stdout_open()) fds[n++] = {out_.fd, POLLIN, 0};
    if (stderr_open()) fds[n++] = {err_.fd, POLLIN, 0};
    if (n == 0 && !watch_exit) return Wake::Ready;
    bool polls_exit = watch_exit && pidfd_ >= 0;
    if (polls_exit) fds[n++] = {pidfd_, POLLIN, 0};
    // Without a pidfd the exit is only seen by checking, so check often.
    milliseconds cap = (watch_exit && pidfd_ < 0) ? milliseconds(10) : kSlice;
    int rc = ::poll(fds, n, deadline.slice(cap));
    if (rc > 0) {
      nfds_t outputs = polls_exit ? n - 1 : n;
      for (nfds_t i = 0; i < outputs; ++i)
        if (fds[i].revents) return Wake::Ready;
      // Only the pidfd fired: the next round records the exit.
      continue;
    }
    if (should(should_stop)) return Wake::Stopped;
    if (deadline.passed()) return Wake::Timeout;
  }
}

bool Subprocess::finished() { return !stdout_open() && !stderr_open() && check_exit().has_value(); }

std::optional<ExitStatus> Subprocess::wait(milliseconds timeout, const StopFn& should_stop) {
  Deadline deadline(timeout);
  for (;;) {
    if (auto st = check_exit()) return st;
    if (deadline.passed() || should(should_stop)) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, deadline.slice(kSlice));
    } else {
      std::this_thread::sleep_for(milliseconds(deadline.slice(milliseconds(10))));
    }
  }
}

bool Subprocess::signal(int sig) { return ::kill(pid_, sig) == 0; }
bool Subprocess::signal_group(int sig) { return ::kill(-pid_, sig) == 0; }
bool Subprocess::kill_group() { return signal_group(SIGKILL); }

std::optional<ExitStatus> Subprocess::terminate_group(milliseconds grace) {
  signal_group(SIGTERM);
  signal_group(SIGCONT);  // a stopped member could not act on SIGTERM
  wait(grace);
  kill_group();
  return wait(milliseconds(500));
}

subprocess::RunResult Subprocess::run(const std::vector<std::string>& argv,
                                      const SubprocessOptions& options,
                                      const subprocess::RunControl& control) {
  SubprocessOptions opts = options;
  if (!control.input.empty()) opts.stdin_mode = SubprocessOptions::Input::Pipe;
  Subprocess p(argv, opts);
  subprocess::RunResult r;
  std::string_view input = control.input;
  if (input.empty()) p.close_stdin();

  size_t cap = control.max_output_bytes ? control.max_output_bytes : SIZE_MAX;
  std::string chunk;
  auto drain = [&] {
    for (auto [stream, sink, truncated] : {std::tuple{&p.out_, &r.out, &r.out_truncated},
                                           std::tuple{&p.err_, &r.err, &r.err_truncated}}) {
      chunk.clear();
      p.read_stream(*stream, chunk, SIZE_MAX);
      size_t room = cap - std::min(cap, sink->size());
      if (chunk.size() > room) *truncated = true;
      sink->append(chunk, 0, std::min(room, chunk.size()));
    }
  };

  Deadline deadline(control.timeout.count() > 0 ? control.timeout : milliseconds::max());
  std::optional<Deadline> linger;  // set once the leader exited
  for (;;) {
    if (!input.empty()) {
      std::lock_guard lock(p.stdin_mu_);
      ssize_t n = p.stdin_fd_ >= 0 ? write_no_sigpipe(p.stdin_fd_, input.data(), input.size()) : -1;
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        input = {};  // the child stopped reading
      }
      if (input.empty()) close_fd(p.stdin_fd_);
    }
    drain();
    if (!linger && p.check_exit()) linger.emplace(control.drain_after_exit);
    if (linger && (!p.stdout_open() && !p.stderr_open())) break;
    if (linger && linger->passed()) break;
    if (should(control.should_stop)) {
      r.stopped = true;
      break;
    }
    if (deadline.passed()) {
      r.timed_out = !linger;  // only a leader still running counts as timed out
      break;
    }

    pollfd fds[4];
    nfds_t n = 0;
    if (p.stdout_open()) fds[n++] = {p.out_.fd, POLLIN, 0};
    if (p.stderr_open()) fds[n++] = {p.err_.fd, POLLIN, 0};
    if (!input.empty()) fds[n++] = {p.stdin_fd_, POLLOUT, 0};
    if (!linger && p.pidfd_ >= 0) fds[n++] = {p.pidfd_, POLLIN, 0};
    milliseconds cap_wait = (!linger && p.pidfd_ < 0) ? milliseconds(10) : kSlice;
    int wait_ms = deadline.slice(cap_wait);
    if (linger) wait_ms = std::min(wait_ms, linger->slice(cap_wait));
    ::poll(fds, n, wait_ms);
  }

  if (r.timed_out || r.stopped) {
    r.status = p.terminate_group(control.kill_grace);
    drain();
  } else {
    r.status = p.check_exit();
  }
  return r;
}

}  // namespace tolva
