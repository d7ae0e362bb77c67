// Run nodes, the run-graph event flow, persistence at run end, late merges,
// reasoning buffers and many threads emitting into one turn.
#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "hub_fixture.h"
#include "turn/session_events.h"
#include "turn/null_graph.h"
#include "turn/run_nodes.h"

namespace tolva::turn::testing {
namespace {

Json node_with(RunGraphHub& hub, const std::string& id, int64_t sequence, const std::string& kind = "llm") {
  return hub.make_run_node(id, std::nullopt, sequence, id, std::nullopt, kind);
}

std::vector<std::string> ids_of(const Json& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.value("id", ""));
  return ids;
}

class FakeClockScope {
 public:
  FakeClockScope() : clock_(std::make_shared<clock::FakeClock>(1700000000.0)) { clock::set_source(clock_); }
  ~FakeClockScope() { clock::set_source(nullptr); }
  clock::FakeClock& operator*() { return *clock_; }

 private:
  std::shared_ptr<clock::FakeClock> clock_;
};

TEST(RunNodesTest, NodeShapeAndLifecycle) {
  FakeClockScope fake;
  Json llm = make_run_node("m1", "linear-1", 2, "model call", std::nullopt, "llm");
  EXPECT_EQ(json_text::wire(llm),
            R"({"id":"m1","parentId":"linear-1","sequence":2,"title":"model call","subtitle":null,"kind":"llm",)"
            R"("status":"running","startedAt":1700000000.0,"completedAt":null,"durationMs":null,"detail":null,)"
            R"("modelRole":"main"})");
  Json chapter = make_run_node("c1", std::nullopt, 1, "Chapter", "sub", "chapter");
  EXPECT_FALSE(chapter.contains("modelRole"));
  EXPECT_EQ(chapter["parentId"], nullptr);
  EXPECT_EQ(chapter["subtitle"], "sub");

  (*fake).advance(std::chrono::milliseconds(1500));
  complete_run_node(llm);
  EXPECT_EQ(llm["status"], "completed");
  EXPECT_EQ(llm["completedAt"], 1700000001.5);
  EXPECT_EQ(llm["durationMs"], 1500);
  EXPECT_EQ(llm["detail"], nullptr);

  fail_run_node(chapter, "HTTP 500");
  EXPECT_EQ(chapter["status"], "failed");
  EXPECT_EQ(chapter["detail"], "HTTP 500");
  EXPECT_EQ(chapter["durationMs"], 1500);

  Json odd = {{"id", "x"}, {"startedAt", "soon"}, {"durationMs", nullptr}};
  complete_run_node(odd);
  EXPECT_EQ(odd["durationMs"], nullptr);
}

TEST(RunNodesTest, OnlyDrawnKindsCount) {
  for (const char* kind : {"llm", "eval", "plan", "linear", "chapter", "subagent", "orchestrated", "checkpoint"}) {
    EXPECT_TRUE(is_graph_node(Json{{"kind", kind}})) << kind;
  }
  for (const Json& node : {Json{{"kind", "tool"}}, Json{{"kind", "system"}}, Json{{"id", "x"}}, Json{{"kind", 3}}}) {
    EXPECT_FALSE(is_graph_node(node)) << node.dump();
  }
}

TEST_F(HubTest, RunBuffersDrawnNodesAndStoresThemInSequenceOrderAtTheEnd) {
  hub().emit_run_event("run_started", sid(), "t1", "Fix login", "running");
  ASSERT_TRUE(hub().active_run("t1"));
  EXPECT_EQ(hub().active_run("t1")->title, "Fix login");

  Json c = node_with(hub(), "c", 3);
  Json a = node_with(hub(), "a", 1, "linear");
  Json b = {{"id", "b"}, {"kind", "plan"}};  // no sequence: counts as 0
  Json tool = node_with(hub(), "tool-1", 0, "tool");
  Json system = node_with(hub(), "sys-1", 0, "system");
  for (const Json* n : {&c, &a, &tool, &b, &system}) {
    hub().emit_run_event("node_started", sid(), "t1", "Better title", "running", *n);
  }
  EXPECT_EQ(hub().active_run("t1")->title, "Better title");
  hub().complete_run_node(a);
  hub().emit_run_event("node_completed", sid(), "t1", "Better title", "running", a);
  hub().emit_run_event("node_completed", sid(), "t1", "Better title", "running", tool);
  EXPECT_TRUE(store().get_run_graphs(sid()).empty()) << "nothing is written before the run ends";

  hub().emit_run_event("run_completed", sid(), "t1", "Final title", "completed");
  EXPECT_FALSE(hub().run_active("t1"));
  EXPECT_EQ(hub().buffered_turn_count(), 0u);

  EXPECT_EQ(graph_trace(), (std::vector<std::string>{"run_started", "node_started:c", "node_started:a",
                                                     "node_started:b", "node_completed:a", "run_completed"}));
  Json graphs = store().get_run_graphs(sid());
  ASSERT_EQ(graphs.size(), 1u);
  EXPECT_EQ(graphs[0]["title"], "Final title");
  EXPECT_EQ(graphs[0]["status"], "completed");
  EXPECT_EQ(ids_of(graphs[0]["nodes"]), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(graphs[0]["nodes"][1]["status"], "completed");
  EXPECT_EQ(lock_held_frames(), 0u);
}

TEST_F(HubTest, EventCarriesTheRunFieldsAndTheNode) {
  Json n = node_with(hub(), "m1", 4);
  hub().emit_run_event("run_started", sid(), "t1", "T", "running");
  hub().emit_run_event("node_failed", sid(), "t1", "T", "failed", n);
  Json event = updates_of("run_graph")[1]["event"];
  EXPECT_EQ(event["type"], "node_failed");
  EXPECT_EQ(event["sessionId"], sid());
  EXPECT_EQ(event["turnId"], "t1");
  EXPECT_EQ(event["title"], "T");
  EXPECT_EQ(event["status"], "failed");
  EXPECT_EQ(event["node"], n);
  EXPECT_TRUE(event["timestamp"].is_number_float());
}

TEST_F(HubTest, RunWithoutNodesStoresNoGraph) {
  hub().emit_run_event("run_started", sid(), "t1", "T", "running");
  hub().emit_run_event("run_failed", sid(), "t1", "T", "failed");
  EXPECT_TRUE(store().get_run_graphs(sid()).empty());
  EXPECT_EQ(graph_trace(), (std::vector<std::string>{"run_started", "run_failed"}));
}

TEST_F(HubTest, StoreFailureAtRunEndIsIgnored) {
  hub().emit_run_event("run_started", "no-such-session", "t1", "T", "running");
  hub().emit_run_event("node_started", "no-such-session", "t1", "T", "running", node_with(hub(), "m", 1));
  EXPECT_NO_THROW(hub().emit_run_event("run_completed", "no-such-session", "t1", "T", "completed"));
  EXPECT_EQ(graph_trace().back(), "run_completed");
}

TEST_F(HubTest, NodeThatEndsAfterTheRunIsMergedIntoTheStoredGraph) {
  hub().emit_run_event("run_started", sid(), "t1", "first", "running");
  Json title = node_with(hub(), "inline-title", 0);
  hub().emit_run_event("node_started", sid(), "t1", "first", "running", title);
  hub().emit_run_event("node_started", sid(), "t1", "first", "running", node_with(hub(), "linear-1", 1, "linear"));
  hub().emit_run_event("run_completed", sid(), "t1", "first", "interrupted");

  hub().refine_run_title("t1", "Refined");
  hub().complete_run_node(title);
  title["output"] = "Refined";
  hub().emit_run_event("node_completed", sid(), "t1", "Refined", "interrupted", title);

  EXPECT_EQ(hub().buffered_turn_count(), 0u);
  Json graphs = store().get_run_graphs(sid());
  ASSERT_EQ(graphs.size(), 1u);
  EXPECT_EQ(graphs[0]["title"], "Refined");
  EXPECT_EQ(graphs[0]["status"], "interrupted");
  EXPECT_EQ(ids_of(graphs[0]["nodes"]), (std::vector<std::string>{"inline-title", "linear-1"}));
  EXPECT_EQ(graphs[0]["nodes"][0]["status"], "completed");
  EXPECT_EQ(graphs[0]["nodes"][0]["output"], "Refined");
  EXPECT_EQ(graph_trace().back(), "node_completed:inline-title");

  // A new run under the same id starts from an empty buffer again.
  hub().emit_run_event("run_started", sid(), "t1", "again", "running");
  hub().emit_run_event("node_started", sid(), "t1", "again", "running", node_with(hub(), "x", 1));
  EXPECT_EQ(hub().buffered_turn_count(), 1u);
}

TEST_F(HubTest, ReasoningIsKeptPerNodeUntilTheTurnStoresIt) {
  hub().emit_run_event("run_started", sid(), "t1", "T", "running");
  hub().emit_reasoning(sid(), "t1", "m1", "Looking ");
  hub().emit_reasoning(sid(), "t1", "m2", "other");
  hub().emit_reasoning(sid(), "t1", "m1", "closer");
  auto deltas = updates_of("reasoning_delta");
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(json_text::wire(deltas[2]), R"({"type":"reasoning_delta","turnId":"t1","nodeId":"m1","delta":"closer"})");

  hub().persist_reasoning(sid(), "t1");
  EXPECT_EQ(json_text::wire(store().get_turn_reasoning(sid())),
            R"({"t1":{"m1":"Looking closer","m2":"other"}})");
  EXPECT_EQ(hub().reasoning_turn_count(), 0u);

  // An abandoned call that still streams is shown but no longer kept.
  hub().emit_reasoning(sid(), "t1", "m1", " late");
  EXPECT_EQ(hub().reasoning_turn_count(), 0u);
  EXPECT_EQ(updates_of("reasoning_delta").size(), 4u);
  EXPECT_EQ(hub().take_reasoning("t1"), Json::object());
}

TEST_F(HubTest, EmptyReasoningWritesNothing) {
  hub().persist_reasoning(sid(), "t1");
  EXPECT_EQ(store().get_turn_reasoning(sid()), Json::object());
}

TEST_F(HubTest, OptionalAbilitiesSendTheirUpdates) {
  hub().emit_stream_reset(sid());
  hub().emit_actions_updated(sid(), "t1", Json::array({{{"id", "a1"}}}));
  auto all = updates();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["type"], "agent_message_reset");
  EXPECT_EQ(all[1]["event"]["actions"][0]["id"], "a1");
}

TEST_F(HubTest, ServesTheLoopsEmitterInterfaceWithEveryAbility) {
  agent::RunGraphEmitter& graph = hub();
  EXPECT_TRUE(graph.can_reset_stream());
  EXPECT_TRUE(graph.can_emit_actions());
  EXPECT_TRUE(graph.can_notify());
  EXPECT_FALSE(graph.can_rollover_linear_segment());
  Json n = graph.make_run_node("m1", std::nullopt, 1, "call", std::nullopt, "llm");
  graph.emit_run_event("node_started", sid(), "t1", "T", "running", n);
  graph.notify("session/update", artifact_created(sid(), "t1", nullptr, std::nullopt, 2, 2));
  EXPECT_EQ(graph_trace(), (std::vector<std::string>{"node_started:m1"}));
  EXPECT_EQ(updates().back()["type"], "artifact_created");

  NullGraph null_graph;
  Json ghost = null_graph.make_run_node("m1", std::nullopt, 1, "call", std::nullopt, "llm");
  EXPECT_EQ(json_text::wire(ghost), R"({"id":"null","status":"running"})");
  null_graph.emit_run_event("node_started", sid(), "t1", "T", "running", ghost);
  EXPECT_FALSE(null_graph.can_notify());
  EXPECT_EQ(updates().size(), 2u);
}

TEST_F(HubTest, ManyThreadsEmittingIntoOneTurnLoseNothing) {
  constexpr int THREADS = 8;
  constexpr int NODES = 40;
  hub().emit_run_event("run_started", sid(), "t1", "T", "running");
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < NODES; ++i) {
        Json n = hub().make_run_node("n" + std::to_string(t) + "-" + std::to_string(i), std::nullopt, t * NODES + i,
                                     "call", std::nullopt, "llm");
        hub().emit_run_event("node_started", sid(), "t1", "T", "running", n);
        hub().emit_reasoning(sid(), "t1", n["id"].get<std::string>(), "r");
        hub().complete_run_node(n);
        hub().emit_run_event("node_completed", sid(), "t1", "T", "running", n);
      }
    });
  }
  for (auto& th : threads) th.join();
  hub().emit_run_event("run_completed", sid(), "t1", "T", "completed");

  Json nodes = store().get_run_graph_nodes(sid(), "t1");
  ASSERT_EQ(nodes.size(), static_cast<size_t>(THREADS * NODES));
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i]["sequence"], static_cast<int64_t>(i));
    EXPECT_EQ(nodes[i]["status"], "completed");
  }
  EXPECT_EQ(hub().take_reasoning("t1").size(), static_cast<size_t>(THREADS * NODES));
  EXPECT_EQ(updates_of("run_graph").size(), static_cast<size_t>(THREADS * NODES * 2 + 2));
  EXPECT_EQ(lock_held_frames(), 0u);
}

TEST_F(HubTest, NodesRacingTheRunEndAreStoredInTheirLastState) {
  constexpr int THREADS = 3;
  constexpr int NODES = 10;
  hub().emit_run_event("run_started", sid(), "t1", "T", "running");
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([this, t, &ready] {
      ++ready;
      for (int i = 0; i < NODES; ++i) {
        Json n = hub().make_run_node("n" + std::to_string(t) + "-" + std::to_string(i), std::nullopt, t * NODES + i,
                                     "call", std::nullopt, "llm");
        hub().emit_run_event("node_started", sid(), "t1", "T", "running", n);
        hub().complete_run_node(n);
        hub().emit_run_event("node_completed", sid(), "t1", "T", "running", n);
      }
    });
  }
  // Close the run while the threads are still emitting.
  while (ready < THREADS || updates_of("run_graph").size() < 8) std::this_thread::yield();
  hub().emit_run_event("run_completed", sid(), "t1", "T", "completed");
  for (auto& th : threads) th.join();

  Json graphs = store().get_run_graphs(sid());
  ASSERT_EQ(graphs.size(), 1u);
  EXPECT_EQ(graphs[0]["status"], "completed");
  ASSERT_EQ(graphs[0]["nodes"].size(), static_cast<size_t>(THREADS * NODES));
  for (const auto& n : graphs[0]["nodes"]) EXPECT_EQ(n["status"], "completed") << n["id"];
  EXPECT_EQ(hub().buffered_turn_count(), 0u);
}

}  // namespace
}  // namespace tolva::turn::testing
