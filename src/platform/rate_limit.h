// Per-model start limits for API calls whose quota belongs to the API key rather than
// to a session (image generation): one sliding-window limiter per model, shared by
// every session and sub-agent of the process. It sits this low because the media
// tools that use it may not include the providers.
// Threading: everything may be called from any thread. Each limiter guards its queue
// with its own lock and sleeps without holding it; one registry lock guards the
// limiters and the override table.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tolva::rate_limit {

inline constexpr double DEFAULT_WINDOW_SECONDS = 60.0;
inline constexpr double DEFAULT_POLL_SECONDS = 0.2;
// Every model without a default or an override is unlimited.
inline constexpr int FALLBACK_RATE_PER_MIN = 0;

// The default starts per minute of a model, FALLBACK_RATE_PER_MIN when it has none.
int default_rate_per_min(const std::string& model);

// The time a limiter reads and the way it waits; both default to the process clock.
struct LimiterClock {
  std::function<double()> now;              // monotonic seconds
  std::function<void(double seconds)> sleep;
};

using StopCheck = std::function<bool()>;

// At most `max_starts` starts in any window of `window_seconds`. It bounds starts,
// not concurrency. `max_starts` 0 or less makes it unlimited.
class SlidingWindowLimiter {
 public:
  explicit SlidingWindowLimiter(int max_starts, double window_seconds = DEFAULT_WINDOW_SECONDS,
                                LimiterClock clock = {});

  // True when a start slot was taken; false as soon as `interrupted` reports a stop,
  // checked before each attempt and between sleeps of at most `poll_seconds`.
  bool acquire(const StopCheck& interrupted = {}, double poll_seconds = DEFAULT_POLL_SECONDS);

  bool unlimited() const { return max_starts_ <= 0; }
  int max_starts() const { return max_starts_; }
  double window_seconds() const { return window_seconds_; }

 private:
  // Takes a slot and returns 0, or returns the seconds until the oldest start leaves.
  double try_start();

  const int max_starts_;
  const double window_seconds_;
  LimiterClock clock_;
  std::mutex mu_;
  std::deque<double> starts_;
};

// The shared limiter of a model, built on first use from its override, else its
// default rate.
std::shared_ptr<SlidingWindowLimiter> get_limiter(const std::string& model);
// Sets the model's override and discards its limiter, so the next get_limiter builds
// a new one; 0 or less makes the model unlimited.
void configure_rate(const std::string& model, int starts_per_minute);

// For tests: forgets every limiter and override and makes new limiters use `clock`.
void reset_registry(LimiterClock clock = {});

}  // namespace tolva::rate_limit
