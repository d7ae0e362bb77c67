// ChildGraphEmitter: re-parenting a child run's nodes into the parent graph, prefixes,
// direct-work segments and their roll-over; a child run drawn through it.
#include <gtest/gtest.h>

#include "agent/child_graph.h"
#include "agent_runner_fixture.h"

namespace tolva::agent::test {
namespace {

using ::testing::ElementsAre;

// Builds the options for a child run under a sub-agent node. The prefix "sub1-" turns a local id
// such as "model-1" into "sub1-model-1". A test that needs another layout overwrites fields on the
// returned copy, as the segment test does to get a plain turn.
ChildGraphOptions child_options(const RecordingGraph& parent) {
  ChildGraphOptions o;
  o.parent_session_id = "parent-session";
  o.parent_turn_id = "parent-turn";
  o.parent_run_title = "Parent title";
  o.prefix = "sub1-";
  o.subagent_node = Json{{"id", "subagent-1"}};
  (void)parent;
  return o;
}

TEST(ChildGraphTest, NodesArePrefixedAndPlacedUnderTheAnchor) {
  auto parent = std::make_shared<RecordingGraph>();
  ChildGraphEmitter child(parent, child_options(*parent));
  // With no parent given, the emitter falls back to the sub-agent anchor. The sequence 4 is the
  // caller's and is kept for an "llm" node.
  Json llm = child.make_run_node("model-1", std::nullopt, 4, "call m", std::string("m"), "llm");
  EXPECT_EQ(llm["id"], "sub1-model-1");
  EXPECT_EQ(llm["parentId"], "subagent-1");
  EXPECT_EQ(llm["sequence"], 4);
  // 99 is far from the first counter value, so the check on 1 below can tell a counted sequence
  // from one passed through.
  Json chapter = child.make_run_node("chapter-1", std::nullopt, 99, "c", std::nullopt, "chapter");
  EXPECT_EQ(chapter["parentId"], "subagent-1");
  EXPECT_EQ(chapter["sequence"], 1);  // the chapter-child counter, not the caller's
  // A parent that is given must already carry the prefix, because only the node's own id gets it
  // here. Prefixing the parent again would yield "sub1-sub1-tools-1", which names no node.
  Json tool = child.make_run_node("tool-1-0", std::string("sub1-tools-1"), 0, "read_file", std::nullopt, "tool");
  EXPECT_EQ(tool["parentId"], "sub1-tools-1");

  // The child's own session, turn and title go in, and the parent's must come out. The three
  // make_run_node calls above only built JSON, so this call accounts for the single event counted
  // below.
  child.emit_run_event("node_started", "child-session", "child-turn", "Child title", "running", llm);
  // Reasoning travels on its own channel, so it doesn't add to the event count. The node id is
  // handed over already prefixed and must not be prefixed again.
  child.emit_reasoning("child-session", "child-turn", "sub1-model-1", "r");
  auto events = parent->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].session_id, "parent-session");
  EXPECT_EQ(events[0].turn_id, "parent-turn");
  EXPECT_EQ(events[0].title, "Parent title");
  EXPECT_THAT(parent->reasoning(), ElementsAre("sub1-model-1:r"));
  EXPECT_FALSE(child.can_reset_stream());
}

TEST(ChildGraphTest, ModelCallsAreGroupedIntoDirectWorkSegments) {
  auto parent = std::make_shared<RecordingGraph>();
  ChildGraphOptions o = child_options(*parent);
  o.subagent_node = nullptr;  // a plain turn: top level
  o.prefix = "";
  // The segment that is already open seeds the next one: id "linear-1" with sequence 10 leads to
  // "linear-2" with sequence 11.
  o.linear_node = Json{{"id", "linear-1"}, {"sequence", 10}, {"status", "running"}};
  ChildGraphEmitter child(parent, o);

  Json first = child.make_run_node("model-1", std::nullopt, 0, "call m", std::string("m"), "llm");
  EXPECT_EQ(first["parentId"], "linear-1");
  // By the time the next model node has been built, linear-1 is completed and linear-2 has taken
  // its place as the parent.
  child.rollover_linear_segment();
  Json second = child.make_run_node("model-2", std::nullopt, 1, "call m", std::string("m"), "llm");
  EXPECT_EQ(second["parentId"], "linear-2");
  // No roll-over came in between, so this call joins the second call's segment. Segments change on
  // a roll-over, not with each model call.
  Json third = child.make_run_node("model-3", std::nullopt, 2, "call m", std::string("m"), "llm");
  EXPECT_EQ(third["parentId"], "linear-2");

  Json segment = parent->last_node("linear-2");
  EXPECT_EQ(segment["title"], "Linear 2");
  EXPECT_EQ(segment["subtitle"], "direct work");
  EXPECT_EQ(segment["kind"], "linear");
  EXPECT_EQ(segment["sequence"], 11);
  EXPECT_EQ(segment["parentId"], nullptr);
  EXPECT_EQ(parent->last_node("linear-1")["status"], "completed");

  // Failing the segment also closes it. The order of these two calls matters: the later completion
  // finds no open segment and so can't overwrite "failed" with "completed".
  child.fail_active_linear_segment("boom");
  EXPECT_EQ(parent->last_node("linear-2")["status"], "failed");
  child.complete_active_linear_segment();  // nothing open: nothing happens
  EXPECT_EQ(parent->last_node("linear-2")["status"], "failed");
}

TEST(ChildGraphTest, SequenceAllocatorIsUsedForStructureNodes) {
  auto parent = std::make_shared<RecordingGraph>();
  ChildGraphOptions o = child_options(*parent);
  // Declared before the emitter, so the reference held by the allocator stays valid for as long as
  // the emitter exists.
  int64_t next = 40;
  o.sequence_allocator = [&next] { return next++; };
  ChildGraphEmitter child(parent, o);
  // The caller's 0 is dropped in favour of the allocator, which returns 40 and then steps to 41
  // for the next node.
  EXPECT_EQ(child.make_run_node("a", std::nullopt, 0, "a", std::nullopt, "subagent")["sequence"], 40);
  EXPECT_EQ(child.make_run_node("b", std::nullopt, 0, "b", std::nullopt, "orchestrated")["sequence"], 41);
}

TEST_F(AgentRunnerTest, DelegationRollsTheSegmentOverAndResetsTheDirectWorkCount) {
  add_echo_tool("read_file");
  add_echo_tool("delegate_task");
  graph->rollover = true;
  provider->then_tools({{"c1", "read_file"}})
      .then_tools({{"c2", "delegate_task"}})
      .then_tools({{"c3", "read_file"}})
      .then_text("done");
  AgentRunRequest run = request();
  // The script makes four model calls. The delegation splits them into two before and two after,
  // and neither group reaches three.
  run.limits.linear_consecutive_llm = 3;
  AgentRunResult result = AgentRunner(config()).run(run);
  // Without the reset after the delegation, the fourth call would hit the limit.
  EXPECT_EQ(result.final_text, "done");
  EXPECT_EQ(graph->rollovers(), 1);
}

TEST_F(AgentRunnerTest, ChildRunReportsIntoItsParentGraph) {
  add_echo_tool("read_file");
  // The fixture's recording graph plays the parent. Only this run's config gets the wrapping
  // emitter, so the checks below read what arrived after re-parenting.
  auto parent = graph;
  ChildGraphOptions o;
  o.parent_session_id = "parent-session";
  o.parent_turn_id = "parent-turn";
  o.parent_run_title = "Parent";
  o.subagent_node = Json{{"id", "subagent-1"}};
  o.prefix = "d1-";
  provider->then_tools({{"c1", "read_file"}}).then_text("child done");
  AgentRunnerConfig c = config();
  c.graph = std::make_shared<ChildGraphEmitter>(parent, o);
  AgentRunResult result = AgentRunner(c).run(request());
  EXPECT_EQ(result.final_text, "child done");
  EXPECT_EQ(parent->last_node("d1-model-1")["parentId"], "subagent-1");
  // The tools group and the tool inside it are both prefixed, so the link between them still
  // resolves in the parent graph.
  EXPECT_EQ(parent->last_node("d1-tool-1-0")["parentId"], "d1-tools-1");
  EXPECT_EQ(parent->last_node("d1-model-1")["toolCalls"][0]["name"], "read_file");
  for (const auto& e : parent->events()) EXPECT_EQ(e.turn_id, "parent-turn");
}

}  // namespace
}  // namespace tolva::agent::test

namespace tolva::agent::test {
namespace {

// The seams filled by other modules: their results show as nodes, in order.
TEST_F(AgentRunnerTest, HooksReportThroughTheRunGraph) {
  // The auxiliary client is opaque to the loop; any non-null handle will do here.
  static int aux_token = 0;
  // The aliasing constructor shares ownership of the int but points at aux_token. Destruction
  // therefore frees the int and never runs a client destructor. The pointer is good for null and
  // identity checks only and must not be dereferenced.
  auto aux = std::shared_ptr<providers::AuxiliaryClient>(std::make_shared<int>(0),
                                                         reinterpret_cast<providers::AuxiliaryClient*>(&aux_token));
  AgentRunnerConfig c = config();
  c.auxiliary = aux;
  AuxCallObserver observer;
  // Keeps the observer the run hands out, so that the scripted reply below can act as the
  // auxiliary client. The client is returned unchanged.
  c.hooks.observe_auxiliary = [&observer](const auto& client, AuxCallObserver o) {
    observer = std::move(o);
    return client;
  };
  c.hooks.compact_session = [](const SessionAuxRequest& r) {
    EXPECT_EQ(r.openai_api_key, "sk-tools");
    return CompactionOutcome{9000, 3000, 12};
  };
  c.hooks.update_ledger = [](const LedgerRequest& r) {
    EXPECT_EQ(r.openai_api_key, "sk-tools");
    return LedgerOutcome{500, 200, 2, true};
  };
  c.hooks.apply_flash_catalog = [](const std::string& instructions) { return instructions + "\n[flash]"; };
  // The auxiliary call is started and finished inside the main model call, which is why aux-1
  // completes before model-1 in the order checked below.
  provider->then([&observer](const providers::ResponseRequest&) {
    AuxCallFinish finish = observer("summarize", "aux-model", "compaction", "request text");
    finish(std::nullopt, std::string("summary"));
    providers::ProviderResponse response;
    response.content = "done";
    return response;
  });
  AgentRunRequest run = request();
  run.modes.flash = true;
  run.keys.openai = "sk-tools";
  AgentRunner(c).run(run);

  // Compaction completes before the model call and the ledger after it, so this list pins where in
  // the run each hook acts.
  EXPECT_THAT(graph->node_ids("node_completed"),
              ElementsAre("orchestrator", "context", "compaction", "aux-1", "model-1", "ledger"));
  EXPECT_EQ(graph->last_node("compaction")["subtitle"], "9000->3000 tokens, folded 12 msgs");
  EXPECT_EQ(graph->last_node("ledger")["title"], "update ledger (entropy)");
  EXPECT_EQ(graph->last_node("ledger")["subtitle"], "500->200 tokens, folded 2 turn(s)");
  Json aux_node = graph->last_node("aux-1");
  EXPECT_EQ(aux_node["modelRole"], "compaction");
  EXPECT_EQ(aux_node["subtitle"], "aux-model");
  EXPECT_EQ(aux_node["output"], "summary");
  auto instructions = provider->calls()[0].instructions.value_or("");
  // Checking both ends shows that the hook's text is added to the built instructions and doesn't
  // replace them.
  EXPECT_TRUE(instructions.ends_with("\n[flash]"));
  EXPECT_TRUE(instructions.starts_with("You are Tolva, a local desktop agent."));
}

}  // namespace
}  // namespace tolva::agent::test
