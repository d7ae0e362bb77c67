// AgentRunner: one agent run. It replays the session, adds the user's message, then
// alternates model calls (retries, fallbacks, interruptible; model_call.h) and tool
// batches (tool_cycle.h) until the model answers without calling a tool, the user
// stops it, or a budget or limit ends it. Every step reports to the run graph. The
// run's messages are stored in one batch at its end, so a run that fails with an
// error stores none of its own.
// Work owned by other modules reaches the run through RunHooks (run_hooks.h).
// Threading: a runner serves one run() at a time, on the caller's thread; the run's
// provider worker and tool pool are described in their headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/call_budget.h"
#include "agent/graph_emitter.h"
#include "agent/model_call.h"
#include "agent/run_hooks.h"
#include "platform/json_text.h"
#include "providers/error_classification.h"
#include "providers/provider.h"
#include "store/records.h"
#include "tools/run_context.h"
#include "tools/tool_context.h"
#include "tools/tool_registry.h"

namespace tolva::store {
class Store;
}

namespace tolva::agent {

inline constexpr int64_t MAX_AGENT_ITERATIONS = 240;

inline constexpr std::string_view EMPTY_REPLY_TEXT = "The model returned an empty response. Please try again.";
inline constexpr std::string_view STOPPED_TEXT = "Stopped by user before the turn completed.";
inline constexpr std::string_view BUDGET_STOP_TEXT = "Stopped: this request reached its total work budget.";

// Output failure kinds of a run stopped by a limit.
inline constexpr std::string_view LINEAR_LIMIT_KIND = "linear_limit";
inline constexpr std::string_view CALL_BUDGET_KIND = "call_budget";

struct AgentRunResult {
  std::string final_text;
  std::vector<store::MessageRecord> persisted_messages;  // as the store returned them
  bool interrupted = false;
  std::optional<std::string> output_failure_kind;  // LINEAR_LIMIT_KIND, CALL_BUDGET_KIND
};

// What a runner is built with.
struct AgentRunnerConfig {
  std::shared_ptr<store::Store> store;  // required
  providers::ProviderPtr provider;      // required
  std::shared_ptr<RunGraphEmitter> graph;  // required
  tools::PermissionRequester permission_requester;
  tools::MainRequester main_requester;
  std::shared_ptr<tools::ToolRegistry> registry;  // null: the full workspace registry
  std::shared_ptr<providers::AuxiliaryClient> auxiliary;
  std::shared_ptr<tools::PermissionPolicy> permission_policy;
  std::string telemetry_purpose = "main_turn";
  // One record per model-call attempt; default: the process-wide call telemetry.
  TelemetrySink telemetry = providers::record_call;
  RunHooks hooks;
  // Waits between retries and the backoff jitter; defaults are the process clock and
  // a per-thread generator (tests inject their own).
  providers::SleepFunction sleep;
  providers::JitterSource jitter;
};

// The model-call limits of one run; absent means no limit of that kind.
struct RunLimits {
  std::optional<int64_t> max_iterations;  // absent: the agent.max_iterations setting
  std::optional<int64_t> linear_consecutive_llm;
  std::optional<int64_t> linear_total_llm;
  std::optional<int64_t> linear_segment_llm;  // a new segment node after this many calls
};

// The arguments of one run.
struct AgentRunRequest {
  tools::RunAddress address;  // the turn id is required; display ids default to the run's own
  std::string run_title;
  std::string message;                 // what the model receives for this turn
  std::string persisted_user_content;  // the user message as stored
  std::string provider_name = "openai";
  std::string model;
  tools::RunModes modes;
  // As the caller has them; the run's tools get the image key defaulting to the OpenAI
  // key and the main key of providers::main_key_for_tools.
  tools::ToolKeys keys;
  RunLimits limits;
  std::optional<std::string> workspace_path;  // absent: the session's output folder
  Json attachments = Json::array();
  std::string execution_auth_mode = "passive";
  providers::TextSink emit_delta;  // visible reply text as it streams
  int64_t delegation_depth = 0;
  std::function<bool()> interrupt_check;
  std::shared_ptr<CallBudget> call_budget;
  std::shared_ptr<tools::WriteScope> scope;
  bool user_already_persisted = false;
  std::optional<std::string> workboard_rel_path;  // a board the caller already seeded
};

class AgentRunner {
 public:
  // Throws std::invalid_argument when the store, provider or graph is missing.
  explicit AgentRunner(AgentRunnerConfig config);

  // Runs to a final answer, a stop or a limit. Throws the provider's error when a
  // model call fails after retries and fallbacks, and std::runtime_error "Agent
  // iteration budget exhausted after {n} model calls" at the iteration cap.
  AgentRunResult run(const AgentRunRequest& request);

  const AgentRunnerConfig& config() const { return config_; }

 private:
  int64_t tool_definition_tokens();

  AgentRunnerConfig config_;
  std::optional<int64_t> tool_tokens_;
};

}  // namespace tolva::agent
