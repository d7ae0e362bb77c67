#include "turn/inline_title.h"

#include <pthread.h>

#include <thread>

#include "platform/log.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "providers/call_telemetry.h"
#include "providers/vendors.h"
#include "store/store.h"
#include "store/titles.h"
#include "turn/session_events.h"

namespace tolva::turn {

const char* const INLINE_TITLE_SYSTEM =
    "You write a terse header for an agent task, shown as a small canvas title. Read the user's request and name "
    "what it asks for. Output ONLY the title: fewer than 10 words, no quotes, no trailing punctuation, no preamble "
    "or label.";

namespace {

constexpr size_t INLINE_TITLE_WORDS = 9;
// ", ', the curly double and single quotes, and the backquote.
constexpr std::string_view TITLE_QUOTES = "\"'\u201c\u201d\u2018\u2019`";

std::shared_ptr<spdlog::logger> logger() { return log::logger("inline_title"); }

void finish_node(RunGraphHub& hub, const InlineTitleJob& job, const Json& node, bool ok) {
  hub.emit_run_event(ok ? "node_completed" : "node_failed", job.session_id, job.turn_id, job.holder->title(),
                     job.holder->status(), node);
}

// A failed title leaves the run title as it was and gives the session the heuristic one.
void fail_title(RunGraphHub& hub, const InlineTitleJob& job, Json& node, const std::string& detail) {
  logger()->warn("Inline title failed turn_id={}: {}", job.turn_id, detail);
  try {
    apply_heuristic_session_title(hub, job.session_id, session_title_source(job.visible_message, job.attachments));
  } catch (...) {
  }
  fail_run_node(node, detail);
  finish_node(hub, job, node, false);
}

}  // namespace

std::string clean_inline_title(std::string_view raw) {
  std::string title = text::join(text::split(raw), " ");
  title = regex::cached(R"(^(?:title|header|name)\s*[:\-]\s*)", regex::IGNORECASE).replace(title, "", 1);
  title = text::strip(text::strip_chars(title, TITLE_QUOTES));
  std::vector<std::string> words = text::split(title);
  if (words.size() > INLINE_TITLE_WORDS) words.resize(INLINE_TITLE_WORDS);
  title = text::join(words, " ");
  return text::strip(text::rstrip_chars(title, ".,;:!?"));
}

TitleCall title_call_for_provider(providers::ProviderPtr provider, std::string model, std::string model_role) {
  TitleCall call;
  call.model = model;
  call.model_role = std::move(model_role);
  call.complete = [provider = std::move(provider), model = std::move(model)](
                      const std::string& instructions, const std::string& user_text, int64_t max_tokens) {
    providers::ResponseRequest request;
    request.input_items.push_back(Json{{"role", "user"}, {"content", user_text}});
    request.model = model;
    request.instructions = instructions;
    request.max_output_tokens = max_tokens;
    request.disable_reasoning = providers::titles_without_reasoning(provider->provider());
    return providers::create_response_recorded(*provider, std::move(request), INLINE_TITLE_PURPOSE).content;
  };
  return call;
}

void notify_session_title(RunGraphHub& hub, const store::SessionRecord& record) {
  if (!record.title || record.title->empty()) return;
  hub.send_update(session_title_update(record.id, *record.title));
}

void apply_heuristic_session_title(RunGraphHub& hub, std::string_view session_id, std::string_view source) {
  if (!hub.store()) return;
  auto record = hub.store()->set_session_title_if_empty(session_id, store::make_session_title(source));
  notify_session_title(hub, record);
}

void run_inline_title(RunGraphHub& hub, const InlineTitleJob& job) {
  try {
    if (!job.holder) return;
    Json node = make_run_node(INLINE_TITLE_NODE_ID, std::nullopt, 0, "title", job.model, "llm");
    node["input"] = text::cp_cut(job.visible_message, INLINE_TITLE_NODE_INPUT_CHARS);
    try {
      TitleCall call = job.make_call();
      node["subtitle"] = call.model;
      node["modelRole"] = call.model_role;
      hub.emit_run_event("node_started", job.session_id, job.turn_id, job.holder->title(), job.holder->status(),
                         node);
      std::string reply = call.complete(INLINE_TITLE_SYSTEM,
                                        text::cp_cut(job.visible_message, INLINE_TITLE_PROMPT_CHARS),
                                        INLINE_TITLE_MAX_TOKENS);
      std::string title = clean_inline_title(reply);
      if (!title.empty()) {
        job.holder->set_title(title);
        hub.refine_run_title(job.turn_id, title);
        node["output"] = title;
      }
      if (hub.store()) {
        std::string session_title =
            title.empty() ? store::make_session_title(session_title_source(job.visible_message, job.attachments))
                          : title;
        notify_session_title(hub, hub.store()->set_session_title_if_empty(job.session_id, session_title));
      }
      complete_run_node(node);
      finish_node(hub, job, node, true);
    } catch (const std::exception& e) {
      fail_title(hub, job, node, e.what());
    } catch (...) {
      fail_title(hub, job, node, "unknown error");
    }
  } catch (const std::exception& e) {
    logger()->warn("Inline title worker failed turn_id={}: {}", job.turn_id, e.what());
  } catch (...) {
    logger()->warn("Inline title worker failed turn_id={}", job.turn_id);
  }
  try {
    if (job.on_title_known) job.on_title_known();
  } catch (...) {
    logger()->warn("Title-known signal failed turn_id={}", job.turn_id);
  }
}

bool start_inline_title_node(std::shared_ptr<RunGraphHub> hub, InlineTitleJob job) {
  if (!hub || !job.make_call || !job.holder) return false;
  try {
    std::thread([hub = std::move(hub), job = std::move(job)]() {
      // Linux keeps 15 bytes of a thread name.
      std::string name = text::cp_cut("inline-title-" + text::cp_cut(job.turn_id, 8), 15);
      pthread_setname_np(pthread_self(), name.c_str());
      run_inline_title(*hub, job);
    }).detach();
  } catch (const std::exception& e) {
    logger()->warn("Could not start the inline title worker: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace tolva::turn
