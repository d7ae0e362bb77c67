// Stops and limits of a run: a stop during a model call, during backoff and during a
// tool batch; the iteration cap; the shared call budget; the direct-work limits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent_runner_fixture.h"
#include "agent/tool_cycle.h"

namespace tolva::agent::test {
namespace {

using ::testing::ElementsAre;

// Holds the stop flag for these tests and a compact view of what a stopped run leaves in the
// session.
class StopTest : public AgentRunnerTest {
 protected:
  // Gives "role:reason" for each message. A message without a finish reason ends in the bare
  // colon, as in "user:".
  std::vector<std::string> stored_finish_reasons() {
    std::vector<std::string> reasons;
    for (const auto& m : store->get_session(session_id).messages) {
      reasons.push_back(m.role + ":" + m.finish_reason.value_or(""));
    }
    return reasons;
  }
  // Shared because stopper threads, tool handlers and the run's check each keep their own copy of
  // the pointer.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Captures a copy of the pointer and not the fixture, so the check stays valid wherever the run
  // keeps it.
  std::function<bool()> stop_check() {
    auto flag = stop;
    return [flag] { return flag->load(); };
  }
};

TEST_F(StopTest, StopDuringAModelCallAbandonsTheWorkerPromptly) {
  // Shared with the held call, which may still be running on the worker after run() has returned.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  provider->then(testing::hold_until_stopped(finished));
  AgentRunRequest run = request();
  run.interrupt_check = stop_check();
  // Waits at most 2000 x 5 ms = 10 s for the request, so the thread ends even if no call is ever
  // made.
  std::thread stopper([flag = stop, scripted = provider] {
    // The stop comes once the request is in flight.
    for (int i = 0; i < 2000 && scripted->call_count() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    *flag = true;
  });

  // Lives outside the inner scope so that it can be read after the runner is destroyed.
  AgentRunResult result;
  auto started = std::chrono::steady_clock::now();
  {
    AgentRunner runner(config());
    result = runner.run(run);
  }  // the runner and the run's state are gone while the worker may still run
  auto elapsed = std::chrono::steady_clock::now() - started;
  // Joined before the ASSERT lines, which can leave the test early. Destroying a thread that is
  // still joinable would terminate the program.
  stopper.join();

  EXPECT_LT(elapsed, std::chrono::seconds(10));  // far below the held call's 20 s; the poll is 0.1 s
  EXPECT_TRUE(result.interrupted);
  EXPECT_EQ(result.final_text, "Stopped by user before the turn completed.");
  Json node = graph->last_node("model-1");
  EXPECT_EQ(node["status"], "stopped");
  EXPECT_EQ(node["detail"], "stopped by user");
  // A stopped run does store its messages, unlike a run that ends with an error.
  EXPECT_THAT(stored_finish_reasons(), ElementsAre("user:", "assistant:interrupted"));

  // The transfer was told to stop, and what it delivered after the abandon reached
  // nobody.
  for (int i = 0; i < 6000 && !*finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above gives up after 6000 x 10 ms = 60 s. The checks on late output mean nothing
  // until the held call has ended.
  ASSERT_TRUE(*finished);
  // Leaves a moment for anything the worker sends at its very end to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The worker thread may touch the same records, so they are read under their lock.
  std::lock_guard lock(telemetry_mu);
  EXPECT_EQ(streamed, "");
  EXPECT_TRUE(graph->reasoning().empty());
  // The abandoned call is recorded once, as interrupted, and its late end adds no second record.
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_EQ(telemetry[0]["outcome"], "interrupted");
}

TEST_F(StopTest, StopDuringBackoffEndsTheRunWithoutAnotherCall) {
  provider->then_error("OpenAI HTTP 503: busy").then_text("never");
  AgentRunnerConfig c = config();
  // The sleep sets the stop flag and doesn't wait, which places the stop exactly between the
  // failure and the retry.
  c.sleep = [flag = stop](double) { *flag = true; };
  AgentRunRequest run = request();
  run.interrupt_check = stop_check();
  AgentRunner runner(c);
  AgentRunResult result = runner.run(run);
  EXPECT_TRUE(result.interrupted);
  EXPECT_EQ(provider->call_count(), 1u);
}

TEST_F(StopTest, StopDuringASequentialBatchStubsTheRemainingCalls) {
  // write_file is mutating, so the batch runs one call at a time; the first call stops
  // the run.
  int executed = 0;
  tools::ToolRegistration reg;
  reg.name = "write_file";
  reg.description = "writes";
  reg.mutating = true;
  // The handler sets the flag and still returns normally, so the first call keeps its real result
  // and only the later ones are stubbed.
  reg.handler = [&executed, flag = stop](const Json&, const tools::ToolContext&) {
    ++executed;
    *flag = true;
    return Json{{"ok", true}};
  };
  registry->register_tool(std::move(reg));
  provider->then_tools({{"c1", "write_file"}, {"c2", "write_file"}, {"c3", "write_file"}}).then_text("never");
  AgentRunRequest run = request();
  run.interrupt_check = stop_check();
  AgentRunner runner(config());
  AgentRunResult result = runner.run(run);

  EXPECT_EQ(executed, 1);
  EXPECT_EQ(provider->call_count(), 1u);
  EXPECT_TRUE(result.interrupted);
  auto messages = store->get_session(session_id).messages;
  ASSERT_EQ(messages.size(), 6u);  // user, tool step, three results, stop
  // Each requested call keeps a result under its own id and in the original order, so the stored
  // history has no tool call without an answer.
  EXPECT_EQ(messages[2].tool_call_id, "c1");
  EXPECT_EQ(Json::parse(messages[2].content)["ok"], true);
  EXPECT_EQ(messages[3].tool_call_id, "c2");
  EXPECT_EQ(messages[3].content, INTERRUPTED_TOOL_RESULT);
  EXPECT_EQ(messages[4].tool_call_id, "c3");
  EXPECT_EQ(messages[4].content, INTERRUPTED_TOOL_RESULT);
  EXPECT_EQ(messages[5].finish_reason, "interrupted");
  EXPECT_EQ(graph->last_node("interrupted")["subtitle"], "stopped by user");
  Json tool_calls = graph->last_node("model-1")["toolCalls"];
  ASSERT_EQ(tool_calls.size(), 3u);
  // The graph shows its own wording for a stubbed call, separate from the text stored in the
  // session.
  EXPECT_EQ(tool_calls[2]["result"], "Interrupted before execution.");
}

TEST_F(StopTest, StopBeforeABatchRunsNoCall) {
  add_echo_tool("read_file");
  provider->then([flag = stop](const providers::ResponseRequest&) {
    *flag = true;  // the stop arrives while the reply is on its way
    // The reply is complete despite the stop, so its tool step is stored, and then both calls get
    // stubs.
    return testing::tool_call_response({{"c1", "read_file"}, {"c2", "read_file"}});
  });
  AgentRunRequest run = request();
  run.interrupt_check = stop_check();
  AgentRunner runner(config());
  AgentRunResult result = runner.run(run);
  EXPECT_TRUE(result.interrupted);
  auto messages = store->get_session(session_id).messages;
  // The user message, the tool step, two stubbed results and the closing stop message.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[2].content, INTERRUPTED_TOOL_RESULT);
  EXPECT_EQ(messages[3].content, INTERRUPTED_TOOL_RESULT);
  EXPECT_TRUE(graph->last_node("tool-1-0").is_null());  // no tool node was made
}

TEST_F(StopTest, IterationCapEndsTheRunAfterTheLastToolBatch) {
  add_echo_tool("read_file");
  store->set_setting("agent.max_iterations", 1);
  provider->then_tools({{"c1", "read_file"}}).then_text("never");
  AgentRunner runner(config());
  try {
    runner.run(request());
    FAIL() << "expected the iteration cap";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Agent iteration budget exhausted after 1 model calls");
  }
  // The cap prevents the next model call, not the tools requested by the last one allowed: the
  // batch has already finished when the run ends.
  EXPECT_EQ(graph->last_node("tool-1-0")["status"], "completed");
  // The cap ends the run by throwing, so nothing is stored. The call budget below ends it with a
  // normal result.
  EXPECT_TRUE(store->get_session(session_id).messages.empty());
}

TEST_F(StopTest, SharedCallBudgetStopsTheSecondCall) {
  add_echo_tool("read_file");
  auto budget = std::make_shared<CallBudget>(2);
  // Takes the first of two units. The run's own first call takes the second, so its next call is
  // refused with 0 remaining.
  ASSERT_TRUE(budget->consume());  // a child run's first call
  provider->then_tools({{"c1", "read_file"}}).then_text("never");
  AgentRunRequest run = request();
  run.call_budget = budget;
  AgentRunner runner(config());
  AgentRunResult result = runner.run(run);

  EXPECT_EQ(result.final_text, "Stopped: this request reached its total work budget.");
  EXPECT_EQ(result.output_failure_kind, "call_budget");
  // Running out of budget is told apart from a user's stop: the failure kind is set and
  // interrupted stays false.
  EXPECT_FALSE(result.interrupted);
  EXPECT_EQ(provider->call_count(), 1u);
  EXPECT_EQ(budget->remaining(), 0);
  EXPECT_EQ(graph->last_node("budget")["subtitle"], "request call budget reached");
  EXPECT_EQ(result.persisted_messages.back().finish_reason, "budget");
}

TEST_F(StopTest, DirectWorkLimitsStopTheRun) {
  add_echo_tool("read_file");
  provider->then_tools({{"c1", "read_file"}}).then_tools({{"c2", "read_file"}}).then_text("never");
  AgentRunRequest run = request();
  // Both permitted calls ask for a tool, so the run would need a third. That one is refused, and
  // the limit appears as "(2)" in the final text.
  run.limits.linear_total_llm = 2;
  AgentRunner runner(config());
  AgentRunResult result = runner.run(run);
  EXPECT_EQ(result.output_failure_kind, "linear_limit");
  EXPECT_EQ(result.final_text,
            "Stopped: this chapter reached its direct LLM total limit reached (2). Use delegate_task to "
            "intervene before continuing direct work.");
  EXPECT_EQ(provider->call_count(), 2u);
}

TEST(CallBudgetTest, NeverGoesBelowZero) {
  // A negative start is raised to 0, so this budget refuses its very first call.
  CallBudget negative(-3);
  EXPECT_EQ(negative.remaining(), 0);
  EXPECT_FALSE(negative.consume());
  CallBudget one(1);
  EXPECT_TRUE(one.consume());
  // A refused call takes nothing, so the remainder stays at 0 and doesn't drop to -1.
  EXPECT_FALSE(one.consume());
  EXPECT_EQ(one.remaining(), 0);
}

}  // namespace
}  // namespace tolva::agent::test
