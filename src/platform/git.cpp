/*
 * Finds git on the search path and runs one git command per call with a fixed environment and
 * option list. Runner::run takes the variables from environment() and the command line from
 * argv(), hands both to Subprocess and folds the outcome into a Result, which also stands for
 * failures. The Runner's two fields are set at construction and only read afterwards, so calls
 * share nothing they change.
 */
#include "platform/git.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

namespace tolva::git {

std::optional<std::string> find_program(std::string_view name) {
  // A slash would let the name step out of the folder it is joined to, as "../x" does.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* raw = std::getenv("PATH");
  std::string dirs = raw ? raw : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(start, colon - start);
    // Moves on before the empty check, so that `continue` cannot repeat an entry. For "/a:/b"
    // start goes 0, 3, 6, and 6 is past the size of 5, which ends the loop.
    start = colon + 1;
    // An empty entry means the current folder, which a backend never searches.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    // Folders can pass X_OK too, hence the regular-file test; stat follows symlinks, so a link to
    // an executable counts.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

Environment environment(const std::string& git_dir, const std::string& work_tree) {
  // Hooks run with GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY and the like set for the
  // user's repository; inherited, they would send our commands there.
  Environment env;
  for (auto& entry : subprocess::current_environment()) {
    if (entry.rfind("GIT_", 0) != 0) env.push_back(std::move(entry));
  }
  return subprocess::edit_environment(std::move(env), {},
                                      {{"GIT_DIR", git_dir},
                                       {"GIT_WORK_TREE", work_tree},
                                       {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                       {"GIT_CONFIG_SYSTEM", "/dev/null"},
                                       {"GIT_CONFIG_NOSYSTEM", "1"},
                                       {"GIT_TERMINAL_PROMPT", "0"}});
}

Runner::Runner(std::optional<std::string> program, std::vector<std::string> config)
    : program_(std::move(program)), config_(std::move(config)) {}

Runner Runner::locate(std::vector<std::string> config) { return Runner(find_program("git"), std::move(config)); }

std::vector<std::string> Runner::argv(const Command& command) const {
  std::vector<std::string> argv{program_.value_or("git"), "--literal-pathspecs"};
  // The command's own options come last because git lets the last `-c` win for a single-valued
  // setting; both lists must stand before the subcommand in args.
  for (const auto* list : {&config_, &command.config}) {
    for (const auto& option : *list) {
      argv.push_back("-c");
      argv.push_back(option);
    }
  }
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  return argv;
}

Result Runner::run(const Command& command) const {
  Result result;
  if (!program_) return result;
  try {
    SubprocessOptions options;
    options.env = environment(command.git_dir, command.work_tree);
    if (command.cwd) {
      options.cwd = command.cwd;
    } else {
      struct stat st {};
      if (::stat(command.work_tree.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) options.cwd = command.work_tree;
    }
    subprocess::RunControl control;
    control.timeout = command.timeout;
    auto run = Subprocess::run(argv(command), options, control);
    result.started = true;
    result.out = std::move(run.out);
    result.err = std::move(run.err);
    result.killed = run.timed_out || run.stopped || !run.status;
    if (run.status && run.status->exited()) result.exit_code = run.status->code;
    // With check false, an exit code of 1 still gives ok true and exit_code 1.
    result.ok = !result.killed && run.status && run.status->exited() && (!command.check || run.status->code == 0);
  } catch (const std::exception&) {
    result.ok = false;
  } catch (...) {
    result.ok = false;
  }
  return result;
}

}  // namespace tolva::git
