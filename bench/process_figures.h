// Whole-process measurements shared by the process benchmarks: CPU time and memory
// of another process read from /proc, a child started on pipes with posix_spawn, and
// the median of repeated runs. Linux only. Threading: plain functions; a Child
// belongs to the thread that spawned it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/line_reader.h"

extern char** environ;

namespace tolva::bench {

// CPU seconds of a process: its own threads (and the system part of that), and the
// children it has reaped.
struct CpuTimes {
  double self = 0;
  double self_system = 0;
  double children = 0;
};

inline CpuTimes process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold blanks; fields start after it.
  auto close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot read /proc stat of " + std::to_string(pid));
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // f[0] is field 3 (state): utime, stime, cutime, cstime are fields 14..17.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  CpuTimes t;
  t.self = (std::stod(f.at(11)) + std::stod(f.at(12))) / tick;
  t.self_system = std::stod(f.at(12)) / tick;
  t.children = (std::stod(f.at(13)) + std::stod(f.at(14))) / tick;
  return t;
}

// A "Name:   value kB" line of /proc/<pid>/status, in MB; 0 when absent.
inline double status_mb(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) != 0) continue;
    return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  return 0;
}
inline double rss_mb(pid_t pid) { return status_mb(pid, "VmRSS"); }
inline double peak_rss_mb(pid_t pid) { return status_mb(pid, "VmHWM"); }
// Starts the peak (VmHWM) again from the current resident size.
inline bool reset_peak_rss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// CPU seconds of this process's reaped children (RUSAGE_CHILDREN).
inline double reaped_children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A child on two pipes (its stdin and stdout); stderr goes to the null device.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::make_unique<testing::LineReader>(out_);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close_stdin();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void write(const std::string& bytes) {
    if (!testing::write_all(in_, bytes)) throw std::runtime_error("write to child failed");
  }
  // The next line of the child's stdout without its line feed; throws at end of output.
  std::string read_line() {
    auto line = reader_->next(std::chrono::seconds(60));
    if (!line) throw std::runtime_error("child output ended");
    return *line;
  }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Waits for the exit after stdin was closed; the CPU seconds (user and system) the
  // child used over its whole life.
  double wait() {
    close_stdin();
    int status = 0;
    rusage u{};
    ::wait4(pid_, &status, 0, &u);
    pid_ = -1;
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::unique_ptr<testing::LineReader> reader_;
};

// Runs `argv` to its end with no pipes, as the physical floor of a tool call.
inline void run_to_end(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace tolva::bench
