// The modes of one turn taken together: Max and Flash exclude each other, and the tool
// registry follows the strongest restriction (Agora, then Ask, then Flash).
// Threading: pure functions; safe from any thread.
#pragma once

#include <functional>
#include <memory>

#include "tools/tool_registry.h"

namespace tolva::guards {

struct ResolvedModes {
  bool flash = false;
  bool max = false;
};

// Each flag as given, except that Max wins when both are set (Flash then off).
ResolvedModes resolve_modes(bool max, bool flash);

// Builds the Agora registry; supplied by the Agora layer.
using RegistryFactory = std::function<tools::ToolRegistry()>;

// The turn's registry: the Agora registry in Agora Mode (from `agora_registry`; absent
// while none is supplied), else the Ask registry, else the Flash registry; null when no
// mode restricts the tools (the runner then uses the full workspace registry).
std::shared_ptr<tools::ToolRegistry> registry_for_modes(bool ask, bool flash, bool agora,
                                                        const RegistryFactory& agora_registry = {});

}  // namespace tolva::guards
