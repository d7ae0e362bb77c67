#include "tools/abandonable.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "tools/tool_result.h"

namespace tolva::tools::detail {

namespace {

// Shared by the caller and the worker; whichever lets go last frees it.
struct Control {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
};

}  // namespace

void run_abandonable_work(std::function<void()> work, const InterruptCheck& interrupted,
                          std::chrono::milliseconds poll) {
  if (interrupted()) throw ToolCallInterrupted();
  auto control = std::make_shared<Control>();
  std::thread([control, work = std::move(work)]() mutable {
    pthread_setname_np(pthread_self(), "tool-blocking");
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    // The callable may hold the last reference to large state; drop it here rather
    // than under the lock.
    work = nullptr;
    // Hand the only reference to the exception over, so the caller frees it alone.
    std::lock_guard<std::mutex> lock(control->mu);
    control->error = std::move(error);
    control->done = true;
    control->cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(control->mu);
  while (!control->done) {
    lock.unlock();
    if (interrupted()) throw ToolCallInterrupted();
    lock.lock();
    control->cv.wait_for(lock, poll, [&] { return control->done; });
  }
  std::exception_ptr error = std::exchange(control->error, nullptr);
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

}  // namespace tolva::tools::detail
