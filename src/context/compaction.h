// Compaction: the session surface folds its oldest replayed messages into a stored
// prose summary with a cut-off; the run surface folds the older part of a running
// turn's items into one summary item and turns stale reasoning into short stubs. Also
// the context status the application shows. Auxiliary failures never reach the
// caller: they leave the context as it was (and, on the run surface, say why).
// Threading: every function works on its caller's values and the store (which
// serialises itself); safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"
#include "store/records.h"

namespace tolva::store {
class Store;
}
namespace tolva::providers {
class AuxiliaryClient;
}

namespace tolva::context {

inline constexpr int64_t SUMMARY_MAX_TOKENS = 1500;

inline constexpr std::string_view REASONING_STUB_PREFIX =
    "[reasoning summary of an earlier step; full chain-of-thought dropped to save context]";

inline constexpr std::string_view SUMMARY_SYSTEM =
    "You compress a long AI-agent conversation into a faithful, compact briefing so the agent can keep working "
    "without the full transcript.\n"
    "\n"
    "Rules:\n"
    "- Preserve concrete facts: decisions made, file paths touched, commands run and their outcomes, values "
    "discovered, and what the user actually asked for.\n"
    "- Do NOT invent anything. If something is unknown, omit it.\n"
    "- Be terse. No preamble, no meta commentary.\n"
    "\n"
    "Output these sections (omit a section only if genuinely empty):\n"
    "## Active Task\n"
    "## Goal\n"
    "## Completed Actions\n"
    "## Current State\n"
    "## Relevant Files\n"
    "## Open Questions\n"
    "## Remaining Work\n"
    "## Critical Context";

// What an auxiliary fold call needs beyond its texts.
struct AuxAccess {
  std::shared_ptr<providers::AuxiliaryClient> auxiliary;
  std::optional<std::string> api_key;
  std::function<bool()> interrupt_check;
};

// --- session surface ------------------------------------------------------------------
// "{role}[ [tool]]: {text}" lines of the messages with text, capped to the budget.
std::string serialize_messages(const std::vector<store::MessageRecord>& messages, std::optional<int64_t> budget);
// The fold request: an update of the prior summary, else a first summary.
std::string build_fold_prompt(const std::optional<std::string>& prior_summary,
                              const std::vector<store::MessageRecord>& messages, std::optional<int64_t> budget);

struct SessionCompaction {
  int64_t before_tokens = 0;
  int64_t after_tokens = 0;
  int64_t summarized_messages = 0;
  int64_t threshold_tokens = 0;
};
// Folds the oldest replayed messages into the stored summary when the replay is over
// the session threshold; nullopt whenever it does nothing (also on any failure).
std::optional<SessionCompaction> maybe_compact(store::Store& store, const std::string& session_id,
                                               const AuxAccess& access);

// --- run surface ----------------------------------------------------------------------
struct ReasoningStubs {
  int64_t stubbed = 0;
  int64_t dropped = 0;
  int64_t stripped_call_ids = 0;
  int64_t before_tokens = 0;
  int64_t after_tokens = 0;
};
// Keeps the newest `keep` reasoning items; older ones become summary stubs or go, and
// calls before the oldest kept one lose their provider id. `anchor`, when given, is an
// index into `items` that follows its item across removals.
std::optional<ReasoningStubs> stub_stale_reasoning(std::vector<Json>& items, int64_t keep, size_t* anchor = nullptr);

// The largest cut at or before `desired` that separates no call from its output.
size_t safe_fold_cut(const std::vector<Json>& items, size_t desired);

struct RunFold {
  bool folded = false;
  std::optional<std::string> skip_kind;  // set when refused
  std::string skip_reason;
  int64_t before_tokens = 0;
  int64_t after_tokens = 0;
  int64_t summarized_items = 0;
  int64_t threshold_tokens = 0;
  size_t replaced = 0;  // leading items the summary item replaced (a prior summary included)
};
struct RunFoldOptions {
  int64_t threshold_tokens = 0;
  int64_t keep = 0;
  std::optional<std::string> workboard_rel_path;
};
// Folds all but the newest `keep` items into one summary item when the items are over
// the threshold; nullopt below it. A refusal leaves the items as they are.
std::optional<RunFold> fold_input_items_if_needed(std::vector<Json>& items, const store::Store* store,
                                                  const AuxAccess& access, const RunFoldOptions& options);

// The `context/status` result. Throws the store's not-found error for an unknown session.
Json context_status(const store::Store& store, const std::string& session_id);

}  // namespace tolva::context
