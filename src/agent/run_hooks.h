// Seams of an agent run for work that belongs to other modules: session compaction,
// stale-result stubs at replay, in-run context shaping and context pressure, local
// overflow recovery, the ledger update at the end, the Flash tool catalogue, the
// workboard, auxiliary-call observation and the tool-definition token estimate. Each
// hook is optional; an empty one does nothing (the run then goes on as if that step
// had found nothing to do). The pipeline fills them when it builds a runner.
// Threading: hooks run on the run's own thread, except the auxiliary observer and the
// finish functions it returns, which run on whatever thread makes the auxiliary call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/replay.h"
#include "platform/json_text.h"

namespace tolva::providers {
class AuxiliaryClient;
}

namespace tolva::agent {

// What the session compaction before a run did (`beforeTokens`, `afterTokens`,
// `summarizedMessages`).
struct CompactionOutcome {
  int64_t before_tokens = 0;
  int64_t after_tokens = 0;
  int64_t summarized_messages = 0;
};

// What the ledger update at the end of a run did.
struct LedgerOutcome {
  int64_t before_tokens = 0;
  int64_t after_tokens = 0;
  int64_t folded_turns = 0;
  bool forced = false;  // an entropy-forced fold
};

// What a session-level context step (compaction before the run, the ledger after it)
// gets: the session, the run's auxiliary client, the OpenAI tool key and the stop
// check, so a stop abandons an auxiliary call at once.
struct SessionAuxRequest {
  std::string session_id;
  std::shared_ptr<providers::AuxiliaryClient> auxiliary;
  std::optional<std::string> openai_api_key;
  std::function<bool()> interrupt_check;
};
using LedgerRequest = SessionAuxRequest;

// A run's seeded workboard: its workspace-relative path and the block appended to the
// run's message.
struct WorkboardSeed {
  std::string rel_path;
  std::string prompt_block;
};

struct WorkboardRequest {
  std::string turn_id;  // the board's run id before sanitising
  std::optional<std::string> workspace_path;
  std::optional<std::string> session_output_path;
  std::string goal;  // the run's message
};

// What a local overflow recovery removed from the items.
struct LocalTruncation {
  int64_t dropped = 0;
  int64_t stubbed = 0;
};

// Per-run context shaping; one object per run, used only on the run's thread.
class RunContextShaper {
 public:
  virtual ~RunContextShaper() = default;
  // `run_start` is the index of the run region's first item (just after this turn's
  // user item). A step that removes or inserts items before it moves it along, so it
  // never falls between a call and its output.
  //
  // Before each model call: stub superseded outputs and stale reasoning, fold the run
  // region, inject the entropy nudge. Returns the notes for the model node, in order.
  virtual std::vector<std::string> before_model_call(std::vector<Json>& /*items*/, size_t& /*run_start*/) {
    return {};
  }
  // Right before sending: keeps the projected size within the model's window. Returns
  // the annotations for the model node.
  virtual std::vector<std::string> enforce_pressure(std::vector<Json>& /*items*/, size_t& /*run_start*/,
                                                    size_t /*instructions_chars*/, int64_t /*tool_tokens*/,
                                                    const std::string& /*model*/) {
    return {};
  }
  // Local servers: whether a failure text reports a context-window overflow, and the
  // truncation to half of what was sent (instructions plus items) that recovers it.
  virtual bool looks_like_context_overflow(std::string_view /*error*/) { return false; }
  virtual LocalTruncation truncate_for_local(std::vector<Json>& /*items*/, size_t& /*run_start*/,
                                             const std::string& /*instructions*/) {
    return {};
  }
};

struct ContextShaperSetup {
  std::string session_id;
  std::string model;
  bool local = false;
  std::optional<std::string> workboard_rel_path;
  std::shared_ptr<providers::AuxiliaryClient> auxiliary;
  std::optional<std::string> openai_api_key;  // for the auxiliary calls of a fold
  std::function<bool()> interrupt_check;       // a stop abandons a fold's call at once
};

// Ends one observed auxiliary call: (error text or absent, reply text or absent).
using AuxCallFinish =
    std::function<void(const std::optional<std::string>& error, const std::optional<std::string>& output)>;
// Starts observing one auxiliary call: (task title, model, role, request) -> finish.
using AuxCallObserver = std::function<AuxCallFinish(const std::string& title, const std::string& model,
                                                    const std::string& role, const std::string& request)>;

struct RunHooks {
  // Compacts the session's old history before the run (only with an auxiliary client).
  std::function<std::optional<CompactionOutcome>(const SessionAuxRequest& request)> compact_session;
  // Stub texts for old, large tool results, from the session's persisted messages.
  std::function<StaleStubs(const Json& messages)> stale_tool_stubs;
  // The run's context shaper.
  std::function<std::shared_ptr<RunContextShaper>(const ContextShaperSetup& setup)> make_context_shaper;
  // Token estimate of a text (the tool definitions' size); empty: 0.
  std::function<int64_t(std::string_view text)> estimate_tokens;
  // Updates the session's ledger at the end of a run that was not stopped (the hook
  // decides itself whether the fold is forced).
  std::function<std::optional<LedgerOutcome>(const LedgerRequest& request)> update_ledger;
  // The instructions with the Flash Mode tool catalogue applied.
  std::function<std::string(const std::string& instructions)> apply_flash_catalog;
  // Seeds the run's own workboard; nullopt when it could not or boards are disabled.
  // Empty: the workboard module's own seeding (workboard.h).
  std::function<std::optional<WorkboardSeed>(const WorkboardRequest& request)> seed_workboard;
  // The auxiliary client whose calls report through `observer`; empty: the client as
  // given, unobserved.
  std::function<std::shared_ptr<providers::AuxiliaryClient>(const std::shared_ptr<providers::AuxiliaryClient>& client,
                                                            AuxCallObserver observer)>
      observe_auxiliary;
};

}  // namespace tolva::agent
