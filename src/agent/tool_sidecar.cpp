#include "agent/tool_sidecar.h"

#include "providers/auxiliary.h"
#include "tools/tool_result.h"

namespace tolva::agent {

namespace {

class AuxiliarySidecar : public tools::Sidecar {
 public:
  explicit AuxiliarySidecar(std::shared_ptr<providers::AuxiliaryClient> client) : client_(std::move(client)) {}

  bool available(const std::optional<std::string>& api_key) const override { return client_->available(api_key); }

  std::string call(const tools::SidecarCall& request) const override {
    providers::AuxCall call;
    call.task = request.task;
    call.system = request.system;
    call.user = request.user;
    call.api_key = request.api_key;
    call.max_tokens = request.max_tokens;
    call.interrupt_check = request.interrupt_check;
    // A sidecar failure only costs the summary: no retries of any kind.
    call.retry_policy = providers::SINGLE_ATTEMPT_POLICY;
    try {
      return client_->call(call);
    } catch (const providers::AuxiliaryInterrupted&) {
      throw tools::ToolCallInterrupted();
    }
  }

 private:
  std::shared_ptr<providers::AuxiliaryClient> client_;
};

}  // namespace

std::shared_ptr<const tools::Sidecar> make_tool_sidecar(std::shared_ptr<providers::AuxiliaryClient> auxiliary) {
  if (!auxiliary) return nullptr;
  return std::make_shared<AuxiliarySidecar>(std::move(auxiliary));
}

}  // namespace tolva::agent
