#include "agent/tool_cycle.h"

#include <atomic>
#include <thread>
#include <utility>

#include "agent/clip.h"
#include "agent/input_items.h"
#include "agent/replay.h"
#include "agent/tool_actions.h"
#include "platform/ids.h"
#include "platform/log.h"
#include "store/store.h"
#include "tools/result_offload.h"
#include "tools/tool_result.h"

namespace tolva::agent {

namespace {

constexpr std::string_view DELEGATE_TOOL = "delegate_task";
constexpr std::string_view INTERRUPTED_PREVIEW = "Interrupted before execution.";

// Runs `work(i)` for every index on up to `workers` threads and joins them.
void run_pool(size_t count, size_t workers, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto drain = [&] {
    try {
      for (size_t i = next++; i < count; i = next++) work(i);
    } catch (const std::exception& e) {
      log::logger("agent")->error("tool worker failed: {}", e.what());
    } catch (...) {
      log::logger("agent")->error("tool worker failed");
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t k = 0; k < workers; ++k) {
    try {
      threads.emplace_back(drain);
    } catch (...) {
      break;  // fewer workers; the ones running take the rest
    }
  }
  if (threads.empty()) drain();
  for (auto& thread : threads) thread.join();
}

}  // namespace

bool is_never_parallel_tool(std::string_view tool_name) {
  return tool_name == "clarify" || tool_name == DELEGATE_TOOL;
}

bool is_linear_intervention_tool(std::string_view tool_name) { return tool_name == DELEGATE_TOOL; }

size_t parallel_worker_count(const std::vector<std::string>& tool_names, const tools::ToolRegistry& registry) {
  const size_t n = tool_names.size();
  if (n < 2) return 0;
  bool all_delegates = true;
  for (const auto& name : tool_names) all_delegates = all_delegates && name == DELEGATE_TOOL;
  if (all_delegates) return std::min(n, MAX_DELEGATE_CONCURRENCY);
  for (const auto& name : tool_names) {
    if (is_never_parallel_tool(name)) return 0;
    if (registry.is_mutating(name) && !registry.is_parallel_safe(name)) return 0;
  }
  return std::min(n, MAX_PARALLEL_TOOLS);
}

// One step's calls with their anchors, nodes and outcomes, all indexed by call.
struct ToolCycle::Step {
  int64_t iteration = 0;
  const std::vector<providers::ProviderToolCall>& calls;
  Json tools_node{};
  std::string model_node_id{};
  std::optional<std::string> group_node_id{};
  std::vector<std::string> anchors{};
  std::vector<Json> tool_nodes{};
  std::vector<CallOutcome> outcomes{};
  Json tool_list = Json::array();            // the model node's toolCalls
  std::vector<ExecutedToolCall> executed{};  // for the Actions rows
  bool any_error = false;

  size_t size() const { return calls.size(); }
};

ToolCycle::ToolCycle(ToolCycleSetup setup) : setup_(std::move(setup)) {}

ToolCycle::CallOutcome ToolCycle::execute(const providers::ProviderToolCall& call, const Json& tool_node,
                                          tools::ToolCallRef place) const {
  CallOutcome outcome;
  outcome.executed = true;
  try {
    setup_.reporter->emit(NODE_STARTED, tool_node);
    tools::ToolContext context = setup_.context;
    context.call = std::move(place);
    std::string result;
    if (auto refusal = setup_.web_failures->block_message(call.name, call.arguments)) {
      result = std::move(*refusal);
    } else {
      result = setup_.registry->dispatch(call.name, call.arguments, context);
      result = setup_.web_failures->record_and_compact(call.name, call.arguments, result);
      result = setup_.read_futility->observe(call.name, result);
    }
    size_t threshold = tools::threshold_for(call.name, setup_.registry->result_budget(call.name));
    tools::PersistOutcome kept = tools::maybe_persist(result, call.name, call.id, context.workspace.data_dir,
                                                      context.address.session_id, threshold);
    outcome.text = std::move(kept.text);
    outcome.offloaded = kept.meta.has_value();
  } catch (...) {
    outcome.text = tools::encode_tool_error(tools::describe_error(std::current_exception()));
  }
  return outcome;
}

ToolStepResult ToolCycle::run_step(int64_t iteration, const providers::ProviderResponse& response, Json& model_node,
                                   std::vector<Json>& items, std::vector<store::NewMessage>& pending) {
  ToolStepResult result;
  for (const auto& call : response.tool_calls) {
    result.intervention = result.intervention || is_linear_intervention_tool(call.name);
  }
  record_request(response, items, pending, result.intervention);

  Step step = open_step(iteration, response, model_node);
  if (!interrupted()) run_calls(step);

  std::vector<tools::TurnResultRecord> results = collect_outputs(step);
  const tools::ToolContext& context = setup_.context;
  tools::enforce_turn_budget(results, context.workspace.data_dir, context.address.session_id);
  for (auto& record : results) {
    pending.push_back(record.message);
    items.push_back(record.input_item);
  }
  for (auto& call : step.executed) call.result = results[static_cast<size_t>(call.index)].text();

  model_node["toolCalls"] = step.tool_list;
  setup_.reporter->emit(NODE_COMPLETED, model_node);
  record_actions(step);

  std::string preview = "Tool results from the previous step:";
  for (const Json& entry : step.tool_list) {
    preview += "\n- " + entry["name"].get<std::string>() + ": " + entry["result"].get<std::string>();
  }
  result.next_input_preview = std::move(preview);
  close_step(step);
  return result;
}

// The step's assistant record and output items; a delegate call starts a new segment.
void ToolCycle::record_request(const providers::ProviderResponse& response, std::vector<Json>& items,
                               std::vector<store::NewMessage>& pending, bool intervention) const {
  std::vector<Json> raw_calls;
  raw_calls.reserve(response.tool_calls.size());
  for (const auto& call : response.tool_calls) raw_calls.push_back(call.raw_item);
  pending.push_back(tool_step_record(response.content, raw_calls, setup_.context.address.turn_id));
  items.insert(items.end(), response.output_items.begin(), response.output_items.end());

  RunGraphEmitter& graph = setup_.reporter->graph();
  if (intervention && graph.can_rollover_linear_segment()) graph.rollover_linear_segment();
}

// Starts the step's "tools" node and names every call's anchor and group node.
ToolCycle::Step ToolCycle::open_step(int64_t iteration, const providers::ProviderResponse& response,
                                     const Json& model_node) const {
  RunReporter& reporter = *setup_.reporter;
  const tools::RunAddress& address = setup_.context.address;
  Step step{.iteration = iteration, .calls = response.tool_calls};
  const size_t n = step.size();
  step.tools_node = reporter.make_node("tools-" + std::to_string(iteration), std::nullopt, "tools",
                                       std::to_string(n) + " call(s)", "system");
  reporter.emit(NODE_STARTED, step.tools_node);

  step.model_node_id = json_text::get_string(model_node, "id");
  step.group_node_id = json_text::get_opt_string(model_node, "parentId");
  if (!step.group_node_id) step.group_node_id = address.display_group_node_id;
  step.anchors.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    step.anchors.push_back(action_tool_call_id(step.model_node_id, address.turn_id, iteration, static_cast<int64_t>(i)));
  }
  step.outcomes.resize(n);
  step.tool_nodes.resize(n);
  return step;
}

// Makes the call nodes, then runs the calls in parallel or in order (a stop ends an
// ordered batch before its next call).
void ToolCycle::run_calls(Step& step) const {
  RunGraphEmitter& graph = setup_.reporter->graph();
  const size_t n = step.size();
  const std::string i_text = std::to_string(step.iteration);
  const std::string tools_node_id = json_text::get_string(step.tools_node, "id");
  bool all_delegates = n >= 2;
  for (size_t i = 0; i < n; ++i) {
    const auto& call = step.calls[i];
    all_delegates = all_delegates && call.name == DELEGATE_TOOL;
    step.tool_nodes[i] = graph.make_run_node("tool-" + i_text + "-" + std::to_string(i), tools_node_id,
                                             static_cast<int64_t>(i), call.name,
                                             summarize_tool_arguments(call.arguments), "tool");
  }
  std::optional<std::string> batch_id;
  if (all_delegates) batch_id = ids::hex32();
  auto run_one = [&](size_t i) {
    tools::ToolCallRef place;
    place.model_node_id = step.model_node_id;
    place.group_node_id = step.group_node_id;
    place.id = step.anchors[i];
    place.index = static_cast<int64_t>(i);
    if (batch_id) {
      place.batch_id = batch_id;
      place.batch_size = static_cast<int64_t>(n);
    }
    step.outcomes[i] = execute(step.calls[i], step.tool_nodes[i], std::move(place));
  };

  std::vector<std::string> names;
  for (const auto& call : step.calls) names.push_back(call.name);
  size_t workers = parallel_worker_count(names, *setup_.registry);
  if (workers > 0) {
    run_pool(n, workers, run_one);
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (interrupted()) break;
      run_one(i);
    }
  }
}

// Exactly one output per call, in call order; closes each executed call's node.
std::vector<tools::TurnResultRecord> ToolCycle::collect_outputs(Step& step) const {
  RunReporter& reporter = *setup_.reporter;
  const std::string& turn_id = setup_.context.address.turn_id;
  std::vector<tools::TurnResultRecord> results;
  results.reserve(step.size());
  for (size_t i = 0; i < step.size(); ++i) {
    const auto& call = step.calls[i];
    const CallOutcome& outcome = step.outcomes[i];
    const std::string text = outcome.executed ? outcome.text : std::string(INTERRUPTED_TOOL_RESULT);
    tools::TurnResultRecord record;
    record.tool_name = call.name;
    record.ref_id = call.id;
    record.message = tool_result_record(call.id, call.name, text, turn_id);
    record.input_item = function_call_output_item(call.id, text);
    record.persisted = outcome.executed && outcome.offloaded;
    const std::string shown =
        outcome.executed ? clip_text(outcome.text, RUN_NODE_RESULT_CHARS) : std::string(INTERRUPTED_PREVIEW);
    step.tool_list.push_back(
        {{"name", call.name}, {"arguments", clip_text(call.arguments, RUN_NODE_ARG_CHARS)}, {"result", shown}});
    if (outcome.executed) {
      std::optional<std::string> detail = tool_error_detail(outcome.text);
      Json& node = step.tool_nodes[i];
      if (detail) {
        step.any_error = true;
        reporter.graph().fail_run_node(node, *detail);
        reporter.emit(NODE_FAILED, node);
      } else {
        reporter.graph().complete_run_node(node);
        reporter.emit(NODE_COMPLETED, node);
      }
      step.executed.push_back({static_cast<int64_t>(i), call.name, call.arguments, "", detail});
    }
    results.push_back(std::move(record));
  }
  return results;
}

// The Actions rows of the executed calls and their update event; a failure only
// costs the rows.
void ToolCycle::record_actions(const Step& step) const {
  const tools::ToolContext& context = setup_.context;
  const auto& store = context.services.store;
  if (step.executed.empty() || !store) return;
  RunGraphEmitter& graph = setup_.reporter->graph();
  const tools::RunAddress& address = context.address;
  try {
    ToolActionBatch batch;
    batch.display_session_id = address.display_session();
    batch.display_turn_id = address.display_turn();
    batch.source_session_id = address.session_id;
    batch.source_turn_id = address.turn_id;
    batch.model_node_id = step.model_node_id;
    batch.group_node_id = step.group_node_id;
    batch.anchors = step.anchors;
    batch.calls = step.executed;
    batch.workspace_path = context.workspace.path;
    std::vector<store::AgentAction> rows = record_tool_actions(*store, batch);
    if (!rows.empty() && graph.can_emit_actions()) {
      Json actions = Json::array();
      for (const auto& row : rows) actions.push_back(row.to_json());
      graph.emit_actions_updated(batch.display_session_id, batch.display_turn_id, actions);
    }
  } catch (const std::exception& e) {
    log::logger("agent")->warn("Actions rows of a tool batch were not recorded: {}", e.what());
  } catch (...) {
    log::logger("agent")->warn("Actions rows of a tool batch were not recorded");
  }
}

void ToolCycle::close_step(Step& step) const {
  RunReporter& reporter = *setup_.reporter;
  if (step.any_error) {
    reporter.graph().fail_run_node(step.tools_node, "one or more tools returned an error");
    reporter.emit(NODE_FAILED, step.tools_node);
  } else {
    reporter.graph().complete_run_node(step.tools_node);
    reporter.emit(NODE_COMPLETED, step.tools_node);
  }
}

}  // namespace tolva::agent
