// The tool cycle of one model step: the step's assistant record and output items, one
// run-graph node per call, the parallel-or-sequential decision, dispatch through the
// registry with the run's web-failure and read-futility trackers, result offload and
// the step's result budget, the Actions rows, and exactly one output per call before
// the next model call (calls a stop kept from running get the interrupted stub).
// Threading: run_step runs on the run's thread; it starts and joins its own pool, whose
// workers touch only their own result slot, the trackers and thread-safe services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run_reporter.h"
#include "agent/run_trackers.h"
#include "platform/json_text.h"
#include "providers/provider.h"
#include "store/records.h"
#include "tools/result_offload.h"
#include "tools/tool_context.h"
#include "tools/tool_registry.h"

namespace tolva::agent {

inline constexpr size_t MAX_PARALLEL_TOOLS = 8;
inline constexpr size_t MAX_DELEGATE_CONCURRENCY = 6;
inline constexpr size_t RUN_NODE_ARG_CHARS = 1500;
inline constexpr size_t RUN_NODE_RESULT_CHARS = 3000;

// The output of a call that a stop kept from running.
inline constexpr std::string_view INTERRUPTED_TOOL_RESULT =
    R"({"success": false, "interrupted": true, "error": "Interrupted before execution."})";

// A batch holding one of these runs sequentially (unless it is delegates only).
bool is_never_parallel_tool(std::string_view tool_name);  // clarify, delegate_task
// The only tool that counts as an intervention for the direct-work limits.
bool is_linear_intervention_tool(std::string_view tool_name);  // delegate_task

// 0 when the batch runs sequentially, else the size of its worker pool: a batch of
// two or more delegate_task calls only gets min(n, 6); a batch whose calls are all
// read-only or parallel-safe and never-parallel-free gets min(n, 8).
size_t parallel_worker_count(const std::vector<std::string>& tool_names, const tools::ToolRegistry& registry);

// What the cycle needs from its run; fixed for the run. The run's address, workspace
// and store (for the Actions rows; may be null) are read from the context.
struct ToolCycleSetup {
  std::shared_ptr<tools::ToolRegistry> registry;
  tools::ToolContext context;  // the run's context; each call gets a copy with its ToolCallRef
  std::shared_ptr<RunReporter> reporter;
  std::shared_ptr<WebFailureTracker> web_failures;
  std::shared_ptr<ReadFutilityTracker> read_futility;
};

// What one step leaves for the run.
struct ToolStepResult {
  bool intervention = false;  // a delegate_task call was made
  std::string next_input_preview;
};

class ToolCycle {
 public:
  explicit ToolCycle(ToolCycleSetup setup);

  // Runs the calls of `response` (which has at least one). Appends the step's records
  // to `pending` and its items (the response's output items, then one output per
  // call) to `items`; sets the model node's toolCalls and re-sends it completed.
  ToolStepResult run_step(int64_t iteration, const providers::ProviderResponse& response, Json& model_node,
                          std::vector<Json>& items, std::vector<store::NewMessage>& pending);

 private:
  struct CallOutcome {
    bool executed = false;
    std::string text;
    bool offloaded = false;
  };
  struct Step;  // one step's calls, nodes and outcomes

  void record_request(const providers::ProviderResponse& response, std::vector<Json>& items,
                      std::vector<store::NewMessage>& pending, bool intervention) const;
  Step open_step(int64_t iteration, const providers::ProviderResponse& response, const Json& model_node) const;
  void run_calls(Step& step) const;
  CallOutcome execute(const providers::ProviderToolCall& call, const Json& tool_node,
                      tools::ToolCallRef place) const;
  std::vector<tools::TurnResultRecord> collect_outputs(Step& step) const;
  void record_actions(const Step& step) const;
  void close_step(Step& step) const;
  bool interrupted() const { return setup_.context.interrupted(); }

  ToolCycleSetup setup_;
};

}  // namespace tolva::agent
