// The xAI provider against the fake Responses server: the request, encrypted reasoning
// carried between steps, the strict stream and key redaction. Stopping, unreachable
// servers and split streams are in the provider contract suite.
#include <gtest/gtest.h>

#include "providers/provider_factory.h"
#include "providers/xai_responses.h"
#include "support/fake_responses_server.h"

namespace tolva::providers {
namespace {

using testing::FakeResponsesServer;
using testing::RecordedRequest;
using testing::ResponsesStream;
using testing::ScopedEnv;
using testing::ScriptedResponse;

const Json USER_ITEM{{"role", "user"}, {"content", "hello"}};
const Json TOOL{{"type", "function"}, {"name", "read_file"}, {"description", "Read"}, {"parameters", Json::object()}};
constexpr const char* KEY = "xai-test-key-0123456789";

class XaiProviderTest : public ::testing::Test {
 protected:
  XaiProviderTest() : env_(server_.environment()) {
    env_.set("XAI_BASE_URL", server_.openai_base_url());
    env_.set("XAI_API_KEY", std::nullopt);
  }

  static ResponseRequest request_with(std::vector<Json> input = {USER_ITEM}, std::string model = "grok-4.7") {
    ResponseRequest r;
    r.input_items = std::move(input);
    r.model = std::move(model);
    return r;
  }
  static std::string failure(Provider& provider, const ResponseRequest& request) {
    try {
      provider.create_response(request);
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "the call succeeded";
    return {};
  }

  FakeResponsesServer server_;
  ScopedEnv env_;
};

TEST_F(XaiProviderTest, RequestIsStatelessAndSendsEffortOnlyToEffortModels) {
  ResponsesStream stream;
  stream.message("msg_1", {"ok"}).completed();
  server_.reply(stream);
  struct Case {
    std::string model;
    std::optional<int64_t> cap;
    Json expected_tail;  // after model, input, stream, store and include
  };
  const std::vector<Case> cases = {
      {"grok-4.7", 0,
       {{"instructions", "Be brief."}, {"tools", Json::array({TOOL})}, {"parallel_tool_calls", true},
        {"max_output_tokens", 0}, {"reasoning", {{"effort", "high"}}}}},
      {"grok-build-0.1", std::nullopt,
       {{"instructions", "Be brief."}, {"tools", Json::array({TOOL})}, {"parallel_tool_calls", true}}},
  };
  XaiProvider provider(std::string(" ") + KEY + " ", "high");
  for (const Case& c : cases) {
    ResponseRequest request = request_with({USER_ITEM}, c.model);
    request.instructions = "Be brief.";
    request.tools = std::vector<Json>{TOOL};
    request.max_output_tokens = c.cap;
    request.emit_reasoning_delta = [](std::string_view) {};  // changes nothing in the body
    provider.create_response(request);
    const RecordedRequest sent = server_.model_requests().back();
    EXPECT_EQ(sent.path, FakeResponsesServer::API_PATH);
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + KEY);
    EXPECT_EQ(sent.header("Accept"), "text/event-stream");
    Json expected{{"model", c.model},
                  {"input", Json::array({USER_ITEM})},
                  {"stream", true},
                  {"store", false},
                  {"include", {"reasoning.encrypted_content"}}};
    for (auto it = c.expected_tail.begin(); it != c.expected_tail.end(); ++it) expected[it.key()] = it.value();
    EXPECT_EQ(sent.json(), expected) << c.model;
  }
}

TEST_F(XaiProviderTest, KeyFromTheEnvironmentIsNeverUsed) {
  ScopedEnv env;
  env.set("XAI_API_KEY", KEY);
  XaiProvider provider;
  try {
    provider.create_response(request_with());
    ADD_FAILURE() << "no error";
  } catch (const ProviderConfigurationError& e) {
    EXPECT_EQ(std::string(e.what()), XAI_NO_KEY_ERROR);
  }
  EXPECT_TRUE(server_.model_requests().empty());
}

TEST_F(XaiProviderTest, EncryptedReasoningFromStepOneIsSentBackVerbatim) {
  ResponsesStream first;
  first.reasoning("rs_1", {{"Check ", "the file."}}, "gAAAAB-opaque-blob==")
      .function_call("fc_1", "call_1", "read_file", {"{\"path\":", " \"a\"}"}, /*arguments_in_done_item=*/false)
      .completed();
  ResponsesStream second;
  second.message("msg_2", {"It says hi."}).completed();
  server_.reply({first.response(), second.response()});

  XaiProvider provider(KEY);
  std::vector<std::string> reasoning;
  ResponseRequest request = request_with();
  request.tools = std::vector<Json>{TOOL};
  request.emit_reasoning_delta = [&](std::string_view f) { reasoning.emplace_back(f); };
  const ProviderResponse step1 = provider.create_response(request);

  EXPECT_EQ(reasoning, (std::vector<std::string>{"Check ", "the file."}));
  ASSERT_EQ(step1.tool_calls.size(), 1u);
  EXPECT_EQ(step1.tool_calls[0].id, "call_1");
  EXPECT_EQ(step1.tool_calls[0].arguments, "{\"path\": \"a\"}");  // back-filled from the deltas
  ASSERT_EQ(step1.output_items.size(), 2u);
  EXPECT_EQ(step1.output_items[0], first.output()[0]);

  std::vector<Json> next = {USER_ITEM};
  next.insert(next.end(), step1.output_items.begin(), step1.output_items.end());
  next.push_back({{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "hi"}});
  request.input_items = next;
  EXPECT_EQ(provider.create_response(request).content, "It says hi.");

  const Json sent_input = server_.model_requests().back().json()["input"];
  ASSERT_EQ(sent_input.size(), 4u);
  EXPECT_EQ(sent_input[1], first.output()[0]);
  EXPECT_EQ(sent_input[1]["encrypted_content"], "gAAAAB-opaque-blob==");
}

TEST_F(XaiProviderTest, StrictStreamFailures) {
  const std::string head = ResponsesStream().message("msg_1", {"partial"}).body();
  Json incomplete_response{{"id", "resp_1"}, {"status", "incomplete"},
                           {"incomplete_details", {{"reason", "max_output_tokens"}}}, {"output", Json::array()}};
  struct Case {
    std::string tail;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"data: {not json\n\n", "xAI returned malformed streaming data"},
      {"data: [1, 2]\n\n", "xAI returned malformed streaming data"},
      {"data: {\"delta\": \"x\"}\n\n", "xAI returned a streaming event without a type"},
      {ResponsesStream().failed("server_error", "boom").body(), "xAI stream error: server_error: boom"},
      {ResponsesStream().incomplete("max_output_tokens").body(),
       "xAI stream error: {\"reason\": \"max_output_tokens\"}"},
      {ResponsesStream().error("rate_limit_exceeded", "slow down").body(),
       "xAI stream error: slow down"},
      {testing::sse_data({{"type", "response.completed"}, {"response", incomplete_response}}),
       "xAI response incomplete: {\"reason\": \"max_output_tokens\"}"},
  };
  XaiProvider provider(KEY);
  for (const Case& c : cases) {
    server_.reply({ScriptedResponse::sse({head + c.tail})});
    EXPECT_EQ(failure(provider, request_with()), c.expected) << c.tail;
  }

  // Reasoning alone is no answer; "[DONE]" ends the stream before what follows it.
  ResponsesStream only_reasoning;
  only_reasoning.reasoning("rs_1", {{"hm"}}).completed().raw("data: [DONE]\n\ndata: {broken\n\n");
  server_.reply(only_reasoning);
  EXPECT_EQ(failure(provider, request_with()), "xAI returned no content or tool calls");
}

TEST_F(XaiProviderTest, EveryErrorTextHasTheKeyRedacted) {
  server_.reply({ScriptedResponse::json(400, {{"error", std::string("invalid key ") + KEY}})});
  XaiProvider provider(KEY);
  EXPECT_EQ(failure(provider, request_with()), "xAI HTTP 400: {\"error\":\"invalid key [redacted]\"}");

  ResponsesStream echoed;
  echoed.failed("invalid_request", std::string("echo of ") + KEY);
  server_.reply(echoed);
  EXPECT_EQ(failure(provider, request_with()), "xAI stream error: invalid_request: echo of [redacted]");
}

TEST_F(XaiProviderTest, CreateProviderBuildsItAndEffortCopiesLeaveTheOriginal) {
  register_xai_provider();
  CreateProviderArgs args;
  args.model = "grok-4.7";
  args.api_key = KEY;
  args.effort = "high";
  ProviderPtr built = create_provider(args);
  ASSERT_NE(dynamic_cast<XaiProvider*>(built.get()), nullptr);
  EXPECT_EQ(built->provider(), "xai");
  EXPECT_EQ(built->reasoning_effort(), "high");
  auto lowered = built->with_reasoning_effort("low");
  EXPECT_EQ(lowered->reasoning_effort(), "low");
  EXPECT_EQ(built->reasoning_effort(), "high");
}

}  // namespace
}  // namespace tolva::providers
