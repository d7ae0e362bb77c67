// Managed processes without the tool layer: output capture, foreground runs and the
// time-out hand-over, the idle reaper, killing everything at shutdown, and that
// spawning leaves no descriptor or zombie behind. Each test uses its own registry.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/ids.h"
#include "platform/text.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "tools/terminal/process_registry.h"
#include "tools/terminal/shell.h"
#include "tools/terminal/terminal_tool.h"

namespace tolva::tools::terminal {
namespace {

using namespace std::chrono_literals;

SpawnSpec spec_for(const std::string& command, const std::filesystem::path& dir, bool stdin_pipe = false) {
  SpawnSpec spec;
  spec.session_id = "s1";
  spec.command = command;
  spec.workdir = dir.string();
  spec.display_workdir = ".";
  spec.env = std::get<Environment>(build_child_environment(nullptr, subprocess::current_environment()));
  spec.stdin_pipe = stdin_pipe;
  return spec;
}

// Alive and not a zombie.
bool alive(pid_t pid) {
  auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

pid_t read_pid_file(const std::filesystem::path& path) {
  pid_t pid = 0;
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid) && pid > 0;
  })) << path;
  return pid;
}

TEST(TerminalOutput, DecodesAcrossChunksAndKeepsTheTail) {
  OutputBuffer b;
  b.append("caf\xc3");
  b.append("\xa9 \xe2\x82");
  b.append("\xac!\xff");
  EXPECT_EQ(b.text(), "café €!\xef\xbf\xbd");
  EXPECT_EQ(b.chars(), 8u);
  b.append("\xe2\x82");
  b.finish();  // the stream ended inside a character
  EXPECT_EQ(b.text(), "café €!\xef\xbf\xbd\xef\xbf\xbd");

  OutputBuffer big;
  std::string two_byte;
  for (int i = 0; i < 100000; ++i) two_byte += "\xc3\xa9";
  big.append(two_byte);
  EXPECT_EQ(big.chars(), 100000u);  // not cut until it holds twice the tail
  big.append(std::string(60001, 'a'));
  EXPECT_EQ(big.chars(), MAX_PROCESS_TAIL_CHARS);
  EXPECT_EQ(text::cp_len(big.text()), MAX_PROCESS_TAIL_CHARS);
  EXPECT_EQ(big.text().substr(0, 4), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(big.text().back(), 'a');
}

TEST(TerminalForeground, FinishedCommandsReportTheirOutputAndStayOutOfTheRegistry) {
  testing::TempDir dir;
  ProcessRegistry registry(false);
  struct Case {
    std::string command;
    Json exit_code;
    std::string out, err;
    bool truncated;
  };
  const Case cases[] = {
      {"echo hi; echo err >&2; exit 3", 3, "hi\n", "err\n", false},
      // A character written in two pieces with a pause between them.
      {"printf '\\303'; sleep 0.3; printf '\\251\\n'", 0, "é\n", "", false},
      {"kill -9 $$", -9, "", "", false},
      {"pwd", 0, dir.path().string() + "\n", "", false},
  };
  for (const auto& c : cases) {
    auto p = ManagedProcess::spawn(spec_for(c.command, dir.path()), ids::hex32());
    Json r = run_foreground(registry, p, 30, {});
    EXPECT_EQ(r["exitCode"], c.exit_code) << c.command;
    EXPECT_EQ(r["stdout"], c.out) << c.command;
    EXPECT_EQ(r["stderr"], c.err) << c.command;
    EXPECT_EQ(r["truncated"], c.truncated) << c.command;
    EXPECT_EQ(r["command"], c.command);
    EXPECT_EQ(r["workdir"], ".");
  }
  EXPECT_TRUE(registry.entries().empty());

  auto p = ManagedProcess::spawn(spec_for("head -c 80001 /dev/zero | tr '\\0' a; head -c 20001 /dev/zero | tr '\\0' b >&2",
                                          dir.path()),
                                 ids::hex32());
  Json r = run_foreground(registry, p, 30, {});
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["stdout"].get<std::string>().size(), MAX_OUTPUT_CHARS);
  EXPECT_EQ(r["stderr"].get<std::string>().size(), MAX_STDERR_CHARS);
}

TEST(TerminalForeground, TimeoutHandsTheCommandOverAndInterruptStopsIt) {
  testing::TempDir dir;
  ProcessRegistry registry(false);
  auto p = ManagedProcess::spawn(spec_for("echo started; sleep 200", dir.path()), ids::hex32());
  Json r = run_foreground(registry, p, 1, {});
  EXPECT_EQ(r["timedOut"], true);
  EXPECT_TRUE(ids::is_hex32(r["processId"].get<std::string>()));
  EXPECT_EQ(r["session_id"], r["processId"]);
  EXPECT_EQ(r["pid"], p->pid());
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["exitCode"], nullptr);
  EXPECT_EQ(r["stdout"], "started\n");
  EXPECT_EQ(r["message"],
            "Command exceeded 1s and is still running. Use process with this processId to inspect or terminate it.");
  ASSERT_EQ(registry.entries().size(), 1u);
  EXPECT_TRUE(registry.find(p->id(), "s1"));
  EXPECT_FALSE(registry.find(p->id(), "other-session"));
  EXPECT_TRUE(p->running());
  EXPECT_EQ(p->write_stdin("x").error, "Process stdin is closed or unavailable");
  EXPECT_EQ(registry.kill_all(), 1);
  EXPECT_FALSE(p->running());
  EXPECT_EQ(p->summary()["status"], "stopped");

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  auto q = ManagedProcess::spawn(spec_for("sleep 200", dir.path()), ids::hex32());
  Json i = run_foreground(registry, q, 30, [&] { return stop.load(); });
  stopper.join();
  EXPECT_EQ(i, (Json{{"command", "sleep 200"},
                     {"workdir", "."},
                     {"status", "interrupted"},
                     {"interrupted", true},
                     {"stdout", ""},
                     {"stderr", ""},
                     {"message", "Command interrupted by user."}}));
  EXPECT_FALSE(alive(q->pid()));
  EXPECT_EQ(registry.entries().size(), 1u);
}

struct FakeClockScope {
  std::shared_ptr<clock::FakeClock> fake = std::make_shared<clock::FakeClock>(1700000000.0);
  FakeClockScope() { clock::set_source(fake); }
  ~FakeClockScope() { clock::set_source(nullptr); }
};

TEST(TerminalReaper, SilentProcessesAreReapedAndChattyOnesKept) {
  testing::TempDir dir;
  FakeClockScope time;
  ProcessRegistry registry(false);
  auto silent = ManagedProcess::spawn(spec_for("sleep 200", dir.path(), true), ids::hex32());
  auto chatty = ManagedProcess::spawn(spec_for("while :; do echo tick; sleep 0.05; done", dir.path(), true),
                                      ids::hex32());
  auto done = ManagedProcess::spawn(spec_for("true", dir.path(), true), ids::hex32());
  for (const auto& p : {silent, chatty, done}) registry.put(p);
  ASSERT_TRUE(eventually([&] { return !done->running(); }));

  time.fake->advance(299s);
  std::this_thread::sleep_for(150ms);
  registry.reap_idle();
  EXPECT_TRUE(silent->running());
  EXPECT_TRUE(chatty->running());
  EXPECT_EQ(done->summary()["status"], "completed");

  time.fake->advance(1s);  // 300 s since the last interaction
  std::this_thread::sleep_for(150ms);
  registry.reap_idle();
  Json s = silent->summary();
  EXPECT_EQ(s["idleReaped"], true);
  EXPECT_EQ(s["stopped"], true);
  EXPECT_EQ(s["status"], "stopped");
  EXPECT_TRUE(s["completedAt"].is_number());
  EXPECT_FALSE(alive(silent->pid()));
  EXPECT_TRUE(chatty->running());  // its output counted as activity

  time.fake->advance(600s);
  std::this_thread::sleep_for(150ms);
  registry.reap_idle();
  EXPECT_TRUE(chatty->running());
  EXPECT_EQ(chatty->summary()["idleReaped"], false);
  EXPECT_EQ(registry.kill_all(), 1);
}

TEST(TerminalShutdown, KillAllEndsBackgroundAndForegroundGroupsWithGrandchildren) {
  testing::TempDir dir;
  ProcessRegistry registry(false);
  // Every member ignores TERM, so only the KILL after the grace period ends them.
  auto background = ManagedProcess::spawn(
      spec_for("trap '' TERM; sleep 300 & echo $! > bg.pid; wait", dir.path(), true), ids::hex32());
  registry.put(background);
  auto foreground =
      ManagedProcess::spawn(spec_for("trap '' TERM; sleep 300 & echo $! > fg.pid; wait", dir.path()), ids::hex32());
  Json foreground_result;
  // Tracked here as well (run_foreground tracks it again), so the kill below cannot come
  // before the runner thread got that far.
  registry.track_foreground(foreground);
  std::thread runner([&] { foreground_result = run_foreground(registry, foreground, 120, {}); });
  pid_t bg_child = read_pid_file(dir / "bg.pid");
  pid_t fg_child = read_pid_file(dir / "fg.pid");
  ASSERT_TRUE(alive(bg_child));
  ASSERT_TRUE(alive(fg_child));

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(registry.kill_all(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // does not hang
  runner.join();
  EXPECT_TRUE(eventually([&] { return !alive(bg_child) && !alive(fg_child); }, 5s));
  EXPECT_FALSE(alive(background->pid()));
  EXPECT_EQ(foreground_result["exitCode"], -9);
  EXPECT_EQ(registry.entries().size(), 1u);  // the foreground command is never listed
  EXPECT_EQ(background->summary()["stopped"], true);
  EXPECT_EQ(registry.kill_all(), 0);  // nothing left to kill
}

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Children of this process that exited and were never reaped.
int zombie_children() {
  int zombies = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto stat = fs::read_file(entry.path() / "stat");
    if (!stat) continue;
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    auto fields = text::split(std::string_view(*stat).substr(close + 1));
    if (fields.size() > 1 && fields[0] == "Z" && fields[1] == me) ++zombies;
  }
  return zombies;
}

TEST(TerminalShutdown, HundredSpawnsLeaveNoDescriptorOrZombie) {
  testing::TempDir dir;
  ProcessRegistry registry(false);
  size_t before = open_descriptors();
  for (int i = 0; i < 100; ++i) {
    bool background = i % 2 == 0;
    auto p = ManagedProcess::spawn(spec_for("echo " + std::to_string(i), dir.path(), background), ids::hex32());
    if (background) {
      registry.put(p);
      p->wait(10s, {});
      p->finish();
    } else {
      EXPECT_EQ(run_foreground(registry, p, 30, {})["stdout"], std::to_string(i) + "\n");
    }
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }, 2s));
}

// The journal row of a command exists before the command runs: a crash at any moment
// leaves the next start either a row to sweep or no command at all.
TEST(TerminalJournal, RowIsWrittenBeforeTheCommandRuns) {
  testing::TempDir dir;
  store::Store store(dir.path() / "data");
  SpawnSpec spec = spec_for(
      "exec python3 -c 'import os, sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("
      "\"SELECT count(*) FROM spawned_processes WHERE pid = ?\", (os.getpid(),)).fetchone()[0])' '" +
          store.db_path().string() + "'",
      dir.path());
  spec.store = &store;
  ProcessRegistry registry(false);
  auto p = ManagedProcess::spawn(spec, ids::hex32());
  EXPECT_EQ(run_foreground(registry, p, 60, {})["stdout"], "1\n");
  auto rows = store.list_spawned_processes();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, p->pid());
  EXPECT_FALSE(rows[0].lstart.empty());
}

}  // namespace
}  // namespace tolva::tools::terminal
