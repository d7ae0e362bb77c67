// The inline title node: a short model call on its own daemon thread that names a run
// and, when it has none yet, its session. It draws the `inline-title` node, refines
// the turn's run title, gives the session a title (the model's, else the heuristic
// one) and announces it with `session_title`. A result that arrives after the run
// ended is merged into the stored graph by the hub.
// Threading: start_inline_title_node returns at once; the worker owns everything it
// touches through shared pointers and catches every failure. The text helpers are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"
#include "providers/provider.h"
#include "store/records.h"
#include "turn/run_graph_hub.h"
#include "turn/run_title.h"

namespace tolva::turn {

inline constexpr int64_t INLINE_TITLE_MAX_TOKENS = 256;
inline constexpr size_t INLINE_TITLE_NODE_INPUT_CHARS = 600;
inline constexpr size_t INLINE_TITLE_PROMPT_CHARS = 4000;
inline constexpr const char* INLINE_TITLE_NODE_ID = "inline-title";
inline constexpr const char* INLINE_TITLE_PURPOSE = "inline_title";
extern const char* const INLINE_TITLE_SYSTEM;

// Collapses white space; drops a leading "title:", "header -", "name:" label (any
// case); strips quotes and backquotes from both ends; keeps the first nine words;
// strips trailing . , ; : ! ? — "" when nothing is left.
std::string clean_inline_title(std::string_view text);

// One prepared title call. The turn pipeline resolves the transport, the auxiliary
// model for the task "inline_title" and its role.
struct TitleCall {
  std::string model;       // shown as the node's subtitle
  std::string model_role;  // the node's modelRole
  // One call without tools or streaming; returns the reply; throws on failure.
  std::function<std::string(const std::string& instructions, const std::string& user_text, int64_t max_tokens)>
      complete;
};
// Prepares the call (building providers may throw: the node then fails).
using TitleCallFactory = std::function<TitleCall()>;

// A TitleCall over one provider: one create_response with a single user message and
// no retry, recorded in call telemetry under "inline_title" (a provider that retries
// on its own transport gets the label and records itself); reasoning is switched off
// for DeepSeek.
TitleCall title_call_for_provider(providers::ProviderPtr provider, std::string model, std::string model_role);

struct InlineTitleJob {
  std::string session_id;
  std::string turn_id;
  std::string visible_message;
  Json attachments = Json::array();  // the turn's attachment references
  std::string model;                 // the turn's model: the node's first subtitle
  std::shared_ptr<TitleHolder> holder;
  TitleCallFactory make_call;
  // Runs last, whatever happened: the session's title is now known.
  std::function<void()> on_title_known;
};

// Starts the worker thread "inline-title-{first 8 of the turn id}". Returns false and
// starts nothing when the job has no call factory or no holder: the caller then
// gives the session its heuristic title at the end of the turn.
bool start_inline_title_node(std::shared_ptr<RunGraphHub> hub, InlineTitleJob job);
// The worker's body on the calling thread. Never throws.
void run_inline_title(RunGraphHub& hub, const InlineTitleJob& job);

// Sends `session_title` with the record's title; nothing when it has none.
void notify_session_title(RunGraphHub& hub, const store::SessionRecord& record);
// Gives the session the heuristic title of `source` unless it has a title, and
// announces the session's title. Throws what the store throws.
void apply_heuristic_session_title(RunGraphHub& hub, std::string_view session_id, std::string_view source);

}  // namespace tolva::turn
