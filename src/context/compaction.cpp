/*
 * Shrinks a conversation's context on two surfaces: maybe_compact replaces a stored session's
 * oldest messages with a summary in the store, and fold_input_items_if_needed replaces the front
 * of a live item list with one summary message. Both measure the size first, choose a cut that
 * keeps tool calls with their results, serialise what lies before it under a character budget, and
 * send that text with any prior summary to the auxiliary client. Store and item list change only
 * once a non-empty summary is back. stub_stale_reasoning trims old reasoning without a model call,
 * and context_status only reads.
 */
#include "context/compaction.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "agent/input_items.h"
#include "context/context_settings.h"
#include "context/estimate.h"
#include "context/fold_caps.h"
#include "agent/workboard.h"
#include "platform/log.h"
#include "platform/text.h"
#include "providers/ambient.h"
#include "providers/auxiliary.h"
#include "store/store.h"
#include "tools/tool_result.h"

namespace tolva::context {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::logger("compaction"); }

std::string yes_no(bool value) { return value ? "yes" : "no"; }

// Which model and which credentials the summariser would use; never a key itself.
std::string credential_detail(const AuxAccess& access) {
  // Feeds the skip reasons of fold_input_items_if_needed, which also calls it inside a catch
  // handler, so a failing credential lookup must turn into text and not throw again. The auxiliary
  // pointer must be non-null; the caller has tested it by then.
  try {
    const auto& aux = *access.auxiliary;
    bool explicit_key = access.api_key && !access.api_key->empty();
    return "model=" + aux.resolve_model("compression") +
           ", resolved_api_key=" + yes_no(aux.resolve_api_key(access.api_key).has_value()) +
           ", explicit_key_arg=" + yes_no(explicit_key) +
           ", ambient_oauth=" + yes_no(providers::get_ambient_oauth().has_value());
  } catch (...) {
    return "auth-detail-unavailable (" + tools::error_kind_name(std::current_exception()) + ")";
  }
}

std::string summary_call(const AuxAccess& access, std::string user) {
  providers::AuxCall call;
  // credential_detail and fold_input_budget_chars resolve the model under this same task name, so
  // the three must change together or the budget is worked out for another model.
  call.task = "compression";
  call.system = std::string(SUMMARY_SYSTEM);
  call.user = std::move(user);
  call.api_key = access.api_key;
  call.max_tokens = SUMMARY_MAX_TOKENS;
  call.interrupt_check = access.interrupt_check;
  return access.auxiliary->call(call);
}

std::string fold_request(const std::optional<std::string>& prior, const std::string& folded) {
  // The prior summary goes in whole; only the new text has been through the fold caps. Each update
  // sends the old summary back to be rewritten, so earlier facts survive only as far as the model
  // keeps them.
  if (prior) {
    return "Update the existing summary by folding in the new messages below. Keep everything still relevant; "
           "drop nothing important.\n\n=== EXISTING SUMMARY ===\n" +
           *prior + "\n\n=== NEW MESSAGES TO FOLD IN ===\n" + folded;
  }
  return "Summarize this conversation so far:\n\n" + folded;
}

// The first index of the kept tail: the newest `keep` messages, and the assistant step
// of any tool results at its start, so a step never loses its results to the fold.
size_t first_kept(const std::vector<store::MessageRecord>& messages, size_t keep) {
  // Needs 1 <= keep <= messages.size(), otherwise the subtraction wraps or the read below leaves
  // the vector. With 10 messages and keep 3 the tail starts at 7; if 7 and 6 are tool results and
  // 5 is the assistant step, it starts at 5 and five messages stay. A walk that reaches 0 leaves
  // nothing to fold.
  size_t first = messages.size() - keep;
  while (first > 0 && messages[first].role == "tool") --first;
  return first;
}

// --- run surface serialisation -------------------------------------------------------

struct RunEvents {
  // The three vectors run in parallel: entry i of each describes the same event, so every branch
  // of run_events must push to all of them or to none.
  std::vector<FoldEvent> events;
  std::vector<std::string> prefixes;
  std::vector<bool> calls;
};

// Needs cut <= items.size(). Reasoning and items without text leave no event, so there may be
// fewer events than items, or none at all.
RunEvents run_events(const std::vector<Json>& items, size_t cut) {
  RunEvents out;
  for (size_t i = 0; i < cut; ++i) {
    const Json& item = items[i];
    std::string type = agent::item_type(item);
    if (type == "reasoning") continue;
    if (type == "function_call") {
      std::string name = json_text::get_string(item, "name");
      if (name.empty()) name = "tool";
      const Json* args = json_text::find(item, "arguments");
      // Arguments may arrive as a string or as structured JSON, which is written out as text;
      // missing or null ones become empty. The call is still recorded then, because its name alone
      // says something, while other items with blank text are skipped.
      std::string text = !args || args->is_null() ? "" : args->is_string() ? args->get<std::string>()
                                                                          : json_text::text(*args);
      out.events.push_back({"tool", text});
      out.prefixes.push_back("assistant called " + name);
      out.calls.push_back(true);
      continue;
    }
    std::string text = item_text(item);
    if (text::strip(text).empty()) continue;
    if (type == "function_call_output") {
      out.events.push_back({looks_like_error(text) ? "error" : "tool", text});
      out.prefixes.push_back("tool result");
    } else {
      std::string role = json_text::get_string(item, "role");
      out.events.push_back({role == "user" ? "user" : "other", text});
      out.prefixes.push_back(role.empty() ? "?" : role);
    }
    out.calls.push_back(false);
  }
  return out;
}

// "['function_call', 'user']": the sorted distinct types or roles of the items.
std::string kinds_text(const std::vector<Json>& items, size_t cut) {
  std::set<std::string> kinds;
  for (size_t i = 0; i < cut; ++i) {
    std::string type = agent::item_type(items[i]);
    kinds.insert(type.empty() ? json_text::get_string(items[i], "role") : type);
  }
  std::vector<std::string> quoted;
  for (const auto& k : kinds) quoted.push_back(text::py_repr(k));
  return "[" + text::join(quoted, ", ") + "]";
}

std::optional<std::string> prior_run_summary(const std::vector<Json>& items) {
  // Recognises the message that a former fold put at the front, by its role and preamble. The
  // strip takes off the blank line written between preamble and summary. The is_string test must
  // come before get_ref, which throws on another type.
  if (items.empty() || json_text::get_string(items.front(), "role") != "user") return std::nullopt;
  const Json* content = json_text::find(items.front(), "content");
  if (!content || !content->is_string()) return std::nullopt;
  const std::string& text = content->get_ref<const std::string&>();
  if (!text::starts_with(text, agent::SUMMARY_PREAMBLE)) return std::nullopt;
  return text::strip(std::string_view(text).substr(agent::SUMMARY_PREAMBLE.size()));
}

// Works on a copy of the fold, so the token counts filled in earlier travel with the refusal while
// folded stays false.
RunFold refused(RunFold fold, std::string kind, std::string reason) {
  fold.skip_kind = std::move(kind);
  fold.skip_reason = std::move(reason);
  return fold;
}

}  // namespace

std::string serialize_messages(const std::vector<store::MessageRecord>& messages, std::optional<int64_t> budget) {
  std::vector<FoldEvent> events;
  std::vector<std::string> prefixes;
  for (const auto& m : messages) {
    std::string text = text::strip(message_text(m));
    // Skips before either push, which keeps prefixes and events aligned.
    if (text.empty()) continue;
    prefixes.push_back(m.tool_name ? m.role + " [" + *m.tool_name + "]" : m.role);
    events.push_back({message_kind(m), std::move(text)});
  }
  return text::join(fold_lines(allocate_fold_caps(events, budget), prefixes, {}), "\n");
}

std::string build_fold_prompt(const std::optional<std::string>& prior_summary,
                              const std::vector<store::MessageRecord>& messages, std::optional<int64_t> budget) {
  return fold_request(prior_summary, serialize_messages(messages, budget));
}

std::optional<SessionCompaction> maybe_compact(store::Store& store, const std::string& session_id,
                                               const AuxAccess& access) {
  try {
    if (!access.auxiliary || !access.auxiliary->available(access.api_key)) return std::nullopt;
    // A session with a context ledger is left alone, before its replay is even loaded.
    if (store.get_context_ledger(session_id)) return std::nullopt;
    store::ReplayView view = store.replay_messages(session_id);
    const int64_t threshold = threshold_tokens(&store);
    const int64_t before = replay_token_estimate(view.summary, view.messages);
    if (before < threshold) return std::nullopt;
    const size_t keep = static_cast<size_t>(protect_last_n(&store));
    // At least two messages must lie before the tail: with keep 6, seven messages stop here and
    // eight go on. The test also keeps the subtraction in first_kept from wrapping.
    if (view.messages.size() <= keep + 1) return std::nullopt;
    const size_t first = first_kept(view.messages, keep);
    if (first == 0) return std::nullopt;

    // first is above 0 here, so fold has at least one message and fold.back() below is valid.
    std::vector<store::MessageRecord> fold(view.messages.begin(), view.messages.begin() + first);
    std::vector<store::MessageRecord> kept(view.messages.begin() + first, view.messages.end());
    std::string prompt = build_fold_prompt(view.summary, fold, fold_input_budget_chars(access.auxiliary, &store));
    std::string summary = text::strip(summary_call(access, std::move(prompt)));
    if (summary.empty()) return std::nullopt;
    // The last folded message's id is stored as the cut-off together with the summary. It has to
    // be the message just before the kept tail, or messages would be lost or counted twice.
    store.set_context_summary(session_id, summary, fold.back().id);
    return SessionCompaction{before, replay_token_estimate(summary, kept), static_cast<int64_t>(fold.size()),
                             threshold};
  } catch (...) {
    logger()->info("session compaction skipped: {}", tools::error_kind_name(std::current_exception()));
  }
  return std::nullopt;
}

std::optional<ReasoningStubs> stub_stale_reasoning(std::vector<Json>& items, int64_t keep, size_t* anchor) {
  std::vector<size_t> reasoning;
  for (size_t i = 0; i < items.size(); ++i) {
    if (agent::item_type(items[i]) == "reasoning") reasoning.push_back(i);
  }
  if (static_cast<int64_t>(reasoning.size()) <= keep) return std::nullopt;
  ReasoningStubs status;
  status.before_tokens = estimate_input_items_tokens(items);
  // With reasoning at 1, 4, 7 and 9 and keep 2, stale is 2 and boundary is 7: items 1 and 4 are
  // stubbed or dropped, and calls at 0 to 6 lose their id. When nothing is kept, boundary is the
  // end of the list.
  const size_t stale = reasoning.size() - static_cast<size_t>(std::max<int64_t>(0, keep));
  const size_t boundary = stale < reasoning.size() ? reasoning[stale] : items.size();

  for (size_t i = 0; i < boundary; ++i) {
    if (agent::item_type(items[i]) == "function_call" && items[i].contains("id")) {
      // Only id goes; call_id stays, since it ties the call to its output.
      items[i].erase("id");
      ++status.stripped_call_ids;
    }
  }
  std::vector<Json> out;
  // Counted apart from *anchor, because the comparison in the loop needs the index into the old
  // list.
  size_t moved_anchor = anchor ? *anchor : 0;
  size_t r = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // The stale indices ascend, so one cursor is enough. Testing r < stale first stops the lookup
    // once they are used up.
    if (r < stale && i == reasoning[r]) {
      ++r;
      std::vector<std::string> parts;
      for (const Json& part : json_text::get_array(items[i], "summary")) {
        std::string t = json_text::get_string(part, "text");
        if (!text::strip(t).empty()) parts.push_back(t);
      }
      std::string summary = text::join(parts, "\n");
      if (!text::strip(summary).empty()) {
        // A stub takes the place of its item one for one, so the anchor does not move.
        out.push_back(agent::role_message(
            "assistant", std::string(REASONING_STUB_PREFIX) + "\n" + cap_fold_text(summary, FOLD_ITEM_CAP_CHARS)));
        ++status.stubbed;
      } else {
        ++status.dropped;
        // Each item removed before the anchor pulls it back by one: anchor 5 with drops at 1 and 4
        // becomes 3. If the anchored item itself goes, the index then names the item after it, or
        // the end of the list.
        if (anchor && i < *anchor) --moved_anchor;
      }
      continue;
    }
    out.push_back(std::move(items[i]));
  }
  items = std::move(out);
  if (anchor) *anchor = std::min(moved_anchor, items.size());
  status.after_tokens = estimate_input_items_tokens(items);
  return status;
}

size_t safe_fold_cut(const std::vector<Json>& items, size_t desired) {
  std::unordered_map<std::string, std::pair<size_t, size_t>> pairs;  // id -> (call, output)
  std::unordered_map<std::string, int> seen;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string type = agent::item_type(items[i]);
    if (type != "function_call" && type != "function_call_output") continue;
    std::string id = json_text::get_string(items[i], "call_id");
    // Calls and outputs without a call_id are paired by their id; with neither they cannot be
    // paired and do not hold the cut.
    if (id.empty()) id = json_text::get_string(items[i], "id");
    if (id.empty()) continue;
    // items.size() marks a side not yet found, as no real index can equal it.
    auto& pair = pairs.try_emplace(id, items.size(), items.size()).first->second;
    (type == "function_call" ? pair.first : pair.second) = i;
    ++seen[id];
  }
  size_t cut = std::min(desired, items.size());
  bool moved = true;
  while (moved && cut > 0) {
    moved = false;
    for (const auto& [id, pair] : pairs) {
      // A call without an output, or an output without a call, cannot be split.
      if (pair.first == items.size() || pair.second == items.size()) continue;
      size_t lo = std::min(pair.first, pair.second);
      size_t hi = std::max(pair.first, pair.second);
      // The cut is the first kept index, so a pair is split when one end lies below it and the
      // other at or above it. From cut 6, the pair (4, 7) pulls it to 4, which then splits (2, 5)
      // and pulls it to 2. Pairs already passed may be split by such a move, hence the repeat
      // until a pass changes nothing. The cut only falls, so the loop ends.
      if (lo < cut && hi >= cut) {
        cut = lo;
        moved = true;
      }
    }
  }
  return cut;
}

std::optional<RunFold> fold_input_items_if_needed(std::vector<Json>& items, const store::Store* store,
                                                  const AuxAccess& access, const RunFoldOptions& options) {
  RunFold fold;
  fold.before_tokens = estimate_input_items_tokens(items);
  fold.threshold_tokens = options.threshold_tokens;
  // Below the threshold the result is nullopt; from here on, each early return is a refusal that
  // carries its reason.
  if (fold.before_tokens < options.threshold_tokens) return std::nullopt;
  if (!access.auxiliary) return refused(fold, "no-auxiliary", "no auxiliary client wired into this runner");
  bool available = false;
  try {
    available = access.auxiliary->available(access.api_key);
  } catch (...) {
    available = false;
  }
  if (!available) return refused(fold, "aux-unavailable", "auxiliary unavailable: " + credential_detail(access));

  std::optional<std::string> prior = prior_run_summary(items);
  // A prior summary is taken off the front, so it is sent as the text to update and does not count
  // as a foldable item.
  const size_t offset = prior ? 1 : 0;
  std::vector<Json> body(items.begin() + static_cast<std::ptrdiff_t>(offset), items.end());
  const size_t keep = static_cast<size_t>(std::max<int64_t>(0, options.keep));
  // With keep 6, seven items are refused and eight give a desired cut of 2. The refusal also keeps
  // the subtraction below from wrapping.
  if (body.size() <= keep + 1) {
    return refused(fold, "nothing-to-fold",
                   "nothing to fold: " + std::to_string(body.size()) + " foldable items <= protect_last_n(" +
                       std::to_string(keep) + ")+1 yet " + std::to_string(fold.before_tokens) +
                       " tokens over threshold " + std::to_string(options.threshold_tokens) +
                       " \u2014 tail items are individually huge");
  }
  const size_t desired = body.size() - keep;
  const size_t cut = safe_fold_cut(body, desired);
  if (cut == 0) {
    return refused(fold, "no-safe-cut",
                   "no safe cut point: desired cut " + std::to_string(desired) + " of " +
                       std::to_string(body.size()) +
                       " items was pulled to 0 avoiding a function_call/function_call_output straddle");
  }
  RunEvents events = run_events(body, cut);
  std::string folded = text::join(
      fold_lines(allocate_fold_caps(events.events, fold_input_budget_chars(access.auxiliary, store)), events.prefixes,
                 events.calls),
      "\n");
  if (text::strip(folded).empty()) {
    return refused(fold, "empty-serialization",
                   "fold prefix (" + std::to_string(cut) + " items, kinds=" + kinds_text(body, cut) +
                       ") serialized to empty text");
  }
  std::string request = fold_request(prior, folded);
  if (options.workboard_rel_path) {
    request = agent::workboard_fold_summary_line(*options.workboard_rel_path) + "\n\n" + request;
  }
  std::string summary;
  try {
    summary = text::strip(summary_call(access, std::move(request)));
  } catch (const std::exception& e) {
    std::string kind = tools::error_kind_name(std::current_exception());
    // The error kind is part of skip_kind, so a caller that reports each kind once still reports a
    // different error later.
    return refused(fold, "summarizer-error:" + kind,
                   "summarizer call failed: " + kind + ": " + text::cp_cut(e.what(), 300) + " (" +
                       credential_detail(access) + ")");
  }
  if (summary.empty()) {
    return refused(fold, "summarizer-empty", "summarizer returned empty text (" + credential_detail(access) + ")");
  }

  std::vector<Json> out;
  // prior_run_summary looks for exactly this role and preamble at the next fold. If the two drift
  // apart, the old summary is folded as an ordinary message.
  out.push_back(agent::role_message("user", std::string(agent::SUMMARY_PREAMBLE) + "\n\n" + summary));
  // body is a copy, and moving out of it waits until the summary is there; every refusal above
  // therefore leaves items whole.
  for (size_t i = cut; i < body.size(); ++i) out.push_back(std::move(body[i]));
  items = std::move(out);
  fold.folded = true;
  fold.after_tokens = estimate_input_items_tokens(items);
  fold.summarized_items = static_cast<int64_t>(cut);
  // With a prior summary, 20 further items and a cut at 12, summarized_items is 12, replaced is
  // 13, and the new list has 9 items.
  fold.replaced = offset + cut;
  return fold;
}

Json context_status(const store::Store& store, const std::string& session_id) {
  store::ReplayView view = store.replay_messages(session_id);
  store::ContextSummary stored = store.get_context_summary(session_id);
  const int64_t tokens = replay_token_estimate(view.summary, view.messages);
  const int64_t threshold = threshold_tokens(&store);
  double percent = 0.0;
  if (threshold != 0) {
    // Rounded as decimal text rounds (half to even on the exact value).
    char buffer[64];
    // 30500 tokens of 40000 are 76.25 percent and give 76.2. The value passes 100 when the replay
    // is over the threshold.
    std::snprintf(buffer, sizeof(buffer), "%.1f", 100.0 * static_cast<double>(tokens) / static_cast<double>(threshold));
    percent = std::strtod(buffer, nullptr);
  }
  Json out = Json::object();
  out["replayTokens"] = tokens;
  out["thresholdTokens"] = threshold;
  out["usagePercent"] = percent;
  out["hasSummary"] = view.summary.has_value();
  out["compactedThroughId"] = stored.compacted_through_id ? Json(*stored.compacted_through_id) : Json(nullptr);
  out["replayMessageCount"] = view.messages.size();
  return out;
}

}  // namespace tolva::context
