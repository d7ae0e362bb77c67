// Handlers of the workspace checkpoints (`chat/cleanup_failed_turn`): validate the ids,
// look up the turn's checkpoint row, restore through the guards layer, shape the answer.
// Threading: as every handler; the checkpoint manager serialises git per session.
#pragma once

namespace tolva::core {

class TolvaBackend;

// Registers the checkpoint methods on the backend at boot.
void register_checkpoint_handlers(TolvaBackend& backend);

}  // namespace tolva::core
