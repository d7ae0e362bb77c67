// The model-call layers of the loop: retries, quick retries and fallbacks with their
// live annotations and telemetry, stream resets, configuration errors.
#include <gtest/gtest.h>

#include "agent_runner_fixture.h"
#include "providers/provider.h"

namespace tolva::agent::test {
namespace {

using ::testing::ElementsAre;

// Adds a view of which model each request named, so a move to a fallback shows as a change in the
// list.
class RetryTest : public AgentRunnerTest {
 protected:
  // Keeps request order and puts "" where a request names no model, so position i is always call
  // i.
  std::vector<std::string> models_called() {
    std::vector<std::string> models;
    for (const auto& call : provider->calls()) models.push_back(call.model.value_or(""));
    return models;
  }
};

TEST_F(RetryTest, RateLimitIsRetriedWithItsAnnotationAndTelemetry) {
  // Overrides the base delay, which is 1.0 s in the tests that leave it alone. The new value shows
  // in both the annotation and the time slept.
  store->set_setting("agent.retry_base_delay", 0.2);
  provider->then_error("OpenAI HTTP 429: slow down").then_text("done");
  AgentRunner runner(config());
  AgentRunResult result = runner.run(request());

  EXPECT_EQ(result.final_text, "done");
  EXPECT_THAT(graph->annotations("model-1"), ElementsAre("retry 1/3 after rate_limit (~0.2s)"));
  EXPECT_NEAR(slept, 0.2, 1e-6);
  auto records = telemetry_records();
  // Each attempt leaves its own record. The reason for a retry is stored on the attempt that
  // follows the failure, so it is null on the first record and "rate_limit" on the second.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["outcome"], "error");
  EXPECT_EQ(records[0]["error_kind"], "rate_limit");
  EXPECT_EQ(records[0]["retry_reason"], nullptr);
  EXPECT_EQ(records[1]["attempt"], 2);
  EXPECT_EQ(records[1]["outcome"], "ok");
  EXPECT_EQ(records[1]["retry_reason"], "rate_limit");
  EXPECT_EQ(records[1]["call_type"], "llm_api");
  EXPECT_EQ(records[1]["purpose"], "main_turn");
  EXPECT_EQ(records[1]["provider"], "openai");
  EXPECT_EQ(records[1]["model"], "gpt-6-astra");
}

TEST_F(RetryTest, ExhaustedRetriesMoveToTheNextModelOfTheSameVendor) {
  // The first entry belongs to another vendor and must be skipped, so the chain goes straight to
  // "gpt-fallback".
  store->set_setting("agent.fallback_models", Json::array({"claude-other-vendor", "gpt-fallback"}));
  // Four errors are one first attempt plus three retries, just enough to use up the primary model.
  // With three, the last retry would succeed and no fallback would be tried.
  provider->then_error("OpenAI HTTP 503: busy", 4).then_text("from fallback");
  AgentRunner runner(config());
  AgentRunResult result = runner.run(request());

  EXPECT_EQ(result.final_text, "from fallback");
  EXPECT_THAT(models_called(), ElementsAre("gpt-6-astra", "gpt-6-astra", "gpt-6-astra", "gpt-6-astra",
                                           "gpt-fallback"));
  // The annotations stay on model-1 across all attempts, since one node stands for the step and
  // not for a single request.
  EXPECT_THAT(graph->annotations("model-1"),
              ElementsAre("retry 1/3 after server (~1.0s)", "retry 2/3 after server (~2.0s)",
                          "retry 3/3 after server (~60.0s)", "gpt-6-astra failed after 4 attempt(s): server"));
  // The waits add up as 1 + 2 + 60. Moving on to the fallback adds no wait of its own.
  EXPECT_NEAR(slept, 63.0, 1e-6);
  auto records = telemetry_records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[4]["attempt"], 5);  // counted across the whole chain
  EXPECT_EQ(records[4]["model"], "gpt-fallback");
  // The reason survives the change of model: the fallback's first call is recorded as following
  // the primary's server error.
  EXPECT_EQ(records[4]["retry_reason"], "server");
}

TEST_F(RetryTest, NotFoundHopsToTheFallbackWhichStaysInUse) {
  add_echo_tool("read_file");
  store->set_setting("agent.fallback_models", Json::array({"gpt-fallback"}));
  // With a fallback available, one 404 is enough to change models at once. Without one, the same
  // error gets quick retries, as HardErrorsEndTheRunAfterTheirQuickRetries shows.
  provider->then_error("OpenAI HTTP 404: model not found")
      .then_tools({{"call_1", "read_file", R"({"path": "a.txt"})"}})
      .then_text("finished");
  AgentRunner runner(config());
  AgentRunResult result = runner.run(request());

  EXPECT_EQ(result.final_text, "finished");
  // The third call belongs to the second step and starts on the fallback directly. If the choice
  // were not kept, that step would ask for the missing model again.
  EXPECT_THAT(models_called(), ElementsAre("gpt-6-astra", "gpt-fallback", "gpt-fallback"));
  EXPECT_THAT(graph->annotations("model-1"),
              ElementsAre("gpt-6-astra unavailable (not_found); trying fallback"));
  EXPECT_EQ(graph->last_node("model-2")["title"], "call gpt-fallback");
  EXPECT_NEAR(slept, 0.0, 1e-6);
}

TEST_F(RetryTest, QuickRetriesDoNotCountAsAttempts) {
  // One client error, then three server errors: the quick retry gives the attempt
  // back, so the fourth call is still an ordinary attempt and succeeds.
  provider->then_error("OpenAI HTTP 400: bad request").then_error("OpenAI HTTP 503: busy", 3).then_text("ok");
  AgentRunner runner(config());
  AgentRunResult result = runner.run(request());

  EXPECT_EQ(result.final_text, "ok");
  // One client error, three server errors and the answer make five calls, one more than the four
  // ordinary attempts.
  EXPECT_EQ(provider->call_count(), 5u);
  // "retry 1/3" appears twice because the server errors start counting from one again after the
  // quick retry.
  EXPECT_THAT(graph->annotations("model-1"),
              ElementsAre("retry 1/3 after client (~1.0s)", "retry 1/3 after server (~1.0s)",
                          "retry 2/3 after server (~2.0s)", "retry 3/3 after server (~60.0s)"));
}

TEST_F(RetryTest, HardErrorsEndTheRunAfterTheirQuickRetries) {
  // Four failures cover the first call and three quick retries. No fallback is configured, so the
  // last error has to reach the caller.
  provider->then_error("OpenAI HTTP 404: gone", 4);
  AgentRunner runner(config());
  // Caught by hand because the text matters too: the provider's message must arrive unchanged,
  // which EXPECT_THROW alone would not check.
  try {
    runner.run(request());
    FAIL() << "expected the provider error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "OpenAI HTTP 404: gone");
  }
  EXPECT_EQ(provider->call_count(), 4u);
  // Quick retries double their wait each time, unlike ordinary ones, whose third wait is 60 s.
  EXPECT_NEAR(slept, 7.0, 1e-6);  // 1 + 2 + 4
  Json node = graph->last_node("model-1");
  EXPECT_EQ(node["status"], "failed");
  EXPECT_EQ(node["detail"], "OpenAI HTTP 404: gone");
  auto events = graph->events();
  EXPECT_EQ(events.back().type, "node_failed");
  EXPECT_EQ(events.back().status, "failed");
  // A run that fails stores none of its messages.
  EXPECT_TRUE(store->get_session(session_id).messages.empty());
}

TEST_F(RetryTest, ConfigurationErrorsAreNotRetried) {
  // The return type is spelled out because the body only throws. It would otherwise be deduced as
  // void, which doesn't fit a function that returns a response.
  provider->then([](const providers::ResponseRequest&) -> providers::ProviderResponse {
    throw providers::ProviderConfigurationError("OpenAI API key is not configured");
  });
  AgentRunner runner(config());
  EXPECT_THROW(runner.run(request()), providers::ProviderConfigurationError);
  EXPECT_EQ(provider->call_count(), 1u);
  // The call isn't retried, but it still leaves its one telemetry record.
  auto records = telemetry_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["error_kind"], "config");
}

TEST_F(RetryTest, InvalidToolArgumentsAreRepairedBeforeTheRetry) {
  add_echo_tool("read_file");
  // "[1]" parses as JSON but is not an object, so it can't serve as tool arguments. It enters the
  // history and goes out again with the second request, the one that fails.
  provider->then_tools({{"call_1", "read_file", "[1]"}})
      .then_error("OpenAI HTTP 400: invalid arguments")
      .then_text("ok");
  AgentRunner runner(config());
  runner.run(request());
  auto calls = provider->calls();
  // The calls are the tool step, the rejected request and its retry, so index 2 holds the repaired
  // history.
  ASSERT_EQ(calls.size(), 3u);
  // Starts as false so that a retry which lost the function call altogether fails the test as
  // well.
  bool repaired = false;
  for (const Json& item : calls[2].items) {
    if (item.value("type", "") == "function_call") repaired = item["arguments"] == "{}";
  }
  EXPECT_TRUE(repaired);
  // The repair is noted on model-2, the step whose request was rejected, and comes first among
  // that node's annotations.
  EXPECT_EQ(graph->annotations("model-2")[0],
            "sanitized payload before retry: reset 1 invalid tool-call argument payload(s) to {}");
}

// One way for a stream to break after some text is out. Either a graph that can reset or a request
// that allows partial retries is enough for a second attempt; with neither, the run fails. Only
// the first route counts a reset.
struct StreamCase {
  const char* name;
  bool graph_resets;
  bool partial_retry_allowed;
  bool succeeds;
  int resets;
};

// WithParamInterface is used instead of TestWithParam because RetryTest already brings in the
// testing::Test base, and a second one would make it ambiguous.
class StreamFailureTest : public RetryTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamFailureTest, PartialStreamFollowedByAnError) {
  const StreamCase& c = GetParam();
  graph->stream_reset = c.graph_resets;
  provider
      ->then([](const providers::ResponseRequest& r) -> providers::ProviderResponse {
        // Sending text before the throw is what makes this case special: a plain retry would leave
        // "partial " in front of the second answer.
        r.emit_delta("partial ");
        throw std::runtime_error("OpenAI stream error: connection closed");
      })
      .then_text("whole answer");
  AgentRunRequest run = request();
  run.modes.allow_partial_stream_retry = c.partial_retry_allowed;
  AgentRunner runner(config());
  if (c.succeeds) {
    // The final text is the second reply alone, with nothing of the broken stream joined to it.
    EXPECT_EQ(runner.run(run).final_text, "whole answer");
  } else {
    EXPECT_THROW(runner.run(run), std::runtime_error);
    EXPECT_EQ(provider->call_count(), 1u);
  }
  EXPECT_EQ(graph->resets(), c.resets);
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StreamFailureTest,
                         ::testing::Values(StreamCase{"reset", true, false, true, 1},
                                           StreamCase{"no_reset_channel", false, false, false, 0},
                                           StreamCase{"partial_allowed", false, true, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetryTest, ProviderThatOwnsItsRetriesGetsOneAttemptAndRecordsItsOwnTelemetry) {
  provider->set_owns_retries(true);
  // A 503 would normally be retried, so the unused second reply shows that the loop leaves
  // retrying to the provider.
  provider->then_error("OpenAI HTTP 503: busy").then_text("unused");
  AgentRunnerConfig c = config();
  c.telemetry_purpose = "chapter";
  AgentRunner runner(c);
  EXPECT_THROW(runner.run(request()), std::runtime_error);
  EXPECT_EQ(provider->call_count(), 1u);
  // The purpose travels on the request so that the provider can put it in its own records. The
  // loop writes none, which keeps a call from being counted twice.
  EXPECT_EQ(provider->calls()[0].telemetry_purpose, "chapter");
  EXPECT_TRUE(telemetry_records().empty());
  EXPECT_THAT(graph->annotations("model-1"),
              ElementsAre("gpt-6-astra failed after 1 attempt(s): server"));
}

// Overflow detection and truncation stand in for the context-pressure module.
class OverflowShaper : public RunContextShaper {
 public:
  explicit OverflowShaper(int64_t drop) : drop_(drop) {}
  // Matches on a fragment, so the scripted error texts have to contain "context length" for
  // recovery to start.
  bool looks_like_context_overflow(std::string_view error) override {
    return error.find("context length") != std::string_view::npos;
  }
  // Drops from the front, oldest first, and keeps at least one item: a drop of 1 on three items
  // leaves two, and a drop of 5 also stops at one. Expects a non-empty list. The second result is
  // 0 because nothing is stubbed.
  LocalTruncation truncate_for_local(std::vector<Json>& items, size_t&, const std::string&) override {
    int64_t dropped = std::min<int64_t>(drop_, static_cast<int64_t>(items.size()) - 1);
    items.erase(items.begin(), items.begin() + dropped);
    return {dropped, 0};
  }

 private:
  int64_t drop_;
};

// An empty error selects the branch where the run answers. Otherwise it is the first part of the
// expected message, and the provider's own text follows it.
struct OverflowCase {
  const char* name;
  int64_t drop;
  int overflows;  // failures before the answer
  const char* error;  // empty: the run answers
  size_t calls;
};

class LocalOverflowTest : public RetryTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(LocalOverflowTest, LocalServerGetsOneRecovery) {
  const OverflowCase& c = GetParam();
  // Replaced before config() is called, so that the runner is built around the local provider.
  provider = std::make_shared<testing::ScriptedProvider>("local");
  // These two stored messages are the older history that truncation can take from.
  store->append_message(session_id, {"user", "old question", {}, nullptr, {}, {}, {}, std::string("turn0")});
  store->append_message(session_id, {"assistant", "old answer", {}, nullptr, {}, {}, "stop", std::string("turn0")});
  provider->then_error("Local provider HTTP 400: context length exceeded", c.overflows).then_text("ok");
  AgentRunnerConfig cfg = config();
  cfg.hooks.make_context_shaper = [&c](const ContextShaperSetup& setup) {
    EXPECT_TRUE(setup.local);
    return std::make_shared<OverflowShaper>(c.drop);
  };
  AgentRunner runner(cfg);
  if (std::string(c.error).empty()) {
    EXPECT_EQ(runner.run(request()).final_text, "ok");
    EXPECT_THAT(graph->annotations("model-1"),
                ElementsAre("local context overflow; dropped 1 and stubbed 0 older item(s), retrying once"));
    // The retry must really send less: one dropped item makes the second request exactly one
    // shorter.
    EXPECT_EQ(provider->calls()[1].items.size(), provider->calls()[0].items.size() - 1);
  } else {
    try {
      runner.run(request());
      ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(c.error) + " Provider error: Local provider HTTP 400: context length exceeded");
    }
  }
  // A drop of 0 ends the run after one call, since resending the same items would be pointless.
  // Two overflows end it after two, although a third call would have been answered, so recovery
  // happens only once.
  EXPECT_EQ(provider->call_count(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalOverflowTest,
    ::testing::Values(OverflowCase{"recovers", 1, 1, "", 2},
                      OverflowCase{"nothing_to_cut", 0, 1,
                                   "Local model context window exceeded and no further history could be "
                                   "truncated.",
                                   1},
                      OverflowCase{"still_too_large", 1, 2,
                                   "Local model context window exceeded even after truncating older history.", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetryTest, FallbackModelsNeverApplyToALocalServer) {
  provider = std::make_shared<testing::ScriptedProvider>("local");
  // Neither name may be tried, not even the one that reads like a local model.
  store->set_setting("agent.fallback_models", Json::array({"gpt-fallback", "qwen-local"}));
  // Four errors match one call plus three quick retries, all on the original model.
  provider->then_error("Local provider HTTP 404: no such model", 4);
  AgentRunner runner(config());
  EXPECT_THROW(runner.run(request()), std::runtime_error);
  EXPECT_THAT(models_called(), ElementsAre("gpt-6-astra", "gpt-6-astra", "gpt-6-astra", "gpt-6-astra"));
}

// The purpose is cut from 100 to 80 characters and 1234.5678 is rounded to one decimal, 1234.6.
// The provider was never set and is still written as null.
TEST(CallRecordTest, TextsAreCutAndTheDurationRounded) {
  CallRecord record;
  record.purpose = std::string(100, 'p');
  record.duration_ms = 1234.5678;
  Json json = record.to_json();
  EXPECT_EQ(json["purpose"].get<std::string>().size(), 80u);
  EXPECT_DOUBLE_EQ(json["duration_ms"].get<double>(), 1234.6);
  EXPECT_EQ(json["provider"], nullptr);
  // Pins the number of keys, so adding or dropping a field in the record has to be matched here.
  EXPECT_EQ(json.size(), 9u);
}

}  // namespace
}  // namespace tolva::agent::test
