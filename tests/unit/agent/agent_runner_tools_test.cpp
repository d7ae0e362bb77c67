// The tool cycle: the parallel decision, outputs for every call, failing tools,
// offload, the per-run trackers, Actions rows, and what one run stores.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "agent_runner_fixture.h"
#include "agent/run_trackers.h"
#include "agent/tool_cycle.h"
#include "platform/fs.h"

namespace tolva::agent::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ToolCycleTest : public AgentRunnerTest {};

TEST_F(ToolCycleTest, ParallelDecisionTable) {
  add_echo_tool("read_file");
  add_echo_tool("clarify");
  add_echo_tool("delegate_task");
  add_echo_tool("write_file", /*mutating=*/true);
  add_echo_tool("image_generate", /*mutating=*/true, /*parallel_safe=*/true);
  struct Case {
    std::vector<std::string> names;
    size_t workers;
  };
  std::vector<std::string> ten_reads(10, "read_file");
  std::vector<Case> cases = {
      {{"read_file"}, 0},
      {{"read_file", "read_file", "read_file"}, 3},
      {{"read_file", "read_file", "read_file", "clarify"}, 0},
      {ten_reads, 8},
      {std::vector<std::string>(4, "delegate_task"), 4},
      {std::vector<std::string>(8, "delegate_task"), 6},
      {{"delegate_task", "read_file"}, 0},
      {{"read_file", "write_file"}, 0},
      {{"read_file", "image_generate"}, 2},
      {{"read_file", "no_such_tool"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parallel_worker_count(c.names, *registry), c.workers) << ::testing::PrintToString(c.names);
  }
}

TEST_F(ToolCycleTest, ThreeReadsRunTogetherAndClarifyMakesTheBatchSequential) {
  add_echo_tool("read_file", false, false, /*overlap=*/3);
  add_echo_tool("clarify", false, false, /*overlap=*/3);
  provider->then_tools({{"a", "read_file"}, {"b", "read_file"}, {"c", "read_file"}}).then_text("one");
  AgentRunner(config()).run(request());
  EXPECT_EQ(concurrency->peak, 3);

  concurrency = std::make_shared<Concurrency>();
  registry = std::make_shared<tools::ToolRegistry>();
  add_echo_tool("read_file", false, false, 3);
  add_echo_tool("clarify", false, false, 3);
  provider->then_tools({{"d", "read_file"}, {"e", "read_file"}, {"f", "clarify"}}).then_text("two");
  AgentRunRequest second = request();
  second.address.turn_id = "turn2";
  AgentRunner(config()).run(second);
  EXPECT_EQ(concurrency->peak, 1);
  EXPECT_EQ(concurrency->arrived, 3);
}

TEST_F(ToolCycleTest, EveryCallGetsItsOutputAndTheRunStoresOnceAtTheEnd) {
  // Written by both read calls, which run in parallel.
  std::atomic<size_t> stored_during_run{99};
  tools::ToolRegistration reg;
  reg.name = "read_file";
  reg.description = "reads";
  reg.handler = [this, &stored_during_run](const Json& args, const tools::ToolContext& context) {
    stored_during_run = store->get_session(session_id).messages.size();
    return Json{{"path", args.value("path", "")}, {"anchor", context.call.id.value_or("")}};
  };
  registry->register_tool(std::move(reg));
  provider->then_tools({{"call_0", "read_file", R"({"path": "a"})"}, {"call_1", "read_file", R"({"path": "b"})"}},
                       "looking")
      .then_text("  the answer  ");
  AgentRunner runner(config());
  AgentRunResult result = runner.run(request());

  EXPECT_EQ(result.final_text, "the answer");
  EXPECT_EQ(stored_during_run.load(), 0u);
  auto messages = store->get_session(session_id).messages;
  ASSERT_EQ(messages.size(), 5u);
  for (const auto& m : messages) {
    EXPECT_EQ(m.turn_id, "turn1");
    EXPECT_EQ(m.created_at, messages[0].created_at);  // one batch, one timestamp
  }
  EXPECT_EQ(messages[1].content, "looking");
  EXPECT_EQ(messages[1].finish_reason, "tool_calls");
  ASSERT_EQ(messages[1].tool_calls.size(), 2u);
  EXPECT_EQ(messages[2].tool_name, "read_file");
  Json first = Json::parse(messages[2].content);
  EXPECT_EQ(first["path"], "a");
  EXPECT_EQ(first["anchor"], "model-1:tool:0");
  EXPECT_EQ(first["success"], true);
  EXPECT_EQ(messages[4].finish_reason, "stop");
  EXPECT_EQ(result.persisted_messages.size(), 5u);

  // The second model call saw every call paired with its output.
  auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> kinds;
  for (const Json& item : calls[1].items) kinds.push_back(item.value("type", "role:" + item.value("role", "")));
  EXPECT_THAT(kinds, ElementsAre("role:user", "function_call", "function_call", "function_call_output",
                                 "function_call_output"));
  EXPECT_THAT(calls[0].tool_names, ElementsAre("read_file"));
  EXPECT_EQ(graph->last_node("model-2")["input"],
            "Tool results from the previous step:\n- read_file: " + messages[2].content + "\n- read_file: " +
                messages[3].content);
}

TEST_F(ToolCycleTest, FailingToolFailsItsNodesAndTheModelGoesOn) {
  tools::ToolRegistration reg;
  reg.name = "read_file";
  reg.description = "reads";
  reg.handler = [](const Json&, const tools::ToolContext&) { return Json{{"error", "no such file"}}; };
  registry->register_tool(std::move(reg));
  provider->then_tools({{"c1", "read_file", R"({"path": "missing.txt"})"}}).then_text("sorry");
  AgentRunResult result = AgentRunner(config()).run(request());
  EXPECT_EQ(result.final_text, "sorry");
  EXPECT_EQ(graph->last_node("tool-1-0")["status"], "failed");
  EXPECT_EQ(graph->last_node("tool-1-0")["detail"], "no such file");
  EXPECT_EQ(graph->last_node("tools-1")["detail"], "one or more tools returned an error");
  // The Actions timeline got a failed row for the call.
  auto rows = graph->action_rows();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_FALSE(rows[0].empty());
  EXPECT_EQ(rows[0][0]["status"], "failed");
  EXPECT_EQ(rows[0][0]["toolName"], "read_file");
}

TEST_F(ToolCycleTest, LargeResultsWithReusedCallIdsGoToSeparateFiles) {
  tools::ToolRegistration reg;
  reg.name = "search_web_pages";
  reg.description = "big";
  reg.handler = [](const Json& args, const tools::ToolContext&) {
    return Json{{"content", std::string(120000, args.value("fill", "x")[0])}};
  };
  registry->register_tool(std::move(reg));
  // Local servers number their calls from zero at every step.
  provider->then_tools({{"call_0", "search_web_pages", R"({"fill": "a"})"}})
      .then_tools({{"call_0", "search_web_pages", R"({"fill": "b"})"}})
      .then_text("done");
  AgentRunner(config()).run(request());
  auto messages = store->get_session(session_id).messages;
  std::vector<std::string> paths;
  for (const auto& m : messages) {
    if (m.role != "tool") continue;
    Json block = Json::parse(m.content);
    EXPECT_EQ(block["resultId"], "call_0") << m.content;
    paths.push_back(block.value("resultPath", ""));
  }
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], paths[1]);
  for (const auto& path : paths) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST_F(ToolCycleTest, RepeatedFailingWebSearchIsRefusedWithoutDispatch) {
  int dispatched = 0;
  tools::ToolRegistration reg;
  reg.name = "web_search";
  reg.description = "search";
  reg.handler = [&dispatched](const Json&, const tools::ToolContext&) {
    ++dispatched;
    return Json{{"success", false}, {"error", "upstream\ntimeout"}};
  };
  registry->register_tool(std::move(reg));
  provider->then_tools({{"c1", "web_search", R"({"query": "Tolva  Docs"})"}})
      .then_tools({{"c2", "web_search", R"({"query": "tolva docs"})"}})
      .then_tools({{"c3", "web_search", R"({"query": " TOLVA docs "})"}})
      .then_tools({{"c4", "web_search", R"({"query": "tolva\tdocs"})"}})
      .then_text("giving up");
  AgentRunner(config()).run(request());
  EXPECT_EQ(dispatched, 3);
  auto messages = store->get_session(session_id).messages;
  std::vector<Json> results;
  for (const auto& m : messages) {
    if (m.role == "tool") results.push_back(Json::parse(m.content));
  }
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["error"], "Web request failed (attempt 1/3): upstream timeout");
  EXPECT_EQ(results[2]["attempt"], 3);
  EXPECT_EQ(results[3]["retryLimited"], true);
  EXPECT_EQ(results[3]["error"],
            "Same web request already failed 3 times in this run; retry limit reached. Use a different source or "
            "query.");
}

TEST(ReadFutilityTrackerTest, FourthEmptySearchInARowCarriesTheHint) {
  ReadFutilityTracker tracker;
  const std::string empty = R"({"matches": [], "totalCount": 0})";
  const std::string found = R"({"matches": [{"path": "a"}], "totalCount": 1})";
  std::vector<std::string> sequence = {empty, empty, found, empty, empty, empty, empty};
  std::vector<int64_t> streaks;
  for (const auto& result : sequence) {
    Json out = Json::parse(tracker.observe("search_files", result));
    streaks.push_back(out.value("futileSearchStreak", 0));
  }
  EXPECT_THAT(streaks, ElementsAre(0, 0, 0, 0, 0, 0, 4));
  Json hinted = Json::parse(tracker.observe("search_files", empty));
  EXPECT_EQ(hinted["futileSearchStreak"], 5);
  EXPECT_THAT(hinted["nextStep"].get<std::string>(),
              HasSubstr("5 consecutive searches matched nothing \u2014 the pattern guesses are not landing."));
  // Other tools neither grow nor reset the streak.
  EXPECT_EQ(tracker.observe("read_file", empty), empty);
}

TEST(WebFailureTrackerTest, RequestKeys) {
  auto key = [](std::string_view tool, std::string_view args) {
    return WebFailureTracker::request_key(tool, args).value_or("<none>");
  };
  EXPECT_EQ(key("web_search", R"({"query": "A  b"})"), key("web_search", R"({"query": "a b"})"));
  EXPECT_EQ(key("web_extract", R"({"urls": [" https://x ", "https://y"]})"),
            key("web_extract", R"({"urls": ["https://x", "https://y "]})"));
  EXPECT_EQ(key("web_extract", R"({"url": "https://x"})"), key("web_extract", R"({"urls": ["https://x"]})"));
  EXPECT_NE(key("web_search", "not json"), key("web_search", "other"));
  EXPECT_EQ(key("read_file", "{}"), "<none>");
  // Interruptions and successes are not failures.
  WebFailureTracker tracker;
  const std::string interrupted = R"({"success": false, "interrupted": true})";
  EXPECT_EQ(tracker.record_and_compact("web_search", "{}", interrupted), interrupted);
  const std::string ok = R"({"success": true})";
  EXPECT_EQ(tracker.record_and_compact("web_search", "{}", ok), ok);
}

TEST_F(ToolCycleTest, ThisTurnsStoredUserMessageIsNotReplayedTwice) {
  store->append_message(session_id, {"user", "earlier question", {}, nullptr, {}, {}, {}, std::string("turn0")});
  store->append_message(session_id, {"assistant", "earlier answer", {}, nullptr, {}, {}, "stop", std::string("turn0")});
  store->append_message(session_id, {"user", "hello", {}, nullptr, {}, {}, {}, std::string("turn1")});
  provider->then_text("hi");
  AgentRunRequest run = request("hello");
  run.user_already_persisted = true;
  AgentRunner(config()).run(run);

  auto items = provider->calls()[0].items;
  std::vector<std::string> contents;
  for (const Json& item : items) {
    const Json& content = item["content"];
    contents.push_back(content.is_string() ? content.get<std::string>().substr(0, 16) : "<parts>");
  }
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[0], "earlier question");
  EXPECT_EQ(contents[1], "earlier answer");
  EXPECT_EQ(contents[2].substr(0, 5), "hello");
  // Only the answer is stored by the run.
  EXPECT_EQ(store->get_session(session_id).messages.size(), 4u);
}

TEST_F(ToolCycleTest, QuickNodesAndModelNodeShape) {
  provider->then([](const providers::ResponseRequest& r) {
    r.emit_reasoning_delta("thinking");
    r.emit_delta("Hi");
    providers::ProviderResponse response;
    response.content = "Hi";
    return response;
  });
  AgentRunRequest run = request();
  run.attachments = Json::array({Json{{"name", "a.txt"}, {"path", "/tmp/a.txt"}, {"mimeType", "text/plain"},
                                      {"size", 1}}});
  AgentRunner(config()).run(run);
  EXPECT_THAT(graph->node_ids("node_completed"), ElementsAre("orchestrator", "context", "model-1"));
  EXPECT_EQ(graph->last_node("context")["subtitle"], "1 attachment(s)");
  Json model = graph->last_node("model-1");
  EXPECT_EQ(model["title"], "call gpt-6-astra");
  EXPECT_EQ(model["subtitle"], "gpt-6-astra");
  EXPECT_EQ(model["input"], "hello");
  EXPECT_EQ(model["output"], "Hi");
  EXPECT_THAT(graph->reasoning(), ElementsAre("model-1:thinking"));
  EXPECT_EQ(streamed, "Hi");
  for (const auto& e : graph->events()) {
    EXPECT_EQ(e.title, "Test run");
    EXPECT_EQ(e.session_id, session_id);
  }
}

TEST_F(ToolCycleTest, EmptyReplyGivesTheFixedText) {
  provider->then_text("   ");
  EXPECT_EQ(AgentRunner(config()).run(request()).final_text,
            "The model returned an empty response. Please try again.");
}

// What a tool sees of its run: the address with display ids defaulting to the run's
// own, derived keys, workspace facts, modes, the run's services and read state, and
// its own call's place in the step.
TEST_F(ToolCycleTest, ToolsSeeTheRunsContextAndTheirOwnCall) {
  std::mutex mu;
  std::map<std::string, tools::ToolContext> seen;  // by anchor
  for (const char* name : {"read_file", "delegate_task"}) {
    tools::ToolRegistration reg;
    reg.name = name;
    reg.description = name;
    reg.handler = [&mu, &seen](const Json&, const tools::ToolContext& context) {
      std::lock_guard lock(mu);
      seen[context.call.id.value_or("")] = context;
      return Json{{"ok", true}};
    };
    registry->register_tool(std::move(reg));
  }
  provider->then_tools({{"r", "read_file"}})
      .then_tools({{"d1", "delegate_task"}, {"d2", "delegate_task"}})
      .then_text("done");
  auto budget = std::make_shared<CallBudget>(10);
  AgentRunRequest run = request();
  run.provider_name = "openai";
  run.keys.openai = "sk-openai";
  run.keys.exa = "exa-key";
  run.keys.chatgpt_access_token = "tok";
  run.modes.ask = true;
  run.modes.eval = true;
  run.modes.eval_identical_read_limit = 0;
  run.address.display_group_node_id = "group-7";
  run.workspace_path = (dir.path() / "ws").string();
  run.workboard_rel_path = ".tolva/run/turn1/workboard.md";
  run.call_budget = budget;
  run.delegation_depth = 2;
  AgentRunner(config()).run(run);

  ASSERT_EQ(seen.size(), 3u);
  const tools::ToolContext& read = seen.at("model-1:tool:0");
  EXPECT_EQ(read.address.session_id, session_id);
  EXPECT_EQ(read.address.turn_id, "turn1");
  EXPECT_EQ(read.address.display_session_id, session_id);
  EXPECT_EQ(read.address.display_turn_id, "turn1");
  EXPECT_EQ(read.keys.openai, "sk-openai");
  EXPECT_EQ(read.keys.image, "sk-openai");
  EXPECT_EQ(read.keys.main, "sk-openai");
  EXPECT_EQ(read.keys.exa, "exa-key");
  EXPECT_EQ(read.keys.chatgpt_access_token, "tok");
  EXPECT_TRUE(tools::openai_usable(read));
  EXPECT_EQ(read.workspace.path, run.workspace_path);
  EXPECT_EQ(read.workspace.data_dir, store->data_dir().string());
  EXPECT_EQ(read.workspace.uploads_root, fs::resolve((store->data_dir() / "uploads").string()));
  EXPECT_EQ(read.workspace.execution_auth_mode, "autonomous");
  EXPECT_EQ(read.workspace.workboard_rel_path, run.workboard_rel_path);
  EXPECT_TRUE(read.modes.ask && read.modes.eval && !read.modes.max);
  EXPECT_EQ(read.modes.eval_identical_read_limit, 1);
  EXPECT_EQ(read.run.title, "Test run");
  EXPECT_EQ(read.run.model, "gpt-6-astra");
  EXPECT_EQ(read.run.delegation_depth, 2);
  EXPECT_EQ(read.services.store, store);
  EXPECT_EQ(read.services.graph, graph);
  EXPECT_EQ(read.services.call_budget, budget);
  EXPECT_EQ(read.call.model_node_id, "model-1");
  EXPECT_EQ(read.call.group_node_id, "group-7");
  EXPECT_EQ(read.call.index, 0);
  EXPECT_FALSE(read.call.batch_id.has_value());

  // A batch of delegates shares one batch id; every call shares the run's read state.
  const tools::ToolContext& d1 = seen.at("model-2:tool:0");
  const tools::ToolContext& d2 = seen.at("model-2:tool:1");
  ASSERT_TRUE(d1.call.batch_id.has_value());
  EXPECT_EQ(d1.call.batch_id, d2.call.batch_id);
  EXPECT_EQ(d2.call.batch_size, 2);
  EXPECT_EQ(d2.call.index, 1);
  EXPECT_EQ(d1.read_state, read.read_state);
  EXPECT_EQ(d2.read_state, read.read_state);
}

TEST_F(ToolCycleTest, ChildRunsShowTheirToolsInTheParentsTurn) {
  std::optional<tools::ToolContext> seen;
  tools::ToolRegistration reg;
  reg.name = "read_file";
  reg.description = "reads";
  reg.handler = [&seen](const Json&, const tools::ToolContext& context) {
    seen = context;
    return Json{{"ok", true}};
  };
  registry->register_tool(std::move(reg));
  provider->then_tools({{"r", "read_file"}}).then_text("done");
  AgentRunRequest run = request();
  run.provider_name = "deepseek";
  run.keys.openai = "sk-openai";
  run.keys.image = "sk-image";
  run.address.display_session_id = "parent-session";
  run.address.display_turn_id = "parent-turn";
  AgentRunner(config()).run(run);

  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->address.session_id, session_id);
  EXPECT_EQ(seen->address.display_session(), "parent-session");
  EXPECT_EQ(seen->address.display_turn(), "parent-turn");
  EXPECT_EQ(seen->keys.image, "sk-image");
  EXPECT_FALSE(seen->keys.main.has_value());  // an OpenAI key never serves another vendor
  auto rows = store->list_agent_actions("parent-session", "parent-turn");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source_session_id, session_id);
  EXPECT_EQ(rows[0].source_turn_id, "turn1");
}

}  // namespace
}  // namespace tolva::agent::test
