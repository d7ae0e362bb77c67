// The typed ledger: a small JSON working state of a session (task, decisions, open
// threads, failed approaches, files) that replaces a prose summary of its older turns.
// At the end of a run the turns that left the window of recent turns are merged into
// it by the auxiliary model; the ledger is stored as JSON and its Markdown rendering as
// the session's summary, with the cut-off, in one write.
// Threading: pure functions, plus the update, which works on the store (serialised by
// the store itself); safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/compaction.h"
#include "platform/json_text.h"
#include "store/records.h"

namespace tolva::context {

inline constexpr int64_t LEDGER_ITEM_CAP_CHARS = 1500;
inline constexpr int64_t LEDGER_FOLD_MAX_CHARS = 120000;
inline constexpr int64_t LEDGER_MAX_TOKENS = 1800;
inline constexpr size_t MAX_CONSTRAINTS = 8;
inline constexpr size_t MAX_DECISIONS = 10;
inline constexpr size_t MAX_THREADS = 8;
inline constexpr size_t MAX_FAILURES = 8;
inline constexpr size_t MAX_FILES = 20;
inline constexpr size_t MAX_FIELD_CHARS = 300;
inline constexpr size_t MAX_GOAL_CHARS = 600;

inline constexpr std::string_view LEDGER_SYSTEM =
    "You maintain the working-state ledger for a coding agent. The ledger is the agent's only memory of older "
    "turns.\n"
    "\n"
    "Given the current ledger and the transcript of newly completed turn(s), return the updated ledger as JSON only "
    "\u2014 no prose, no code fences.\n"
    "\n"
    "Rules:\n"
    "- Keep every entry that is still relevant; fold in new facts from the transcript.\n"
    "- PRUNE aggressively: drop decisions that were reversed, threads that were resolved, plans that are obsolete. "
    "A stale entry misleads the agent and is worse than a missing one.\n"
    "- Never invent facts. Copy file paths, commands, and error messages exactly.\n"
    "- task.goal and task.constraints change only when the transcript shows the user changed them.\n"
    "- failure_memory records approaches that failed and why, so the agent never retries them.\n"
    "\n"
    "JSON shape (all keys required, arrays may be empty):\n"
    "{\n"
    "  \"task\": {\"goal\": str, \"constraints\": [str]},\n"
    "  \"decisions\": [{\"decision\": str, \"rationale\": str}],\n"
    "  \"open_threads\": [{\"question\": str, \"blocking\": bool}],\n"
    "  \"failure_memory\": [{\"attempt\": str, \"lesson\": str}],\n"
    "  \"file_map\": [{\"path\": str, \"note\": str}]\n"
    "}";

Json empty_ledger();
// A valid ledger within the caps; a non-object gives the empty ledger.
Json enforce_caps(const Json& value);
// The capped ledger in a model reply (code fences and prose around it allowed).
std::optional<Json> parse_ledger(std::string_view text);
// Markdown; its first heading is "## Active Task".
std::string render_ledger(const Json& ledger);
// The stored and sent form: one line, ", " and ": ", non-ASCII kept.
std::string ledger_text(const Json& ledger);
// The transcript of the turns to fold; with a budget (the fold-input budget) the texts
// share it, without one each is cut at LEDGER_ITEM_CAP_CHARS and the whole at
// LEDGER_FOLD_MAX_CHARS.
std::string serialize_turn_events(const std::vector<store::MessageRecord>& messages, std::optional<int64_t> budget);
// The update request of the ledger model.
std::string ledger_update_request(const Json& ledger, const std::string& events);

struct LedgerUpdate {
  int64_t before_tokens = 0;
  int64_t after_tokens = 0;
  int64_t folded_messages = 0;
  int64_t folded_turns = 0;
};
// Merges the turns beyond the newest `context.ledger_keep_turns` into the ledger once
// the tail is over `context.ledger_start_tokens` (`force` skips only that gate).
// nullopt when it does nothing; auxiliary failures and unparsable replies do nothing.
// Throws when the stored ledger is not valid JSON.
std::optional<LedgerUpdate> update_ledger_at_turn_end(store::Store& store, const std::string& session_id,
                                                      const AuxAccess& access, bool force);

}  // namespace tolva::context
