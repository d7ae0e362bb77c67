// The start-up sweep of children left by a crashed backend: identity by start time,
// so a pid that now belongs to another program is spared.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "platform/fs.h"
#include "platform/subprocess.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "tools/terminal/orphan_sweep.h"

namespace tolva::tools::terminal {
namespace {

using namespace std::chrono_literals;

TEST(TerminalOrphans, StartTimeIsStableAndAbsentForDeadPids) {
  Subprocess child({"sleep", "30"});
  auto first = process_lstart(child.pid());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(process_lstart(child.pid()), first);
  // pid 1 is older than any child: a start time counted in clock ticks may equal
  // that of this test process, which started a moment earlier.
  EXPECT_NE(process_lstart(1), first);
  child.kill_group();
  child.wait(5s);
  EXPECT_EQ(process_lstart(-1), std::nullopt);
  EXPECT_EQ(process_lstart(0), std::nullopt);
}

TEST(TerminalOrphans, SweepKillsRecordedOrphansOnlyAndEmptiesTheJournal) {
  testing::TempDir data;
  store::Store store(data.path());
  SubprocessOptions options;
  options.new_session = true;
  // The orphan ignores TERM, so the KILL after the grace period is what ends it; it
  // says so only once its trap is in place.
  Subprocess orphan({"sh", "-c", "trap '' TERM; echo ready; sleep 300 & wait"}, options);
  Subprocess unrelated({"sleep", "300"}, options);
  std::string said;
  for (int wait = 0; wait < 12 && said.find("ready") == std::string::npos && orphan.stdout_open(); ++wait) {
    orphan.poll_io(5s);
    orphan.read_stdout(said);
  }
  ASSERT_NE(said.find("ready"), std::string::npos);
  store.record_spawned_process(orphan.pid(), "sleep 300", process_lstart(orphan.pid()).value_or(""), "s1");
  // Same pid as a journaled row but another start time: a reused pid.
  store.record_spawned_process(unrelated.pid(), "old command", "boot ? tick 1", "s1");
  store.record_spawned_process(1, "init", "whatever", std::nullopt);
  store.record_spawned_process(999999999, "gone", "whatever", std::nullopt);
  store.record_spawned_process(::getpid(), "self", process_lstart(::getpid()).value_or(""), std::nullopt);

  EXPECT_EQ(sweep_orphaned_processes(store), 1);
  auto status = orphan.wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(unrelated.wait(100ms).has_value());  // still running
  EXPECT_TRUE(store.list_spawned_processes().empty());

  EXPECT_EQ(sweep_orphaned_processes(store), 0);  // an empty journal is a no-op
}

// A crashed backend takes its children's leaders with it; what they started lives on
// in their groups, which the sweep ends too.
TEST(TerminalOrphans, SweepEndsTheGroupOfALeaderThatIsGone) {
  testing::TempDir data;
  store::Store store(data.path());
  SubprocessOptions options;
  options.new_session = true;
  options.kill_group_on_destroy = false;
  options.stderr_mode = SubprocessOptions::Output::Null;
  auto leader = std::make_unique<Subprocess>(std::vector<std::string>{"sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"}, options);
  const pid_t group = leader->pid();
  store.record_spawned_process(group, "sleep 300 &", process_lstart(group).value_or(""), "s1");
  std::string said;
  while (!leader->finished()) {
    leader->poll_io(5s);
    leader->read_stdout(said);
  }
  const pid_t member = static_cast<pid_t>(std::stol(said));
  leader.reset();  // reaped: the leader's pid is free, its group is not
  ASSERT_FALSE(process_lstart(group).has_value());
  ASSERT_TRUE(process_lstart(member).has_value());

  EXPECT_EQ(sweep_orphaned_processes(store), 1);
  bool ended = false;
  for (int wait = 0; wait < 500 && !ended; ++wait) {
    auto stat = fs::read_file("/proc/" + std::to_string(member) + "/stat");
    ended = !stat || stat->find(") Z") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended) << "the group member survived the sweep";
  EXPECT_TRUE(store.list_spawned_processes().empty());
}

}  // namespace
}  // namespace tolva::tools::terminal
