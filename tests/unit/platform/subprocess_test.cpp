#include "platform/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using subprocess::RunControl;

// The child's descriptors once only 0..2 remain, or what is left after a while. The
// dynamic loader briefly holds libraries open right after exec; a leak never closes.
std::set<int> settled_fds_of(pid_t pid) {
  const std::set<int> stdio{0, 1, 2};
  std::set<int> fds;
  for (int attempt = 0; attempt < 200 && fds != stdio; ++attempt) {
    if (attempt) std::this_thread::sleep_for(10ms);
    fds.clear();
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// The value of a field of /proc/<pid>/status ("SigBlk", "State"), "" when gone.
std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    size_t start = line.find_first_not_of(" \t", field.size() + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

bool running(pid_t pid) {
  std::string state = status_field(pid, "State");
  return !state.empty() && state[0] != 'Z';
}

// True once `pid` no longer runs (gone, or a zombie waiting for init).
bool gone_within(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Zombies whose parent is this process: children nobody reaped.
int zombie_children() {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (status_field(pid, "PPid") == std::to_string(::getpid()) && !running(pid) &&
        !status_field(pid, "State").empty())
      ++count;
  }
  return count;
}

// Reads both streams until the child is finished.
std::pair<std::string, std::string> collect(Subprocess& p) {
  std::string out, err;
  while (!p.finished()) {
    p.poll_io(5s);
    p.read_stdout(out);
    p.read_stderr(err);
  }
  return {out, err};
}

TEST(Subprocess, ChildGetsOnlyStdioDefaultSignalsAndItsOwnGroup) {
  // Descriptors opened without close-on-exec, a blocked SIGTERM in the spawning
  // thread, a handled SIGUSR1 and an ignored SIGPIPE must not reach the child.
  int plain = ::open("/dev/null", O_RDONLY);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int dup_out = ::dup(1);
  struct sigaction usr1 {}, old_usr1 {};
  usr1.sa_handler = [](int) {};
  ::sigaction(SIGUSR1, &usr1, &old_usr1);
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);

  for (bool new_session : {false, true}) {
    SCOPED_TRACE(new_session ? "new session" : "new group");
    std::unique_ptr<Subprocess> child;
    std::thread spawner([&] {
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
      SubprocessOptions o;
      o.stdin_mode = SubprocessOptions::Input::Pipe;
      o.new_session = new_session;
      child = std::make_unique<Subprocess>(std::vector<std::string>{"sleep", "30"}, o);
    });
    spawner.join();
    pid_t pid = child->pid();
    EXPECT_EQ(settled_fds_of(pid), (std::set<int>{0, 1, 2}));
    EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
    // Signals 32 and 33 belong to the C library's threads (every program's own libc
    // takes them over at start); a disposition inherited from whoever started this
    // test cannot be reset through sigaction, so only the others are checked.
    uint64_t ignored = std::stoull(status_field(pid, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & ~((uint64_t{1} << 31) | (uint64_t{1} << 32)), 0u) << status_field(pid, "SigIgn");
    EXPECT_EQ(status_field(pid, "SigCgt"), "0000000000000000");
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(::getsid(pid) == pid, new_session);
  }

  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  for (int fd : {plain, pipe_fds[0], pipe_fds[1], dup_out}) ::close(fd);
}

// The hook runs while the child waits before exec, so what it records exists before
// the program runs; when it throws, the program never runs and the child is reaped.
TEST(Subprocess, BeforeExecRunsBeforeTheProgramAndItsFailureStopsIt) {
  testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  const std::string marker = (dir / "journal").string();
  SubprocessOptions options;
  pid_t hooked = -1;
  std::string comm_in_hook;
  options.before_exec = [&](pid_t pid) {
    hooked = pid;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::getline(in, comm_in_hook);
    std::ofstream(marker) << "row";
  };
  {
    Subprocess child({"sh", "-c", "test -e '" + marker + "' && echo recorded"}, options);
    EXPECT_EQ(hooked, child.pid());
    EXPECT_NE(comm_in_hook, "sh");  // still the forked copy of this program
    EXPECT_EQ(collect(child).first, "recorded\n");
  }

  const std::string ran = (dir / "ran").string();
  options.before_exec = [](pid_t) { throw std::runtime_error("journal is gone"); };
  EXPECT_THROW(
      {
        try {
          Subprocess refused({"sh", "-c", "touch '" + ran + "'"}, options);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "journal is gone");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_EQ(zombie_children(), 0);
}

// The parent-death signal follows the thread that forked, so children started from a
// short-lived thread must not die when that thread ends.
TEST(Subprocess, ChildrenThatDieWithTheParentOutliveTheStartingThread) {
  SubprocessOptions options;
  options.die_with_parent = true;
  std::unique_ptr<Subprocess> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = static_cast<pid_t>(::syscall(SYS_gettid));
    child = std::make_unique<Subprocess>(std::vector<std::string>{"sleep", "30"}, options);
  }).join();
  ASSERT_TRUE(child);
  // Once the thread is fully gone any parent-death signal has been sent.
  const std::string task = "/proc/self/task/" + std::to_string(starter);
  for (int wait = 0; wait < 500 && std::filesystem::exists(task); ++wait) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(std::filesystem::exists(task));
  EXPECT_FALSE(child->wait(300ms).has_value()) << "killed when its starting thread ended";
  EXPECT_EQ(status_field(child->pid(), "SigBlk"), "0000000000000000");
}

TEST(Subprocess, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    ExitStatus expected;
  };
  for (const auto& c : std::vector<Case>{{"exit 0", {0, 0}},
                                         {"exit 3", {3, 0}},
                                         {"exit 255", {255, 0}},
                                         {"kill -TERM $$", {-1, SIGTERM}},
                                         {"kill -KILL $$", {-1, SIGKILL}}}) {
    SCOPED_TRACE(c.script);
    Subprocess p({"/bin/sh", "-c", c.script});
    auto st = p.wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, c.expected);
    EXPECT_EQ(st->returncode(), c.expected.signal ? -c.expected.signal : c.expected.code);
  }
}

TEST(Subprocess, SpawnFailuresAreErrorsWithPythonStyleText) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("spawn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string noexec = (dir / "noexec").string();
  std::ofstream(noexec) << "#!/bin/sh\n";
  int zombies_before = zombie_children();
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    int err;
    std::string what;
  };
  for (const auto& c : std::vector<Case>{
           {{"no-such-program-xyz"}, {}, ENOENT, "[Errno 2] No such file or directory: 'no-such-program-xyz'"},
           {{"true"}, "/no/such/dir", ENOENT, "[Errno 2] No such file or directory: '/no/such/dir'"},
           {{noexec}, {}, EACCES, "[Errno 13] Permission denied: '" + noexec + "'"},
           {{"it's"}, {}, ENOENT, "[Errno 2] No such file or directory: \"it's\""},
       }) {
    SCOPED_TRACE(c.what);
    SubprocessOptions o;
    o.cwd = c.cwd;
    try {
      Subprocess p(c.argv, o);
      ADD_FAILURE() << "started";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.err(), c.err);
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
  EXPECT_EQ(zombie_children(), zombies_before);  // the failed children were reaped
  std::filesystem::remove_all(dir);
}

TEST(Subprocess, StdinPipeRoundTripAndMergedStderr) {
  SubprocessOptions o;
  o.stdin_mode = SubprocessOptions::Input::Pipe;
  Subprocess cat({"cat"}, o);
  EXPECT_EQ(cat.write_stdin("hello\n"), 6u);
  EXPECT_EQ(cat.write_stdin(std::string("wor\0ld", 6)), 6u);
  cat.close_stdin();
  auto [out, err] = collect(cat);
  EXPECT_EQ(out, std::string("hello\nwor\0ld", 12));
  EXPECT_EQ(cat.wait(), (ExitStatus{0, 0}));

  o = {};
  o.stderr_mode = SubprocessOptions::Output::Merge;
  Subprocess merged({"/bin/sh", "-c", "echo one; echo two >&2; echo three"}, o);
  auto [mout, merr] = collect(merged);
  EXPECT_EQ(mout, "one\ntwo\nthree\n");
  EXPECT_EQ(merr, "");
}

TEST(Subprocess, WritingToAChildThatStoppedReadingNeverRaisesSigpipe) {
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);  // a leak of SIGPIPE would kill this test binary
  SubprocessOptions o;
  o.stdin_mode = SubprocessOptions::Input::Pipe;
  Subprocess p({"true"}, o);
  p.wait(10s);
  std::string data(1 << 20, 'x');
  EXPECT_LT(p.write_stdin(data, 5s), data.size());
  EXPECT_EQ(p.write_stdin("more"), 0u);  // the broken pipe was closed
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(Subprocess, RunDrainsLargeOutputOnBothStreamsAndLargeInput) {
  auto r = Subprocess::run({"/bin/sh", "-c", "head -c 3000000 /dev/zero; head -c 2500000 /dev/zero >&2"});
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 2500000u);
  EXPECT_EQ(r.status, (ExitStatus{0, 0}));
  EXPECT_FALSE(r.timed_out);

  // cat writes back while input is still being fed: neither side may block the other.
  RunControl c;
  c.input = std::string(4 << 20, 'a');
  c.input[12345] = 'b';
  auto echo = Subprocess::run({"cat"}, {}, c);
  EXPECT_EQ(echo.out, c.input);

  RunControl capped;
  capped.max_output_bytes = 1000;
  auto cut = Subprocess::run({"head", "-c", "100000", "/dev/zero"}, {}, capped);
  EXPECT_EQ(cut.out.size(), 1000u);
  EXPECT_TRUE(cut.out_truncated);
  EXPECT_FALSE(cut.err_truncated);
  EXPECT_EQ(cut.status, (ExitStatus{0, 0}));
}

TEST(Subprocess, TimeoutOrStopKillsTheWholeGroup) {
  struct Case {
    const char* name;
    std::string script;
    bool by_stop;
    int expected_signal;
  };
  // The background sleep is a grandchild; with TERM ignored only SIGKILL ends it.
  for (const auto& c : std::vector<Case>{
           {"timeout", "sleep 30 & echo $!; wait", false, SIGTERM},
           {"timeout, TERM ignored", "trap '' TERM; sleep 30 & echo $!; wait", false, SIGKILL},
           {"stop", "sleep 30 & echo $!; wait", true, SIGTERM},
       }) {
    SCOPED_TRACE(c.name);
    RunControl rc;
    rc.kill_grace = 200ms;
    auto start = std::chrono::steady_clock::now();
    if (c.by_stop) {
      rc.should_stop = [start] { return std::chrono::steady_clock::now() - start > 300ms; };
    } else {
      rc.timeout = 300ms;
    }
    SubprocessOptions o;
    o.kill_group_on_destroy = false;  // so only the timeout handling can have killed it
    auto r = Subprocess::run({"/bin/sh", "-c", c.script}, o, rc);
    EXPECT_EQ(r.timed_out, !c.by_stop);
    EXPECT_EQ(r.stopped, c.by_stop);
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.status->signal, c.expected_signal);
    pid_t grandchild = std::atoi(r.out.c_str());
    ASSERT_GT(grandchild, 0) << r.out;
    EXPECT_TRUE(gone_within(grandchild, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // does not hang
  }
}

TEST(Subprocess, RunReturnsWhenOnlyABackgroundChildHoldsThePipe) {
  // The leader exits at once; its background sleep keeps stdout open. run() stops
  // reading after the drain window or at the timeout, whichever comes first, and a
  // leader that had exited is not reported as timed out.
  for (auto [drain, timeout] : {std::pair{100ms, 0ms}, std::pair{30000ms, 300ms}}) {
    RunControl rc;
    rc.drain_after_exit = drain;
    rc.timeout = timeout;
    auto start = std::chrono::steady_clock::now();
    auto r = Subprocess::run({"/bin/sh", "-c", "sleep 30 & echo $!; exit 4"}, {}, rc);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, (ExitStatus{4, 0}));
    pid_t grandchild = std::atoi(r.out.c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone_within(grandchild, 5s));  // the straggler went with the object
  }
}

TEST(Subprocess, WaitAndPollAreStoppable) {
  Subprocess p({"sleep", "30"});
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.wait(std::chrono::milliseconds::max(), [&] { return stop.load(); }).has_value());
  EXPECT_EQ(p.poll_io(std::chrono::milliseconds::max(), [&] { return stop.load(); }), Subprocess::Wake::Stopped);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(p.poll_io(50ms), Subprocess::Wake::Timeout);
}

TEST(Subprocess, DestructorReapsAndKillsTheGroup) {
  pid_t leader, grandchild;
  {
    Subprocess p({"/bin/sh", "-c", "sleep 30 & echo $!"});
    std::string out;
    while (!p.wait(10ms)) p.read_stdout(out);
    p.poll_io(5s);
    p.read_stdout(out);
    leader = p.pid();
    grandchild = std::atoi(out.c_str());
    ASSERT_GT(grandchild, 0) << out;
    // Exited but not reaped: its id stays reserved while the object lives.
    EXPECT_EQ(status_field(leader, "State").substr(0, 1), "Z");
  }
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(gone_within(grandchild, 5s));

  {
    Subprocess running({"sleep", "30"});
    leader = running.pid();
  }
  EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);

  SubprocessOptions keep;
  keep.kill_group_on_destroy = false;
  {
    RunControl rc;
    rc.drain_after_exit = 50ms;
    auto r = Subprocess::run({"/bin/sh", "-c", "sleep 30 & echo $!"}, keep, rc);
    grandchild = std::atoi(r.out.c_str());
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(running(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(Subprocess, EnvironmentOverridesRemovalAndPathLookup) {
  auto env = subprocess::edit_environment({"A=1", "SECRET_KEY=x", "B=2", "PATH=/usr/bin:/bin"}, {"SECRET_KEY"},
                                          {{"B", "two=2"}, {"C", ""}});
  EXPECT_EQ(env, (Environment{"A=1", "B=two=2", "PATH=/usr/bin:/bin", "C="}));
  EXPECT_EQ(subprocess::env_get(env, "B"), "two=2");
  EXPECT_EQ(subprocess::env_get(env, "C"), "");
  EXPECT_EQ(subprocess::env_get(env, "SECRET_KEY"), std::nullopt);

  SubprocessOptions o;
  o.env = env;
  auto r = Subprocess::run({"env"}, o);
  EXPECT_EQ(r.out, "A=1\nB=two=2\nPATH=/usr/bin:/bin\nC=\n");

  // The program is looked up in the child's PATH, not ours.
  o.env = Environment{"PATH=/nonexistent"};
  EXPECT_THROW(Subprocess({"env"}, o), SpawnError);

  o = {};
  o.cwd = "/";
  EXPECT_EQ(Subprocess::run({"pwd"}, o).out, "/\n");

  auto inherited = subprocess::current_environment();
  EXPECT_EQ(subprocess::env_get(inherited, "PATH"), std::string(std::getenv("PATH")));
}

TEST(Subprocess, SetCloexecAllInheritedMarksEveryDescriptor) {
  int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 3);
  EXPECT_EQ(::fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
  subprocess::set_cloexec_all_inherited();
  EXPECT_NE(::fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(1, F_GETFD) & FD_CLOEXEC, 0);  // the standard three stay inheritable
  ::close(plain);
}

}  // namespace
}  // namespace tolva
