// Runs git commands against a repository and work tree that the caller names, so that
// nothing around the process can redirect them: the command gets no inherited GIT_*
// variable, reads neither global nor system configuration, never prompts, and treats
// every path argument literally (no pathspec magic such as ":!x" or "*.go").
// Commands run from an argv over Subprocess, in their own process group, which a
// time-out ends as a whole.
//
// Threading: a Runner never changes after construction; run() may be called from any
// number of threads at once (each call starts its own process). Two commands on one
// repository at once may still collide on its locks: callers serialise them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/subprocess.h"

namespace tolva::git {

// One command. `args` follow the options, e.g. {"add", "-A"}.
struct Command {
  std::vector<std::string> args;
  std::string git_dir;
  std::string work_tree;
  std::optional<std::string> cwd{};  // nullopt: the work tree when it is a folder
  std::chrono::seconds timeout{30};
  bool check = true;                 // a non-zero exit is a failure
  std::vector<std::string> config{};  // "name=value" options of this command only
};

struct Result {
  bool ok = false;       // started, ended in time, and exited 0 (or any code when !check)
  bool started = false;  // false: git could not be started
  bool killed = false;   // the time-out passed and the process group was ended
  int exit_code = -1;    // the exit code; -1 when it did not exit by itself
  std::string out;       // raw bytes
  std::string err;
};

// The first executable file named `name` in the folders of this process's PATH, or
// nullopt.
std::optional<std::string> find_program(std::string_view name);

// The environment of every command: this process's environment without any GIT_*
// variable, then GIT_DIR, GIT_WORK_TREE, GIT_CONFIG_GLOBAL and GIT_CONFIG_SYSTEM (the
// null device), GIT_CONFIG_NOSYSTEM=1 and GIT_TERMINAL_PROMPT=0.
Environment environment(const std::string& git_dir, const std::string& work_tree);

class Runner {
 public:
  // `program`: git's path, nullopt when there is none. `config`: "name=value"
  // options passed as `-c` before every command.
  Runner(std::optional<std::string> program, std::vector<std::string> config);
  // Looks git up on the search path once, now.
  static Runner locate(std::vector<std::string> config);

  bool available() const { return program_.has_value(); }
  const std::optional<std::string>& program() const { return program_; }

  // Runs one command to its end or its time-out. Never throws: a start failure or any
  // other error gives a result with ok false.
  Result run(const Command& command) const;
  // The argv run() would start, for tests and logs.
  std::vector<std::string> argv(const Command& command) const;

 private:
  std::optional<std::string> program_;
  std::vector<std::string> config_;
};

}  // namespace tolva::git
