// chat/prompt: the request parsed once, then one turn on the request's worker thread
// (pipeline/chat_turn.h).
#include "core/backend.h"
#include "pipeline/chat_prompt_request.h"
#include "pipeline/chat_turn.h"

namespace tolva::core {

void TolvaBackend::register_chat_handlers() {
  register_method("chat/prompt", [this](const Json& params) {
    return pipeline::run_chat_prompt(turn_services_, pipeline::parse_chat_prompt(params));
  });
}

}  // namespace tolva::core
