/*
 * Settles which mode flags hold and picks the matching tool registry, testing Agora first, so its
 * missing factory gives null even when Ask or Flash is also set.
 */
#include "guards/turn_modes.h"

#include "guards/ask_mode.h"
#include "guards/flash_mode.h"

namespace tolva::guards {

ResolvedModes resolve_modes(bool max, bool flash) { return ResolvedModes{.flash = flash && !max, .max = max}; }

std::shared_ptr<tools::ToolRegistry> registry_for_modes(bool ask, bool flash, bool agora,
                                                        const RegistryFactory& agora_registry) {
  if (agora) return agora_registry ? std::make_shared<tools::ToolRegistry>(agora_registry()) : nullptr;
  if (ask) return std::make_shared<tools::ToolRegistry>(create_ask_registry());
  if (flash) return std::make_shared<tools::ToolRegistry>(create_flash_registry());
  return nullptr;
}

}  // namespace tolva::guards
