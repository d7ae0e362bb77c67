#include "providers/abandonable_request.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/abandonable.h"

namespace tolva::providers {

namespace {

// The request's own side of the call, shared by the caller and the request's callbacks:
// after an abandon the transfer is told to stop and the sinks go quiet.
struct RequestBlock {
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
  return abandonable::run([provider, owned] { return provider->create_response(*owned); }, interrupted,
                          {.thread_name = thread_name, .poll = poll, .on_abandon = [block] { block->abandon(); }});
}

}  // namespace tolva::providers
