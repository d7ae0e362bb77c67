// Interruptible blocking calls for tools: run_abandonable runs a function on a detached
// "tool-blocking" worker (platform/abandonable) and waits for it in slices, so a user
// stop ends the wait within one poll interval whatever the function is doing, and
// reports the stop as the tools' ToolCallInterrupted.
// Safe from any thread. The function must own everything it uses (capture by value or
// shared_ptr, never references into the caller's stack).
#pragma once

#include <chrono>
#include <functional>
#include <type_traits>
#include <utility>

#include "platform/abandonable.h"

namespace tolva::tools {

// How often a waiting caller looks at its interrupt check.
inline constexpr std::chrono::milliseconds TOOL_INTERRUPT_POLL{100};
inline constexpr const char* TOOL_BLOCKING_THREAD = "tool-blocking";

using InterruptCheck = std::function<bool()>;

namespace detail {
[[noreturn]] void throw_tool_call_interrupted();
}  // namespace detail

// Without a check, runs `fn` on the calling thread. With one: a stop already reported
// throws ToolCallInterrupted without calling `fn`; otherwise `fn` runs on a worker and
// its value (or failure) is handed back, unless a stop comes first, which throws
// ToolCallInterrupted at once and abandons the worker.
template <class F>
auto run_abandonable(F fn, const InterruptCheck& interrupted, std::chrono::milliseconds poll = TOOL_INTERRUPT_POLL)
    -> std::invoke_result_t<F&> {
  if (!interrupted) return fn();
  if (interrupted()) detail::throw_tool_call_interrupted();
  auto outcome = abandonable::run(std::move(fn), interrupted, {.thread_name = TOOL_BLOCKING_THREAD, .poll = poll});
  if (!outcome) detail::throw_tool_call_interrupted();
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    return;
  } else {
    return std::move(*outcome);
  }
}

}  // namespace tolva::tools
