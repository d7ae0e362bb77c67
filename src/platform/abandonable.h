// Calls the caller can walk away from: the function runs on a detached, named worker
// thread and the caller waits for it in slices, looking at its stop check between
// them, so a stop ends the wait within one slice whatever the function is doing. An
// abandoned worker runs on until the function returns on its own; it owns a shared
// control block and the function (with everything it captured), so it never touches
// the caller's state once the caller has gone on.
// Threading: safe from any thread; each call has its own worker and block. The
// function must own what it uses (captures by value or shared_ptr, never references
// into the caller's stack).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tolva::abandonable {

using StopCheck = std::function<bool()>;

struct Worker {
  const char* thread_name = "abandonable";  // at most 15 characters
  std::chrono::milliseconds poll{100};      // the longest wait between two looks at the stop check
  // Runs on the caller's thread when it gives up, before run returns, while the worker
  // cannot hand its result over; lets the caller silence what the worker still calls.
  std::function<void()> on_abandon = nullptr;
};

// What run hands back: the value, or nullopt when abandoned; for a function without a
// value, whether it ended.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {
// Starts `work` on a worker; true when it ended (its failure rethrown here), false when
// `stopped` reported a stop first.
bool run_work(std::function<void()> work, const StopCheck& stopped, const Worker& worker);
}  // namespace detail

// Runs `fn` on a worker and hands back its value, or rethrows its failure. Returns the
// empty outcome as soon as `stopped` reports a stop while `fn` still runs (the worker is
// abandoned); a stop seen after `fn` ended still hands its value back. An empty check
// waits for the end. The value is written into a slot the worker lets go of before it
// says it is done, so the caller that takes it is its only owner.
template <class F>
auto run(F fn, const StopCheck& stopped, const Worker& worker) -> Outcome<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<T>) {
    return detail::run_work(std::function<void()>(std::move(fn)), stopped, worker);
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    if (!detail::run_work([fn = std::move(fn), slot]() mutable { slot->emplace(fn()); }, stopped, worker)) {
      return std::nullopt;
    }
    return std::move(*slot);
  }
}

}  // namespace tolva::abandonable
