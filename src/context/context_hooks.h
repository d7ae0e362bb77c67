// The agent loop's context seams filled from this module: session compaction before a
// run, stale-result stubs at replay, the per-run context shaper (superseded-output and
// reasoning stubs, the run-region fold, the entropy nudge, context pressure and the
// local overflow recovery), the token estimate and the ledger update after the run.
// Threading: the hooks hold only the store (which serialises itself); a shaper belongs
// to one run and is used on that run's thread only.
#pragma once

#include <memory>

#include "agent/run_hooks.h"

namespace tolva::store {
class Store;
}

namespace tolva::context {

inline constexpr std::string_view ENTROPY_NUDGE_TEMPLATE =
    "[system note] You have re-read or re-written the same files {n} times this turn \u2014 you may be going in "
    "circles. State in one line what you have learned and your current hypothesis, then pick one concrete next "
    "action, or ask the user if you are stuck.";

// The run's context shaper over `store`'s settings.
std::shared_ptr<agent::RunContextShaper> make_context_shaper(std::shared_ptr<store::Store> store,
                                                             const agent::ContextShaperSetup& setup);

// Sets compact_session, stale_tool_stubs, estimate_tokens, make_context_shaper and
// update_ledger of `hooks`; the other hooks are left as they are.
void install_context_hooks(agent::RunHooks& hooks, std::shared_ptr<store::Store> store);

}  // namespace tolva::context
