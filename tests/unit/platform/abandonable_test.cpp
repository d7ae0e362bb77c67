// The abandonable worker: values and failures come back from a named worker thread; a
// stop ends the wait while the function still runs, calls the abandon hook first, and
// leaves the worker to end on its own.
#include "platform/abandonable.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolva::abandonable {
namespace {

using namespace std::chrono_literals;

// A latch the test opens by hand.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

const Worker WORKER{.thread_name = "test-worker", .poll = 10ms};

TEST(Abandonable, ValuesAndFailuresComeBackFromANamedWorker) {
  auto caller = std::this_thread::get_id();
  auto never = [] { return false; };
  for (const StopCheck& check : {StopCheck(never), StopCheck()}) {
    auto seen = run([] { return std::make_pair(std::this_thread::get_id(), current_thread_name()); }, check, WORKER);
    ASSERT_TRUE(seen);
    EXPECT_NE(seen->first, caller);
    EXPECT_EQ(seen->second, "test-worker");
  }
  EXPECT_EQ(run([] { return std::vector<int>(3, 7); }, never, WORKER), std::vector<int>(3, 7));
  try {
    run([]() -> int { throw std::invalid_argument("bad input"); }, never, WORKER);
    ADD_FAILURE() << "the failure was not rethrown";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad input");
  }
  auto side_effect = std::make_shared<std::atomic<int>>(0);
  EXPECT_TRUE(run([side_effect] { side_effect->store(1); }, never, WORKER));
  EXPECT_EQ(*side_effect, 1);
}

TEST(Abandonable, AStopWhileTheFunctionRunsAbandonsTheWorker) {
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  int abandon_calls = 0;
  Worker worker = WORKER;
  worker.on_abandon = [&] { ++abandon_calls; };
  // The stop is reported only once the function is known to be inside its wait.
  auto stop_once_entered = [entered] { return entered->load(); };
  auto outcome = run(
      [gate, entered, finished] {
        entered->store(true);
        gate->wait();
        finished->store(true);
        return std::string("late");
      },
      stop_once_entered, worker);
  EXPECT_FALSE(outcome);
  EXPECT_EQ(abandon_calls, 1);
  EXPECT_FALSE(*finished);

  // The abandoned worker still owns its state and ends once let go.
  gate->release();
  while (!*finished) std::this_thread::sleep_for(1ms);

  // The same for a function without a value.
  auto gate2 = std::make_shared<Gate>();
  auto entered2 = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(run(
      [gate2, entered2] {
        entered2->store(true);
        gate2->wait();
      },
      [entered2] { return entered2->load(); }, worker));
  EXPECT_EQ(abandon_calls, 2);
  gate2->release();
}

}  // namespace
}  // namespace tolva::abandonable
