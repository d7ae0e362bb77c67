// Sidecar: the run's helper model as tools see it, for short text-in, text-out calls
// (the web tools' summaries). The agent layer supplies it over the auxiliary client, so
// tools never include a provider header.
// Threading: implementations are immutable; one object serves every tool thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/abandonable.h"

namespace tolva::tools {

struct SidecarCall {
  std::string task;  // the auxiliary task name, e.g. "web_search"
  std::string system;
  std::string user;
  std::optional<std::string> api_key;
  int64_t max_tokens = 0;
  InterruptCheck interrupt_check;  // given: a stop abandons the call
};

class Sidecar {
 public:
  virtual ~Sidecar() = default;
  // Whether a call can run with this key (or the configured one when absent).
  virtual bool available(const std::optional<std::string>& api_key) const = 0;
  // The reply text: one attempt, no quick retries. Throws ToolCallInterrupted after a
  // stop; any other failure as it came.
  virtual std::string call(const SidecarCall& request) const = 0;
};

}  // namespace tolva::tools
