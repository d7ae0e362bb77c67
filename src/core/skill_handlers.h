// The skill configuration methods (skills/list-config, create-config, import-config,
// update-config, delete-config, restore-default) and the boot wiring that gives the
// store its catalogue and the chat turn its /skill command. Handlers run on any worker
// thread; the operations below them serialise what they share.
#pragma once

#include <filesystem>

namespace tolva::store {
class Store;
}
namespace tolva::pipeline {
struct TurnServices;
}

namespace tolva::core {

class TolvaBackend;

// Registers the skill configuration methods on the backend at boot.
void register_skill_handlers(TolvaBackend& backend);

// The catalogue of the frozen system prompt over the enabled skills, and the skills of
// the /skill command; both read the skill folders afresh on every use.
void wire_skill_services(const std::filesystem::path& data_dir, store::Store& store, pipeline::TurnServices& services);

}  // namespace tolva::core
