// The OpenAI provider against the fake Responses server: both credential routes, the
// request each sends, streaming and error texts. Stopping, unreachable servers and
// split streams are in the provider contract suite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ids.h"
#include "providers/ambient.h"
#include "providers/error_classification.h"
#include "providers/openai_responses.h"
#include "providers/provider_factory.h"
#include "support/fake_responses_server.h"

namespace tolva::providers {
namespace {

using testing::FakeResponsesServer;
using testing::RecordedRequest;
using testing::ResponsesStream;
using testing::ScopedEnv;
using testing::ScriptedResponse;
using ::testing::HasSubstr;
using ::testing::Not;

const Json USER_ITEM{{"role", "user"}, {"content", "hello"}};
const Json TOOL{{"type", "function"}, {"name", "read_file"}, {"description", "Read"}, {"parameters", Json::object()}};

class OpenAIProviderTest : public ::testing::Test {
 protected:
  OpenAIProviderTest() : env_(server_.environment()) {
    env_.set("OPENAI_API_KEY", std::nullopt);
    set_ambient_oauth("", std::nullopt);
    reset_codex_cli_version_for_testing();
  }
  ~OpenAIProviderTest() override { set_ambient_oauth("", std::nullopt); }

  static ResponseRequest request_with(std::vector<Json> input = {USER_ITEM}) {
    ResponseRequest r;
    r.input_items = std::move(input);
    return r;
  }
  RecordedRequest only_request() {
    auto requests = server_.model_requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.back();
  }
  // The error text of a call that must fail.
  static std::string failure(OpenAIProvider& provider, const ResponseRequest& request) {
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

TEST_F(OpenAIProviderTest, StreamsReasoningPartsAndTextOnTheApiKeyRoute) {
  ResponsesStream stream;
  stream.reasoning("rs_1", {{"A"}, {"B"}}).message("msg_1", {"Hi", " there"}).completed();
  server_.reply(stream);

  OpenAIProvider provider("sk-test-key");
  std::vector<std::string> reasoning, deltas;
  ResponseRequest request = request_with();
  request.emit_delta = [&](std::string_view f) { deltas.emplace_back(f); };
  request.emit_reasoning_delta = [&](std::string_view f) { reasoning.emplace_back(f); };
  const ProviderResponse response = provider.create_response(request);

  EXPECT_EQ(reasoning, (std::vector<std::string>{"A", "\n\n", "B"}));
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hi", " there"}));
  EXPECT_EQ(response.content, "Hi there");
  EXPECT_EQ(response.output_items, stream.output());  // the API route keeps every item

  const RecordedRequest sent = only_request();
  EXPECT_EQ(sent.path, FakeResponsesServer::API_PATH);
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test-key");
  EXPECT_FALSE(sent.has_header("originator"));
  EXPECT_FALSE(sent.has_header("session_id"));
  // Key order matters to the vendor's caches; no instructions were given.
  EXPECT_EQ(sent.json(), (Json{{"model", "gpt-6-astra"},
                               {"input", Json::array({USER_ITEM})},
                               {"stream", true},
                               {"reasoning", {{"effort", "medium"}, {"summary", "detailed"}}}}));
}

TEST_F(OpenAIProviderTest, ApiKeyRouteBodyFollowsTheArguments) {
  struct Case {
    std::optional<std::string> effort;
    std::string model;
    std::optional<int64_t> cap;
    Json expected_tail;  // the members after model, input and stream
  };
  const std::vector<Case> cases = {
      {"none", "gpt-6-astra", 500,
       {{"instructions", "Be brief."}, {"tools", Json::array({TOOL})}, {"parallel_tool_calls", true},
        {"max_output_tokens", 500}, {"reasoning", {{"effort", "low"}}}}},
      {"minimal", " GPT-6-Astra-mini ", 0,
       {{"instructions", "Be brief."}, {"tools", Json::array({TOOL})}, {"parallel_tool_calls", true},
        {"reasoning", {{"effort", "low"}}}}},
      {"none", "gpt-6.1-sol", std::nullopt,
       {{"instructions", "Be brief."}, {"tools", Json::array({TOOL})}, {"parallel_tool_calls", true},
        {"reasoning", {{"effort", "none"}}}}},
      {std::nullopt, "gpt-6.1-sol", std::nullopt,
       {{"instructions", "Be brief."}, {"tools", Json::array({TOOL})}, {"parallel_tool_calls", true}}},
  };
  ResponsesStream stream;
  stream.message("msg_1", {"ok"}).completed();
  server_.reply(stream);
  for (const Case& c : cases) {
    OpenAIProvider provider("sk-test-key", c.effort);
    ResponseRequest request = request_with();
    request.model = c.model;
    request.instructions = "Be brief.";
    request.tools = std::vector<Json>{TOOL};
    request.max_output_tokens = c.cap;
    provider.create_response(request);
    Json expected{{"model", c.model}, {"input", Json::array({USER_ITEM})}, {"stream", true}};
    for (auto it = c.expected_tail.begin(); it != c.expected_tail.end(); ++it) expected[it.key()] = it.value();
    EXPECT_EQ(server_.model_requests().back().json(), expected) << c.model;
  }
}

TEST_F(OpenAIProviderTest, ToolCallArgumentDeltasAreBackFilledByItemId) {
  ResponsesStream stream;
  stream.function_call("fc_1", "call_1", "read_file", {"{\"pa", "th\": \"a.txt\"}"}, false)
      .function_call("fc_2", "call_2", "list_dir", {"{}"}, false)
      .completed(false);
  server_.reply(stream);
  OpenAIProvider provider("sk-test-key");
  const ProviderResponse response = provider.create_response(request_with());
  ASSERT_EQ(response.tool_calls.size(), 2u);
  EXPECT_EQ(response.tool_calls[0].id, "call_1");
  EXPECT_EQ(response.tool_calls[0].arguments, "{\"path\": \"a.txt\"}");
  EXPECT_EQ(response.tool_calls[1].arguments, "{}");
  EXPECT_EQ(response.tool_calls[0].raw_item["arguments"], "{\"path\": \"a.txt\"}");
  EXPECT_EQ(response.output_items[1]["arguments"], "{}");
}

TEST_F(OpenAIProviderTest, SignInRouteSendsTheCodexClientRequest) {
  apply_codex_cli_version("0.160.1");
  ResponsesStream first;
  first.reasoning("rs_1", {{"thinking"}}).function_call("fc_1", "call_1", "read_file", {"{}"}).completed();
  server_.reply(first);

  // The token wins over a key given alongside it.
  OpenAIProvider provider("sk-unused", std::nullopt, "tok-123", "acct-9");
  EXPECT_EQ(provider.auth_mode(), "oauth");
  ResponseRequest request = request_with();
  request.max_output_tokens = 800;
  const ProviderResponse response = provider.create_response(request);

  // Bare reasoning and the server-side call id cannot be resolved by a stateless backend.
  ASSERT_EQ(response.output_items.size(), 1u);
  EXPECT_FALSE(response.output_items[0].contains("id"));
  EXPECT_EQ(response.output_items[0]["call_id"], "call_1");

  // The loop appends the output and the tool result, then calls again.
  std::vector<Json> next_input = {USER_ITEM};
  next_input.insert(next_input.end(), response.output_items.begin(), response.output_items.end());
  next_input.push_back({{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "file text"}});
  ResponsesStream second;
  second.message("msg_1", {"done"}).completed();
  server_.reply(second);
  provider.create_response(request_with(next_input));

  const auto requests = server_.model_requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& sent : requests) {
    EXPECT_EQ(sent.path, FakeResponsesServer::SIGN_IN_PATH);
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(sent.header("User-Agent"), "codex_cli_rs/0.160.1");
    EXPECT_EQ(sent.header("originator"), "codex_cli_rs");
    EXPECT_EQ(sent.header("ChatGPT-Account-ID"), "acct-9");
    EXPECT_TRUE(ids::is_uuid(sent.header("session_id"))) << sent.header("session_id");
    const Json body = sent.json();
    EXPECT_EQ(body["store"], false);
    EXPECT_EQ(body["instructions"], "You are a helpful assistant.");
    EXPECT_EQ(body["include"], Json::array({"reasoning.encrypted_content"}));
    EXPECT_FALSE(body.contains("max_output_tokens"));
  }
  EXPECT_NE(requests[0].header("session_id"), requests[1].header("session_id"));
  EXPECT_EQ(requests[1].json()["input"], Json(next_input));
}

TEST_F(OpenAIProviderTest, SignInRouteKeepsCallIdsWhenReasoningIsEncrypted) {
  ResponsesStream stream;
  stream.reasoning("rs_1", {{"thinking"}}, "gAAAAB-opaque").function_call("fc_1", "call_1", "read_file", {"{}"})
      .completed();
  server_.reply(stream);
  OpenAIProvider provider(std::nullopt, std::nullopt, "tok-123");
  const ProviderResponse response = provider.create_response(request_with());
  EXPECT_EQ(response.output_items, stream.output());
  EXPECT_FALSE(only_request().has_header("ChatGPT-Account-ID"));
}

TEST_F(OpenAIProviderTest, CredentialsComeFromTokenKeyAmbientSignInThenEnvironment) {
  ResponsesStream stream;
  stream.message("msg_1", {"ok"}).completed();
  server_.reply(stream);
  env_.set("OPENAI_API_KEY", "sk-from-env");
  set_ambient_oauth("tok-ambient", std::string("acct-ambient"));

  OpenAIProvider{"sk-explicit"}.create_response(request_with());
  OpenAIProvider{}.create_response(request_with());
  set_ambient_oauth("", std::nullopt);
  OpenAIProvider{}.create_response(request_with());
  // A lookup handed in replaces the process environment for the key and the address.
  const std::string base = server_.openai_base_url();
  OpenAIProvider(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 [&](std::string_view name) -> std::optional<std::string> {
                   if (name == "OPENAI_API_KEY") return "sk-injected";
                   if (name == "OPENAI_BASE_URL") return base;
                   return std::nullopt;
                 })
      .create_response(request_with());

  const auto requests = server_.model_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-explicit");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-ambient");
  EXPECT_EQ(requests[1].header("ChatGPT-Account-ID"), "acct-ambient");
  EXPECT_EQ(requests[1].path, FakeResponsesServer::SIGN_IN_PATH);
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer sk-from-env");
  EXPECT_EQ(requests[3].header("Authorization"), "Bearer sk-injected");
}

TEST_F(OpenAIProviderTest, ConfigurationErrorsComeBeforeAnyTraffic) {
  OpenAIProvider none;
  EXPECT_EQ(none.auth_mode(), "apikey");
  try {
    none.create_response(request_with());
    FAIL() << "no credentials must fail";
  } catch (const ProviderConfigurationError& e) {
    EXPECT_STREQ(e.what(),
                 "No OpenAI credentials: no API key and no subscription token in turn context (OPENAI_API_KEY "
                 "unset, ambient OAuth empty)");
  }

  // A control character would let the value inject headers: refused, never echoed.
  env_.set("OPENAI_API_KEY", "sk-secret\r\nX-Evil: 1");
  OpenAIProvider from_env;
  OpenAIProvider token(std::nullopt, std::nullopt, "tok\nsecret");
  OpenAIProvider account(std::nullopt, std::nullopt, "tok", "acct\x01secret");
  const std::vector<std::pair<OpenAIProvider*, std::string>> cases = {
      {&from_env, "OPENAI_API_KEY"}, {&token, "ChatGPT access token"}, {&account, "ChatGPT account id"}};
  for (const auto& [provider, name] : cases) {
    try {
      provider->create_response(request_with());
      ADD_FAILURE() << name << ": a control character must be refused";
    } catch (const ProviderConfigurationError& e) {
      EXPECT_THAT(e.what(), HasSubstr(name));
      EXPECT_THAT(e.what(), HasSubstr("control characters"));
      EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
    }
  }
  EXPECT_EQ(server_.model_requests().size(), 0u);
}

TEST_F(OpenAIProviderTest, ErrorTextsAreRedactedCappedAndNeverRedirected) {
  const std::string key = "tolva-private-key-0123456789";
  const std::string echo = "{\"error\": {\"message\": \"Incorrect API key provided: " + key +
                           ". Header was Authorization: Bearer " + key + " and sk-proj-abcdefghijklmnop\"}}";
  server_.reply({ScriptedResponse::text(401, echo, "application/json")});
  OpenAIProvider provider(key);
  const std::string unauthorized = failure(provider, request_with());
  EXPECT_THAT(unauthorized, ::testing::StartsWith("OpenAI HTTP 401: "));
  EXPECT_THAT(unauthorized, Not(HasSubstr(key)));
  EXPECT_THAT(unauthorized, Not(HasSubstr("abcdefghijklmnop")));
  EXPECT_THAT(unauthorized, HasSubstr("[redacted]"));
  EXPECT_EQ(classify_provider_error("RuntimeError", unauthorized).kind, "client");

  server_.reply({ScriptedResponse::text(500, std::string(2500, 'x'))});
  EXPECT_EQ(failure(provider, request_with()),
            "OpenAI HTTP 500: " + std::string(2000, 'x') + "\u2026(+500 more chars)");

  ResponsesStream echoed;
  echoed.error("invalid_request_error", "bad value near " + key);
  server_.reply(echoed);
  EXPECT_EQ(failure(provider, request_with()), "OpenAI stream error: bad value near [redacted]");

  // A redirect would carry the key to another host: it is an error, not followed.
  ScriptedResponse redirect = ScriptedResponse::text(307, "");
  redirect.headers = {{"Location", server_.http().base_url() + "/elsewhere"}};
  server_.reply({redirect});
  EXPECT_THAT(failure(provider, request_with()), ::testing::StartsWith("OpenAI HTTP 307: "));
  for (const RecordedRequest& r : server_.http().requests()) EXPECT_NE(r.path, "/elsewhere");
}

TEST_F(OpenAIProviderTest, CreateProviderBuildsItForTheOpenAIVendor) {
  register_openai_provider();
  CreateProviderArgs args;
  args.model = "gpt-6.1-sol";
  args.api_key = "sk-test-key";
  args.effort = "high";
  ProviderPtr built = create_provider(args);
  auto* openai = dynamic_cast<OpenAIProvider*>(built.get());
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->provider(), "openai");
  EXPECT_EQ(openai->reasoning_effort(), "high");
  EXPECT_EQ(openai->auth_mode(), "apikey");

  args.openai_access_token = "tok-123";
  EXPECT_EQ(dynamic_cast<OpenAIProvider&>(*create_provider(args)).auth_mode(), "oauth");

  // The auxiliary client lowers the effort on a copy; the original keeps its own.
  auto lowered = built->with_reasoning_effort("low");
  EXPECT_EQ(lowered->reasoning_effort(), "low");
  EXPECT_EQ(built->reasoning_effort(), "high");
}

}  // namespace
}  // namespace tolva::providers
