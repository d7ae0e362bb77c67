#include "turn/leaf_runner.h"

#include "agent/child_graph.h"

namespace tolva::turn {

LeafResult run_direct_leaf(const DirectLeaf& leaf, const agent::AgentRunRequest& request) {
  Json linear = leaf.hub->make_run_node(LINEAR_NODE_ID, std::nullopt, leaf.next_sequence(), "Linear 1",
                                        std::string("direct work"), "linear");
  const tools::RunAddress& address = request.address;
  leaf.hub->emit_run_event("node_started", address.session_id, address.turn_id, request.run_title, "running",
                           linear);

  agent::ChildGraphOptions options;
  options.parent_session_id = address.session_id;
  options.parent_turn_id = address.turn_id;
  options.parent_run_title = request.run_title;
  options.linear_node = linear;
  options.sequence_allocator = leaf.next_sequence;
  auto graph = std::make_shared<agent::ChildGraphEmitter>(leaf.hub, std::move(options));

  agent::AgentRunnerConfig config = leaf.runner;
  config.graph = graph;
  agent::AgentRunResult result;
  try {
    agent::AgentRunner runner(std::move(config));
    result = runner.run(request);
  } catch (const std::exception& e) {
    graph->fail_active_linear_segment(e.what());
    throw;
  }
  graph->complete_active_linear_segment();
  return LeafResult{result.final_text, result.interrupted, result.output_failure_kind};
}

}  // namespace tolva::turn
