#include "support/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tolva::testing {

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const Environment& env, int cols, int rows,
                       const std::string& cwd) {
  if (argv.empty()) throw std::invalid_argument("empty argv");
  // Everything the child needs is built before fork: after it only exec may run.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);

  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGPIPE, SIGTERM, SIGQUIT}) sigaction(sig, &dfl, nullptr);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  reader_ = std::thread([this] { reader_loop(); });
}

PtyProcess::~PtyProcess() {
  if (!wait_exit(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  ::close(master_);
}

void PtyProcess::reader_loop() {
  try {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      int n = ::poll(&p, 1, 100);
      if (n <= 0) continue;
      ssize_t got = ::read(master_, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;  // EIO: the program closed its end
      {
        std::lock_guard<std::mutex> lock(mu_);
        out_.append(buf, static_cast<size_t>(got));
      }
      cv_.notify_all();
    }
  } catch (...) {
  }
}

void PtyProcess::type(std::string_view keys) {
  size_t off = 0;
  while (off < keys.size()) {
    ssize_t n = ::write(master_, keys.data() + off, keys.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string PtyProcess::output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

size_t PtyProcess::mark() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_.size();
}

bool PtyProcess::wait_for(std::string_view text, std::chrono::milliseconds timeout, size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return out_.size() >= from && out_.find(text, from) != std::string::npos; });
}

std::optional<ExitStatus> PtyProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
      status_ = s;
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tolva::testing
