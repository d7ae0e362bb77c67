#include "platform/abandonable.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace tolva::abandonable::detail {

namespace {

// Shared by the caller and its worker; whichever lets go last frees it.
struct Control {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;         // guarded by mu
  std::exception_ptr error;  // guarded by mu
};

}  // namespace

bool run_work(std::function<void()> work, const StopCheck& stopped, const Worker& worker) {
  auto control = std::make_shared<Control>();
  std::thread([control, work = std::move(work), name = std::string(worker.thread_name)]() mutable {
    try {
      pthread_setname_np(pthread_self(), name.c_str());
      std::exception_ptr error;
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      // The callable may hold the last reference to large state, and it holds the
      // result slot: let go of both before saying done, outside the lock.
      work = nullptr;
      // Hand the only reference to the exception over, so the caller frees it alone.
      std::lock_guard<std::mutex> lock(control->mu);
      control->error = std::move(error);
      control->done = true;
      control->cv.notify_all();
    } catch (...) {
      // Nothing can be reported from here; the caller has gone or sees a stop.
    }
  }).detach();

  std::unique_lock<std::mutex> lock(control->mu);
  while (!control->cv.wait_for(lock, worker.poll, [&] { return control->done; })) {
    lock.unlock();
    const bool stop = stopped && stopped();
    lock.lock();
    if (stop && !control->done) {
      if (worker.on_abandon) worker.on_abandon();
      return false;
    }
  }
  std::exception_ptr error = std::exchange(control->error, nullptr);
  lock.unlock();
  if (error) std::rethrow_exception(error);
  return true;
}

}  // namespace tolva::abandonable::detail
