#include "tools/terminal/orphan_sweep.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/subprocess.h"
#include "platform/text.h"
#include "store/store.h"

namespace tolva::tools::terminal {

namespace {

auto& logger() {
  static auto l = log::logger("terminal");
  return *l;
}

// Field 22 of /proc/<pid>/stat (clock ticks since boot), qualified by the boot id so
// that a pid reused after a reboot does not match.
std::optional<std::string> proc_start_time(pid_t pid) {
  static const std::optional<std::string> boot_id = [] {
    auto id = fs::read_file("/proc/sys/kernel/random/boot_id");
    return id ? std::optional<std::string>(text::strip(*id)) : std::nullopt;
  }();
  auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name is in parentheses and may hold blanks or parentheses itself.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = text::split(std::string_view(*stat).substr(close + 1));
  // fields[0] is the state (field 3), so field 22 is fields[19].
  if (fields.size() < 20) return std::nullopt;
  return "boot " + boot_id.value_or("?") + " tick " + fields[19];
}

std::optional<std::string> ps_start_time(pid_t pid) {
  try {
    subprocess::RunControl control;
    control.timeout = std::chrono::seconds(5);
    SubprocessOptions options;
    options.stderr_mode = SubprocessOptions::Output::Null;
    auto r = Subprocess::run({"ps", "-p", std::to_string(pid), "-o", "lstart="}, options, control);
    if (r.timed_out || !r.status || r.status->returncode() != 0) return std::nullopt;
    std::string out = text::strip(r.out);
    if (out.empty()) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

bool has_proc() {
  static const bool present = fs::read_file("/proc/self/stat").has_value();
  return present;
}

// The group first (everything the child started), else the process alone.
bool signal_group_or_pid(pid_t pid, int sig) { return ::kill(-pid, sig) == 0 || ::kill(pid, sig) == 0; }

}  // namespace

std::optional<std::string> process_lstart(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return has_proc() ? proc_start_time(pid) : ps_start_time(pid);
}

int sweep_orphaned_processes(store::Store& store) {
  std::vector<store::SpawnedProcess> rows;
  try {
    rows = store.list_spawned_processes();
  } catch (const std::exception& e) {
    log::exception(logger(), "orphan sweep: reading the journal", e);
    return 0;
  }
  struct Victim {
    pid_t pid;
    std::string lstart;
  };
  std::vector<Victim> victims;
  const pid_t self = ::getpid(), parent = ::getppid();
  for (const auto& row : rows) {
    if (row.pid <= 1 || row.pid > INT32_MAX || row.lstart.empty()) continue;
    auto pid = static_cast<pid_t>(row.pid);
    if (pid == self || pid == parent) continue;
    auto now = process_lstart(pid);
    if (now) {
      if (*now != row.lstart) continue;  // the pid belongs to another program now
      if (!signal_group_or_pid(pid, SIGTERM)) continue;
    } else {
      // The leader is gone (it dies with the backend) but its group may live on. No new
      // process can be given a pid that is still a group's id, so a group of that id
      // is still the one the leader made.
      if (::kill(-pid, SIGTERM) != 0) continue;
    }
    victims.push_back({pid, row.lstart});
  }
  if (!victims.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& v : victims) {
      // A group outlives its leader while members remain, and its id cannot be handed
      // out again meanwhile, so members that ignored TERM are killed even when the
      // leader already went.
      ::kill(-v.pid, SIGKILL);
      if (process_lstart(v.pid) == v.lstart) ::kill(v.pid, SIGKILL);
    }
    logger().info("killed {} process(es) left by an earlier run", victims.size());
  }
  try {
    store.clear_spawned_processes();
  } catch (const std::exception& e) {
    log::exception(logger(), "orphan sweep: clearing the journal", e);
  }
  return static_cast<int>(victims.size());
}

}  // namespace tolva::tools::terminal
