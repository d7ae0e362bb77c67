// One provider request that the caller can walk away from: the request runs on a
// detached worker thread (platform/abandonable) that the caller polls in short slices,
// so a user stop ends the wait at once whatever the transfer is doing. The worker owns its inputs (the
// request copy, the provider and the callbacks) through a shared block, never calls a
// sink once abandoned, and its transfer is aborted through the request's should_stop.
// Used by the agent loop's model calls and by the auxiliary client.
// Threading: safe from any thread; each call has its own worker and block.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "providers/provider.h"

namespace tolva::providers {

// Runs `request` on a worker named `thread_name` (at most 15 characters) and waits in
// slices of `poll`. Returns the response or rethrows the provider's failure; returns
// nullopt as soon as `interrupted` reports a stop, abandoning the worker.
std::optional<ProviderResponse> create_response_abandonable(const ProviderPtr& provider, ResponseRequest request,
                                                            const std::function<bool()>& interrupted,
                                                            std::chrono::milliseconds poll, const char* thread_name);

}  // namespace tolva::providers
