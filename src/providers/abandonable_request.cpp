#include "providers/abandonable_request.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tolva::providers {

namespace {

// Shared by the caller and its worker; the worker keeps it alive after an abandon.
struct RequestBlock {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<ProviderResponse> response;
  std::exception_ptr error;

  std::atomic<bool> abandoned{false};
  // Held while a sink runs, so an abandon never returns while a callback is still in
  // the caller's code.
  std::mutex callback_mu;
  TextSink delta;
  TextSink reasoning;

  void abandon() {
    abandoned = true;
    std::lock_guard wait_for_callback(callback_mu);
  }
};

TextSink guard_sink(const std::shared_ptr<RequestBlock>& block, bool reasoning) {
  return [block, reasoning](std::string_view fragment) {
    std::lock_guard lock(block->callback_mu);
    if (block->abandoned) return;
    const TextSink& sink = reasoning ? block->reasoning : block->delta;
    if (sink) sink(fragment);
  };
}

}  // namespace

std::optional<ProviderResponse> create_response_abandonable(const ProviderPtr& provider, ResponseRequest request,
                                                            const std::function<bool()>& interrupted,
                                                            std::chrono::milliseconds poll, const char* thread_name) {
  auto block = std::make_shared<RequestBlock>();
  block->delta = std::move(request.emit_delta);
  block->reasoning = std::move(request.emit_reasoning_delta);
  if (block->delta) request.emit_delta = guard_sink(block, false);
  if (block->reasoning) request.emit_reasoning_delta = guard_sink(block, true);
  request.should_stop = [block, earlier = std::move(request.should_stop)] {
    return block->abandoned.load() || (earlier && earlier());
  };
  auto owned = std::make_shared<ResponseRequest>(std::move(request));

  std::thread([block, provider, owned, name = std::string(thread_name)] {
    pthread_setname_np(pthread_self(), name.c_str());
    std::optional<ProviderResponse> response;
    std::exception_ptr error;
    try {
      response = provider->create_response(*owned);
    } catch (...) {
      error = std::current_exception();
    }
    try {
      // The worker hands its only reference to the exception over: the caller then
      // owns the exception object alone and frees it on its own thread.
      std::lock_guard lock(block->mu);
      block->response = std::move(response);
      block->error = std::move(error);
      block->done = true;
    } catch (...) {
      // Nothing can be reported from here; the caller has gone or will time out.
    }
    block->cv.notify_all();
  }).detach();

  while (true) {
    {
      std::unique_lock lock(block->mu);
      if (block->cv.wait_for(lock, poll, [&] { return block->done; })) break;
    }
    if (interrupted && interrupted()) {
      std::lock_guard lock(block->mu);
      if (block->done) break;  // finished meanwhile: nothing to abandon
      block->abandon();
      return std::nullopt;
    }
  }
  std::exception_ptr error;
  std::optional<ProviderResponse> response;
  {
    std::lock_guard lock(block->mu);
    error = std::exchange(block->error, nullptr);
    response = std::move(block->response);
  }
  if (error) std::rethrow_exception(error);
  return response;
}

}  // namespace tolva::providers
