#include "core/checkpoint_handlers.h"

#include "core/backend.h"
#include "guards/failed_turn_cleanup.h"
#include "host/jsonrpc.h"
#include "platform/text.h"

namespace tolva::core {

void register_checkpoint_handlers(TolvaBackend& backend) {
  backend.register_method("chat/cleanup_failed_turn", [&backend](const Json& params) {
    std::string session_id = text::optional_string(json_text::find(params, "sessionId")).value_or("");
    std::string turn_id = text::optional_string(json_text::find(params, "turnId")).value_or("");
    if (auto error = guards::cleanup_ids_error(session_id, turn_id)) throw host::invalid_params(*error);
    auto row = backend.store()->get_turn_checkpoint(session_id, turn_id);
    auto outcome = guards::cleanup_failed_turn(*backend.turn_services().checkpoints, session_id, turn_id, row);
    if (outcome.failure) throw host::RpcError(outcome.failure->code, outcome.failure->message);
    return outcome.result;
  });
}

}  // namespace tolva::core
