#include "platform/rate_limit.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string_view>

#include "platform/clock.h"

namespace tolva::rate_limit {

namespace {

struct ModelRate {
  std::string_view model;
  int per_minute;
};

// The image models' quota is per key, so every session shares these.
constexpr std::array<ModelRate, 4> DEFAULT_RATE_PER_MIN = {{
    {"gpt-image-2.6-sunburst", 4},
    {"gpt-image-2.6-flare", 4},
    {"gpt-image-2", 4},
    {"gpt-image-1", 4},
}};

LimiterClock with_defaults(LimiterClock clock) {
  if (!clock.now) {
    clock.now = [] {
      return std::chrono::duration<double>(clock::steady_now().time_since_epoch()).count();
    };
  }
  if (!clock.sleep) {
    clock.sleep = [](double seconds) {
      clock::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds)));
    };
  }
  return clock;
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<SlidingWindowLimiter>> limiters;
  std::map<std::string, int> overrides;
  LimiterClock clock;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

int default_rate_per_min(const std::string& model) {
  for (const ModelRate& entry : DEFAULT_RATE_PER_MIN) {
    if (entry.model == model) return entry.per_minute;
  }
  return FALLBACK_RATE_PER_MIN;
}

SlidingWindowLimiter::SlidingWindowLimiter(int max_starts, double window_seconds, LimiterClock clock)
    : max_starts_(max_starts), window_seconds_(window_seconds), clock_(with_defaults(std::move(clock))) {}

double SlidingWindowLimiter::try_start() {
  std::lock_guard lock(mu_);
  const double now = clock_.now();
  while (!starts_.empty() && now - starts_.front() >= window_seconds_) starts_.pop_front();
  if (starts_.size() < static_cast<size_t>(max_starts_)) {
    starts_.push_back(now);
    return 0.0;
  }
  // Never 0, so a caller cannot spin on a start that is just leaving.
  return std::max(starts_.front() + window_seconds_ - now, 1e-6);
}

bool SlidingWindowLimiter::acquire(const StopCheck& interrupted, double poll_seconds) {
  auto stopped = [&] { return interrupted && interrupted(); };
  if (unlimited()) return !stopped();
  const double step_limit = poll_seconds > 0 ? poll_seconds : DEFAULT_POLL_SECONDS;
  while (true) {
    if (stopped()) return false;
    double wait = try_start();
    if (wait <= 0.0) return true;
    // Outside the lock: other models and other callers keep going.
    while (wait > 0.0) {
      const double step = std::min(step_limit, wait);
      clock_.sleep(step);
      wait -= step;
      if (stopped()) return false;
    }
  }
}

std::shared_ptr<SlidingWindowLimiter> get_limiter(const std::string& model) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto found = r.limiters.find(model);
  if (found != r.limiters.end()) return found->second;
  auto configured = r.overrides.find(model);
  const int rate = configured != r.overrides.end() ? configured->second : default_rate_per_min(model);
  auto limiter = std::make_shared<SlidingWindowLimiter>(std::max(rate, 0), DEFAULT_WINDOW_SECONDS, r.clock);
  r.limiters.emplace(model, limiter);
  return limiter;
}

void configure_rate(const std::string& model, int starts_per_minute) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.overrides[model] = starts_per_minute;
  r.limiters.erase(model);
}

void reset_registry(LimiterClock clock) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.limiters.clear();
  r.overrides.clear();
  r.clock = std::move(clock);
}

}  // namespace tolva::rate_limit
