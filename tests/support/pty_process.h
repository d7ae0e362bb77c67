// Runs a program on a pseudo-terminal, as a person at a terminal would: keys typed
// into it (Ctrl-C included, which the terminal turns into SIGINT for the program),
// everything it writes collected. A background thread drains the terminal so the
// program never blocks on output. Public operations are safe from the test thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/subprocess.h"

namespace tolva::testing {

class PtyProcess {
 public:
  // Starts argv[0] (a path) with exactly `env`, on a terminal of the given size, in
  // folder `cwd` (empty: this process's).
  PtyProcess(const std::vector<std::string>& argv, const Environment& env, int cols = 120, int rows = 40,
             const std::string& cwd = "");
  // Kills the program if it still runs, and reaps it.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Writes keys to the terminal ("\r" is Enter, "\x03" is Ctrl-C).
  void type(std::string_view keys);
  // All output so far, and its length (a mark for wait_for).
  std::string output() const;
  size_t mark() const;
  // Waits until the output from position `from` on contains `text`.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout, size_t from = 0);
  // The exit status once the program ended, or nullopt after the time-out.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout);

 private:
  void reader_loop();

  pid_t pid_ = -1;
  int master_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::optional<ExitStatus> status_;
};

}  // namespace tolva::testing
