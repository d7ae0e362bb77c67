/*
 * Connects the agent loop to the context module: install_context_hooks fills the hooks with
 * functions that share one store, and make_context_shaper builds a ContextShaper with state of its
 * own for a run. Before a model call the shaper stubs superseded tool outputs and stale reasoning
 * first, then folds the run region, so the steps that need no model may spare the one that does.
 * Its count of superseded outputs carries over between calls; at the limit it lowers the fold
 * threshold and brings on a nudge. The item list is edited in place, and the returned strings are
 * notes on what was done.
 */
#include "context/context_hooks.h"

#include <set>

#include "agent/input_items.h"
#include "agent/workboard.h"
#include "context/compaction.h"
#include "context/context_settings.h"
#include "context/estimate.h"
#include "context/ledger.h"
#include "context/pressure.h"
#include "context/stale_stubs.h"
#include "platform/text.h"
#include "store/store.h"

namespace tolva::context {

namespace {

std::string n(int64_t value) { return std::to_string(value); }

class ContextShaper : public agent::RunContextShaper {
 public:
  ContextShaper(std::shared_ptr<store::Store> store, const agent::ContextShaperSetup& setup)
      : store_(std::move(store)), setup_(setup), access_{setup.auxiliary, setup.openai_api_key, setup.interrupt_check} {}

  std::vector<std::string> before_model_call(std::vector<Json>& items, size_t& run_start) override {
    std::vector<std::string> notes;
    superseded_ += stub_superseded_tool_outputs(items);
    // run_start is passed along because dropped items before it shift the region that fold_region
    // cuts out next.
    if (auto stubs = stub_stale_reasoning(items, reasoning_keep_last(store_.get()), &run_start)) {
      notes.push_back("reasoning stubs: " + n(stubs->stubbed) + " summarized + " + n(stubs->dropped) + " dropped, " +
                      n(stubs->before_tokens) + "->" + n(stubs->after_tokens) + " tokens");
    }
    // Read before the fold, since a successful entropy fold sets superseded_ back to 0 and the
    // nudge still has to name the count.
    const int64_t superseded = superseded_;
    const bool entropy = superseded >= entropy_stale_limit(store_.get());
    fold_region(items, run_start, entropy, notes);
    // Runs after fold_region, so the nudge stays out of the summary. Without a fold it is sent
    // once; an entropy fold clears nudged_, so the nudge follows that fold and can come again
    // after a later one.
    if (entropy && !nudged_) {
      nudged_ = true;
      items.push_back(agent::role_message("user", text::replace_all(ENTROPY_NUDGE_TEMPLATE, "{n}", n(superseded))));
      notes.push_back("entropy nudge injected (" + n(superseded) + " superseded reads)");
    }
    return notes;
  }

  std::vector<std::string> enforce_pressure(std::vector<Json>& items, size_t& run_start, size_t instructions_chars,
                                            int64_t tool_tokens, const std::string& model) override {
    PressureInput input{static_cast<int64_t>(instructions_chars), tool_tokens,
                        resolve_model_window_tokens(model, store_.get()), setup_.workboard_rel_path};
    auto status = enforce_context_pressure(items, input, store_.get(), access_, &run_start);
    std::vector<std::string> lines;
    if (!status) return lines;
    const std::string head = "context pressure: projected " + n(status->projected_tokens) + " of " +
                             n(status->window_tokens) + " window";
    if (status->folded) append_post_fold_note(items);
    if (status->folded || status->truncated) {
      std::vector<std::string> actions;
      if (status->folded) actions.push_back("folded");
      if (status->truncated) actions.push_back("truncated");
      lines.push_back(head + " -> " + n(status->after_tokens) + " (" + text::join(actions, " + ") + ")");
    }
    // insert reports true only the first time, so each kind is noted once. The prefix keeps these
    // entries apart from those of fold_region, which share the set.
    if (status->fold_skip_kind && noted_.insert("pressure:" + *status->fold_skip_kind).second) {
      lines.push_back(head + ", fold skipped: " + status->fold_skip_reason);
    }
    return lines;
  }

  bool looks_like_context_overflow(std::string_view error) override {
    // The qualifier is needed: the bare name would find this member and call itself without end.
    return context::looks_like_context_overflow(error);
  }

  agent::LocalTruncation truncate_for_local(std::vector<Json>& items, size_t& run_start,
                                            const std::string& instructions) override {
    const auto instruction_chars = static_cast<int64_t>(text::cp_len(instructions));
    int64_t sent = instruction_chars;
    for (const Json& item : items) sent += item_chars(item);
    // The target is half of what was sent, instructions included: 4000 characters of instructions
    // and 16000 of items give 10000.
    Truncation cut = truncate_input_items_for_local(items, sent / 2, instruction_chars, true, &run_start);
    return {cut.dropped, cut.stubbed};
  }

 private:
  // Folds the items from the run region's start on; in entropy with a lower threshold.
  void fold_region(std::vector<Json>& items, size_t run_start, bool entropy, std::vector<std::string>& notes) {
    const int64_t run_threshold = run_threshold_tokens(store_.get());
    // In entropy a run threshold of 60000 drops to 30000, while one of 3000 stops at 2000, not
    // 1500.
    RunFoldOptions options{entropy ? std::max<int64_t>(2000, run_threshold / 2) : run_threshold,
                           protect_last_n(store_.get()), setup_.workboard_rel_path};
    // Clamped because an iterator past the end is undefined. The parameter is a copy, so the
    // caller's index stays as it was.
    run_start = std::min(run_start, items.size());
    // Folding a copy of the region keeps the items before the run out of the summary. After a fold
    // the summary sits at run_start, thus at the front of the next region, where
    // fold_input_items_if_needed finds it as the prior summary.
    std::vector<Json> region(items.begin() + static_cast<std::ptrdiff_t>(run_start), items.end());
    auto fold = fold_input_items_if_needed(region, store_.get(), access_, options);
    if (!fold) return;
    if (fold->folded) {
      items.resize(run_start);
      for (auto& item : region) items.push_back(std::move(item));
      if (entropy) {
        // The count starts afresh after an entropy fold; otherwise the lower threshold would stay
        // in force for the rest of the run.
        superseded_ = 0;
        nudged_ = false;
      }
      notes.push_back(std::string("compacted run context") + (entropy ? " (entropy)" : "") + ": " +
                      n(fold->before_tokens) + "->" + n(fold->after_tokens) + " tokens, folded " +
                      n(fold->summarized_items) + " items");
      append_post_fold_note(items);
    } else if (fold->skip_kind && noted_.insert(*fold->skip_kind).second) {
      // Noted once per kind, or a lasting refusal would repeat this line before each model call.
      notes.push_back("compaction skipped: " + n(fold->before_tokens) + " tokens over run cap " +
                      n(fold->threshold_tokens) + " \u2014 " + fold->skip_reason);
    }
  }

  void append_post_fold_note(std::vector<Json>& items) const {
    if (setup_.workboard_rel_path) {
      items.push_back(agent::role_message("user", agent::workboard_post_fold_note(*setup_.workboard_rel_path)));
    }
  }

  std::shared_ptr<store::Store> store_;
  agent::ContextShaperSetup setup_;
  AuxAccess access_;
  // Outputs stubbed since the run began or since the last entropy fold.
  int64_t superseded_ = 0;
  bool nudged_ = false;
  std::set<std::string> noted_;  // skip kinds already noted in this run
};

}  // namespace

std::shared_ptr<agent::RunContextShaper> make_context_shaper(std::shared_ptr<store::Store> store,
                                                             const agent::ContextShaperSetup& setup) {
  return std::make_shared<ContextShaper>(std::move(store), setup);
}

void install_context_hooks(agent::RunHooks& hooks, std::shared_ptr<store::Store> store) {
  // The hooks that need the store capture the shared pointer by value, so it lives as long as they
  // do.
  hooks.compact_session = [store](const agent::SessionAuxRequest& r) -> std::optional<agent::CompactionOutcome> {
    auto done = maybe_compact(*store, r.session_id, {r.auxiliary, r.openai_api_key, r.interrupt_check});
    if (!done) return std::nullopt;
    return agent::CompactionOutcome{done->before_tokens, done->after_tokens, done->summarized_messages};
  };
  hooks.stale_tool_stubs = [](const Json& messages) { return compute_stale_tool_stubs(messages); };
  hooks.estimate_tokens = [](std::string_view text) { return estimate_tokens(text); };
  hooks.make_context_shaper = [store](const agent::ContextShaperSetup& setup) {
    return make_context_shaper(store, setup);
  };
  hooks.update_ledger = [store](const agent::LedgerRequest& r) -> std::optional<agent::LedgerOutcome> {
    // Uses the same limit as the shaper's entropy test. It is read before the update and is also
    // reported in the outcome.
    const bool forced = ledger_entropy_pressure(*store, r.session_id) >= entropy_stale_limit(store.get());
    auto done = update_ledger_at_turn_end(*store, r.session_id, {r.auxiliary, r.openai_api_key, r.interrupt_check},
                                          forced);
    if (!done) return std::nullopt;
    return agent::LedgerOutcome{done->before_tokens, done->after_tokens, done->folded_turns, forced};
  };
}

}  // namespace tolva::context
