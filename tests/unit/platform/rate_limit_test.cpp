// The per-model start limiter: the sliding window, interruption and the shared
// registry with its overrides, all on an injected clock.
#include "platform/rate_limit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace tolva::rate_limit {
namespace {

// A clock that moves only when the limiter sleeps; it keeps every sleep step.
struct StepClock {
  double now = 1000.0;
  std::vector<double> steps;
  LimiterClock clock() {
    return LimiterClock{[this] { return now; }, [this](double s) {
                          steps.push_back(s);
                          now += s;
                        }};
  }
  double slept() const {
    double total = 0;
    for (double s : steps) total += s;
    return total;
  }
};

TEST(SlidingWindowLimiter, TheFifthStartOfAMinuteWaitsUntilTheFirstLeavesTheWindow) {
  StepClock t;
  SlidingWindowLimiter limiter(4, 60.0, t.clock());
  for (double at : {1000.0, 1010.0, 1020.0, 1030.0}) {
    t.now = at;
    EXPECT_TRUE(limiter.acquire());
  }
  EXPECT_TRUE(t.steps.empty());
  t.now = 1040.0;
  EXPECT_TRUE(limiter.acquire());
  EXPECT_NEAR(t.now, 1060.0, 1e-6);
  for (double s : t.steps) EXPECT_LE(s, 0.2 + 1e-9);
  // No burst at the window's edge: the next start waits for the second one to leave.
  EXPECT_TRUE(limiter.acquire());
  EXPECT_NEAR(t.now, 1070.0, 1e-6);
}

TEST(SlidingWindowLimiter, AStopEndsTheWaitWithinOneStepAndTakesNoSlot) {
  StepClock t;
  bool stop = false;
  LimiterClock clock = t.clock();
  // The stop arrives during the first sleep step.
  clock.sleep = [&, sleep = clock.sleep](double s) {
    sleep(s);
    stop = true;
  };
  SlidingWindowLimiter limiter(1, 60.0, clock);
  ASSERT_TRUE(limiter.acquire());
  StopCheck check = [&] { return stop; };
  EXPECT_FALSE(limiter.acquire(check));
  ASSERT_EQ(t.steps.size(), 1u);
  EXPECT_LE(t.steps[0], 0.2 + 1e-9);
  // The stopped caller took no slot: the moment the first start leaves, one is free.
  stop = false;
  t.now = 1060.0;
  t.steps.clear();
  EXPECT_TRUE(limiter.acquire(check));
  EXPECT_TRUE(t.steps.empty());
}

TEST(SlidingWindowLimiter, UnlimitedStartsAtOnceUnlessAlreadyStopped) {
  StepClock t;
  SlidingWindowLimiter limiter(0, 60.0, t.clock());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.acquire());
  EXPECT_TRUE(t.steps.empty());
  EXPECT_FALSE(limiter.acquire([] { return true; }));
  SlidingWindowLimiter limited(4, 60.0, t.clock());
  EXPECT_FALSE(limited.acquire([] { return true; }));
}

TEST(SlidingWindowLimiter, AWaitingCallerHoldsNoLock) {
  // The first waiter sleeps until released; a second caller meanwhile still reaches
  // the queue and is turned away by its own stop.
  std::mutex mu;
  std::condition_variable cv;
  bool sleeping = false, release = false;
  double now = 0.0;
  const std::thread::id main_thread = std::this_thread::get_id();
  LimiterClock clock{[&] {
                       std::lock_guard lock(mu);
                       return now;
                     },
                     [&](double s) {
                       std::unique_lock lock(mu);
                       if (std::this_thread::get_id() != main_thread) {
                         sleeping = true;
                         cv.notify_all();
                         cv.wait(lock, [&] { return release; });
                       }
                       now += s;
                     }};
  SlidingWindowLimiter limiter(1, 60.0, clock);
  ASSERT_TRUE(limiter.acquire());
  bool waiter_result = false;
  std::thread waiter([&] {
    try {
      waiter_result = limiter.acquire([&] {
        std::lock_guard lock(mu);
        return release;
      });
    } catch (...) {
    }
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sleeping; });
  }
  int checks = 0;
  EXPECT_FALSE(limiter.acquire([&] { return ++checks > 1; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_FALSE(waiter_result);
}

TEST(RateRegistry, ImageModelsShareFourAMinuteAndOverridesReplaceTheLimiter) {
  reset_registry();
  struct Case {
    const char* model;
    int max_starts;
  };
  for (const Case& c : {Case{"gpt-image-2.6-sunburst", 4}, Case{"gpt-image-2.6-flare", 4},
                        Case{"gpt-image-2", 4}, Case{"gpt-image-1", 4}, Case{"gpt-5", 0},
                        Case{"gpt-image-1-mini", 0}}) {
    auto limiter = get_limiter(c.model);
    EXPECT_EQ(limiter->max_starts(), c.max_starts) << c.model;
    EXPECT_EQ(limiter->unlimited(), c.max_starts == 0) << c.model;
    EXPECT_EQ(limiter->window_seconds(), 60.0);
    EXPECT_EQ(get_limiter(c.model), limiter) << "one limiter per model: " << c.model;
  }

  auto before = get_limiter("gpt-image-1");
  configure_rate("gpt-image-1", 10);
  auto ten = get_limiter("gpt-image-1");
  EXPECT_NE(ten, before);
  EXPECT_EQ(ten->max_starts(), 10);
  EXPECT_EQ(get_limiter("gpt-image-2")->max_starts(), 4);
  configure_rate("gpt-image-1", 0);
  EXPECT_TRUE(get_limiter("gpt-image-1")->unlimited());
  configure_rate("gpt-5", 2);
  EXPECT_EQ(get_limiter("gpt-5")->max_starts(), 2);
  reset_registry();
}

TEST(RateRegistry, LimitersFromTheRegistryUseItsClock) {
  StepClock t;
  reset_registry(t.clock());
  auto limiter = get_limiter("gpt-image-2");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter->acquire());
  EXPECT_NEAR(t.now, 1060.0, 1e-6);
  reset_registry();
}

}  // namespace
}  // namespace tolva::rate_limit
