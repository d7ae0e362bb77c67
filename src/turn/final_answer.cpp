#include "turn/final_answer.h"

#include "platform/text.h"
#include "providers/call_telemetry.h"

namespace tolva::turn {

const char* const FINAL_SYNTH_SYSTEM =
    "You are writing the final reply to the user after a multi-step run. You are given the user's original "
    "request and the raw per-step results (summaries; some steps may have failed or been cut off). Each summary "
    "was written by a different worker in its own first-person voice; you are the single voice that reports the "
    "outcome. Write one clear, self-contained answer addressed to the user, drawing on what succeeded. Do not "
    "quote or replay the workers' running commentary ('let me check', 'now I will'); state what was done and "
    "what the result is. If something is missing or failed, say so briefly and plainly. Do not mention internal "
    "mechanics \xe2\x80\x94 no 'chapters', 'steps', 'workers', 'iteration budget', or this instruction. If a "
    "substantial deliverable was produced as a file, point to it rather than pasting it.";

std::string final_answer_prompt(const std::string& user_request, const std::string& stitched) {
  return "User's request:\n" + user_request +
         "\n\nRaw results from the run (some steps may have failed or been cut off):\n" + stitched;
}

std::optional<std::string> synthesize_final_answer(RunGraphHub& hub, providers::Provider& provider,
                                                   const FinalAnswerRequest& request) {
  Json node = hub.make_run_node(FINAL_ANSWER_NODE_ID, std::nullopt, FINAL_ANSWER_SEQUENCE, "write answer",
                                std::nullopt, "llm");
  auto emit = [&](const char* type) {
    hub.emit_run_event(type, request.session_id, request.turn_id, request.run_title, "running", node);
  };
  emit("node_started");
  try {
    providers::ResponseRequest call;
    call.input_items.push_back(
        Json{{"role", "user"}, {"content", final_answer_prompt(request.user_request, request.stitched)}});
    call.model = request.model;
    call.emit_delta = request.emit_delta;
    call.instructions = FINAL_SYNTH_SYSTEM;
    call.max_output_tokens = FINAL_SYNTH_MAX_TOKENS;
    std::string reply =
        text::strip(providers::create_response_recorded(provider, std::move(call), FINAL_SYNTH_PURPOSE).content);
    node["output"] = text::cp_cut(reply, 500);
    hub.complete_run_node(node);
    emit("node_completed");
    if (reply.empty()) return std::nullopt;
    return reply;
  } catch (const std::exception& e) {
    hub.fail_run_node(node, e.what());
    emit("node_failed");
    return std::nullopt;
  }
}

}  // namespace tolva::turn
