/*
 * Folds the older turns of a session into a compact JSON ledger with the help of the auxiliary
 * model. The update collects the messages after the last cut-off, splits them by turn, turns the
 * older ones into a transcript and sends it with the current ledger. The reply passes through the
 * same caps as a stored ledger, so both have one fixed shape. JSON, rendered Markdown and new
 * cut-off are then stored by a single call, the only write here; each earlier exit leaves the
 * session as it was.
 */
#include "context/ledger.h"

#include <algorithm>
#include <stdexcept>

#include "agent/replay.h"
#include "context/context_settings.h"
#include "context/estimate.h"
#include "context/fold_caps.h"
#include "platform/log.h"
#include "platform/named_error.h"
#include "platform/text.h"
#include "providers/auxiliary.h"
#include "store/store.h"
#include "tools/tool_result.h"

namespace tolva::context {

namespace {

// Text of any value (absent and null give ""), trimmed, at most `cap` characters.
std::string cap_str(const Json* value, size_t cap = MAX_FIELD_CHARS) {
  std::string s;
  if (value && !value->is_null()) s = value->is_string() ? value->get<std::string>() : text::py_str(*value);
  s = text::strip(s);
  // One character is given up for the ellipsis, so a cut text is exactly `cap` long.
  if (text::cp_len(s) > cap) s = text::cp_cut(s, cap - 1) + "\u2026";
  return s;
}

// Describes one ledger list, so that a single routine can cap all of them.
struct ListShape {
  const char* key;
  size_t limit;
  const char* first;   // the entry's required text field
  const char* second;  // its other field
  bool second_is_flag;
};

// Drives both the empty ledger and the caps. The renderer names its keys itself, so a new list
// must be added there too.
constexpr ListShape LISTS[] = {
    {"decisions", MAX_DECISIONS, "decision", "rationale", false},
    {"open_threads", MAX_THREADS, "question", "blocking", true},
    {"failure_memory", MAX_FAILURES, "attempt", "lesson", false},
    {"file_map", MAX_FILES, "path", "note", false},
};

// Rebuilds each entry from its two known fields, so extra fields from the model are not carried
// along.
Json capped_list(const Json& source, const ListShape& shape) {
  Json out = Json::array();
  if (!source.is_array()) return out;
  for (const Json& entry : source) {
    // Only accepted entries count towards the limit; skipped ones take no place, and the earliest
    // valid entries win.
    if (out.size() >= shape.limit) break;
    if (!entry.is_object()) continue;
    Json capped = Json::object();
    capped[shape.first] = cap_str(json_text::find(entry, shape.first));
    if (capped[shape.first].get_ref<const std::string&>().empty()) continue;
    const Json* second = json_text::find(entry, shape.second);
    // A flag is stored as a real boolean by the truth of whatever value was given; an absent one
    // becomes false.
    capped[shape.second] = shape.second_is_flag ? Json(second && text::truthy(*second)) : Json(cap_str(second));
    out.push_back(std::move(capped));
  }
  return out;
}

// "- {first}" with " — {second}" when the second text is not empty.
void render_pairs(std::vector<std::string>& lines, const Json& list, const char* heading, const char* first,
                  const char* second) {
  if (list.empty()) return;
  lines.push_back("");
  lines.push_back(heading);
  for (const Json& e : list) {
    std::string line = "- " + json_text::get_string(e, first);
    std::string extra = json_text::get_string(e, second);
    if (!extra.empty()) line += " \u2014 " + extra;
    lines.push_back(line);
  }
}

std::string message_prefix(const store::MessageRecord& m) {
  return m.tool_name ? m.role + " [" + *m.tool_name + "]" : m.role;
}

// "name(arguments)" per call, the arguments capped at 200, joined by "; ".
std::string calls_text(const store::MessageRecord& m) {
  std::vector<std::string> parts;
  // Entries that are not objects are skipped, so a message without usable calls gives an empty
  // string and callers write no call line.
  for (const Json& call : agent::persisted_tool_calls(m.tool_calls)) {
    if (!call.is_object()) continue;
    parts.push_back(json_text::get_string(call, "name") + "(" + cap_str(json_text::find(call, "arguments"), 200) + ")");
  }
  return text::join(parts, "; ");
}

// Consecutive messages of one turn id form a group; so does a run without turn id.
std::vector<std::vector<store::MessageRecord>> group_turns(const std::vector<store::MessageRecord>& messages) {
  std::vector<std::vector<store::MessageRecord>> groups;
  for (const auto& m : messages) {
    // Only the last message is compared, so a turn id that comes back after another turn opens a
    // new group.
    if (groups.empty() || groups.back().back().turn_id != m.turn_id) groups.emplace_back();
    groups.back().push_back(m);
  }
  return groups;
}

// A missing ledger starts empty, but broken JSON throws instead of being replaced, since starting
// afresh would overwrite the stored memory. Valid JSON of another type becomes an empty ledger
// through the caps.
Json current_ledger(const std::optional<std::string>& stored) {
  if (!stored) return empty_ledger();
  std::string error;
  auto parsed = json_text::parse(*stored, &error);
  if (!parsed) throw NamedError("JSONDecodeError", "stored ledger is not valid JSON: " + error);
  return enforce_caps(*parsed);
}

}  // namespace

// All keys are present from the start, which lets the capping code write into the task and the
// renderer find each section.
Json empty_ledger() {
  Json ledger = Json::object();
  ledger["task"] = Json{{"goal", ""}, {"constraints", Json::array()}};
  for (const auto& shape : LISTS) ledger[shape.key] = Json::array();
  return ledger;
}

// Starts from the empty ledger and copies in only what is recognised, so the result has the full
// shape whatever the input lacks.
Json enforce_caps(const Json& value) {
  Json ledger = empty_ledger();
  if (!value.is_object()) return ledger;
  const Json* task = json_text::find(value, "task");
  if (task && task->is_object()) {
    ledger["task"]["goal"] = cap_str(json_text::find(*task, "goal"), MAX_GOAL_CHARS);
    const Json* constraints = json_text::find(*task, "constraints");
    if (constraints && constraints->is_array()) {
      // The limit counts positions in the source, so an empty constraint among the first eight
      // uses up a place.
      for (size_t i = 0; i < constraints->size() && i < MAX_CONSTRAINTS; ++i) {
        std::string c = cap_str(&(*constraints)[i]);
        if (!c.empty()) ledger["task"]["constraints"].push_back(std::move(c));
      }
    }
  }
  for (const auto& shape : LISTS) {
    if (const Json* list = json_text::find(value, shape.key)) ledger[shape.key] = capped_list(*list, shape);
  }
  return ledger;
}

// Gives nullopt for anything without a parsable JSON object, which the caller must treat as no
// update.
std::optional<Json> parse_ledger(std::string_view reply) {
  if (reply.empty()) return std::nullopt;
  std::string s = text::strip(reply);
  if (text::starts_with(s, "```")) {
    size_t newline = s.find('\n');
    // Drops the whole opening fence line, including a language tag such as "json". A fence without
    // a line feed leaves nothing to parse.
    s = newline == std::string::npos ? "" : s.substr(newline + 1);
    if (text::ends_with(s, "```")) s.resize(s.size() - 3);
  }
  // Cutting from the first opening brace to the last closing one removes prose on both sides:
  // "Here it is: {...} Done." leaves only the object.
  size_t open = s.find('{');
  size_t close = s.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  auto parsed = json_text::parse(std::string_view(s).substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return enforce_caps(*parsed);
}

// The task section is always written, with a placeholder for an empty goal, while an empty list
// loses its heading as well.
std::string render_ledger(const Json& ledger) {
  std::vector<std::string> lines{"## Active Task"};
  Json task = json_text::get_object(ledger, "task");
  std::string goal = json_text::get_string(task, "goal");
  lines.push_back(goal.empty() ? "(not established yet)" : goal);
  Json constraints = json_text::get_array(task, "constraints");
  if (!constraints.empty()) {
    lines.push_back("Constraints:");
    for (const Json& c : constraints) lines.push_back("- " + (c.is_string() ? c.get<std::string>() : text::py_str(c)));
  }
  render_pairs(lines, json_text::get_array(ledger, "decisions"), "## Decisions", "decision", "rationale");
  Json threads = json_text::get_array(ledger, "open_threads");
  if (!threads.empty()) {
    lines.push_back("");
    lines.push_back("## Open Threads");
    // Threads have a loop of their own because their second field is a flag shown before the text,
    // not a text shown after it.
    for (const Json& t : threads) {
      lines.push_back(std::string("- ") + (json_text::get_bool(t, "blocking") ? "[blocking] " : "") +
                      json_text::get_string(t, "question"));
    }
  }
  render_pairs(lines, json_text::get_array(ledger, "failure_memory"), "## Known Failures (do not repeat)",
               "attempt", "lesson");
  render_pairs(lines, json_text::get_array(ledger, "file_map"), "## File Map", "path", "note");
  return text::join(lines, "\n");
}

std::string ledger_text(const Json& ledger) { return json_text::text(ledger); }

std::string serialize_turn_events(const std::vector<store::MessageRecord>& messages, std::optional<int64_t> budget) {
  std::vector<std::string> lines;
  if (budget) {
    std::vector<FoldEvent> events;
    // Only the content competes for the budget, though the kind is judged from content and tool
    // calls together. A message without content still gets an event, which keeps the indexes of
    // messages and texts equal.
    for (const auto& m : messages) events.push_back({message_kind(m), text::strip(m.content)});
    FoldCaps caps = allocate_fold_caps(events, budget);
    if (caps.note) lines.push_back(*caps.note);
    for (size_t i = 0; i < messages.size(); ++i) {
      const std::string prefix = message_prefix(messages[i]);
      std::string calls = calls_text(messages[i]);
      // Call lines are written even for a dropped event, so the transcript still shows which tool
      // was called; their length is not part of the budget.
      if (!calls.empty()) lines.push_back(prefix + " called: " + calls);
      if (caps.texts[i] && !caps.texts[i]->empty()) lines.push_back(prefix + ": " + *caps.texts[i]);
    }
    return text::join(lines, "\n");
  }
  for (const auto& m : messages) {
    const std::string prefix = message_prefix(m);
    std::string calls = calls_text(m);
    if (!calls.empty()) lines.push_back(prefix + " called: " + calls);
    std::string body = text::strip(m.content);
    if (body.empty()) continue;
    size_t length = text::cp_len(body);
    // Here only the head is kept: a body of 2000 characters becomes its first 1500 and a note of
    // 500 truncated.
    if (length > static_cast<size_t>(LEDGER_ITEM_CAP_CHARS)) {
      body = text::cp_cut(body, LEDGER_ITEM_CAP_CHARS) + " \u2026[truncated " +
             std::to_string(length - LEDGER_ITEM_CAP_CHARS) + " chars]";
    }
    lines.push_back(prefix + ": " + body);
  }
  std::string joined = text::join(lines, "\n");
  // The second limit is for many small messages that pass the first one: the first and last 60000
  // characters stay, and the marker replaces the middle.
  if (text::cp_len(joined) > static_cast<size_t>(LEDGER_FOLD_MAX_CHARS)) {
    joined = text::cp_cut(joined, LEDGER_FOLD_MAX_CHARS / 2) + "\n\u2026[middle elided]\u2026\n" +
             text::cp_tail(joined, LEDGER_FOLD_MAX_CHARS / 2);
  }
  return joined;
}

std::string ledger_update_request(const Json& ledger, const std::string& events) {
  return "CURRENT LEDGER:\n" + ledger_text(ledger) + "\n\nNEWLY COMPLETED TURN(S):\n" + events +
         "\n\nReturn the updated ledger JSON.";
}

std::optional<LedgerUpdate> update_ledger_at_turn_end(store::Store& store, const std::string& session_id,
                                                      const AuxAccess& access, bool force) {
  // Checked first, so that without a usable auxiliary model the store is not read at all.
  if (!access.auxiliary || !access.auxiliary->available(access.api_key)) return std::nullopt;
  std::optional<std::string> stored = store.get_context_ledger(session_id);
  store::ContextSummary summary = store.get_context_summary(session_id);
  std::vector<store::MessageRecord> tail;
  for (auto& m : store.get_session(session_id).messages) {
    // Messages up to the cut-off are already covered by the summary; without a cut-off the whole
    // session counts.
    if (!summary.compacted_through_id || m.id > *summary.compacted_through_id) tail.push_back(std::move(m));
  }
  // Summary plus tail is what a replay would cost now, and the same measure is used for the result
  // at the end.
  const int64_t before = replay_token_estimate(summary.summary, tail);
  if (!force && before < ledger_start_tokens(&store)) return std::nullopt;

  auto groups = group_turns(tail);
  const size_t keep = static_cast<size_t>(ledger_keep_turns(&store));
  // Applies to forced updates too: with no turn older than the kept ones there is nothing to fold.
  if (groups.size() <= keep) return std::nullopt;
  // With 5 groups and 2 to keep, the oldest 3 are folded.
  const size_t folded_turns = groups.size() - keep;
  std::vector<store::MessageRecord> folded, kept;
  for (size_t g = 0; g < groups.size(); ++g) {
    auto& target = g < folded_turns ? folded : kept;
    target.insert(target.end(), groups[g].begin(), groups[g].end());
  }

  // Read before the model call and outside the try block, so a broken stored ledger reaches the
  // caller as an exception and no call is spent.
  Json ledger = current_ledger(stored);
  std::string events = serialize_turn_events(folded, fold_input_budget_chars(access.auxiliary, &store));
  // Folded messages with neither text nor calls give an empty transcript, and the model is not
  // asked.
  if (text::strip(events).empty()) return std::nullopt;

  providers::AuxCall call;
  call.task = "compression";
  call.system = std::string(LEDGER_SYSTEM);
  call.user = ledger_update_request(ledger, events);
  call.api_key = access.api_key;
  call.max_tokens = LEDGER_MAX_TOKENS;
  call.interrupt_check = access.interrupt_check;
  Json updated;
  try {
    // Any exception ends the update before the write, so the cut-off stays and the same turns are
    // picked up again by a later call.
    updated = access.auxiliary->call<Json>(call, [](const std::string& reply) { return parse_ledger(reply); });
  } catch (...) {
    log::logger("ledger")->info("ledger update skipped: {}", tools::error_kind_name(std::current_exception()));
    return std::nullopt;
  }

  // The highest folded id becomes the cut-off, and the next update reads only messages above it.
  // Taking it from a kept message would lose that message from the tail without its being in the
  // ledger.
  int64_t cutoff = 0;
  for (const auto& m : folded) cutoff = std::max(cutoff, m.id);
  std::string rendered = render_ledger(updated);
  // Ledger, summary and cut-off must change together: a new cut-off with the old summary would
  // lose the folded turns, and the reverse would count them twice.
  store.set_context_ledger(session_id, ledger_text(updated), rendered, cutoff);
  return LedgerUpdate{before, replay_token_estimate(rendered, kept), static_cast<int64_t>(folded.size()),
                      static_cast<int64_t>(folded_turns)};
}

}  // namespace tolva::context
