#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "providers/chat_completions.h"
#include "providers/provider_factory.h"
#include "support/fake_chat_server.h"
#include "chat_fixture.h"

namespace tolva::providers {
namespace {

using testing::Captured;
using testing::error_of;
using tolva::testing::ChatStream;
using tolva::testing::ChatToolDelta;
using tolva::testing::FakeChatServer;
using tolva::testing::ScriptedResponse;


ResponseRequest user_request(Captured& seen, const std::string& text = "hi") {
  ResponseRequest request;
  request.input_items = {Json{{"role", "user"}, {"content", text}}};
  request.model = "qwen3";
  request.emit_delta = seen.delta_sink();
  request.emit_reasoning_delta = seen.reasoning_sink();
  return request;
}

ProviderPtr hosted(const std::string& vendor, const std::string& model,
                   const std::optional<std::string>& key = std::nullopt) {
  CreateProviderArgs args;
  args.provider = vendor;
  args.model = model;
  args.api_key = key;
  return create_provider(args);
}

class ChatProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { register_chat_completions_provider(); }

  FakeChatServer server_;
  tolva::testing::ScopedEnv env_ = server_.environment();
};

TEST_F(ChatProviderTest, StreamedTextWithReasoningFieldsAndThinkTags) {
  ChatStream stream;
  stream.reasoning_content("weigh ").reasoning_content("options")
      .content("<thi").content("nk>plan</th").content("INK>Hello").content(" world<")
      .finish("stop").done();
  server_.reply(stream);

  LocalProvider provider(server_.root_url(), "local-key");
  EXPECT_EQ(provider.chat_completions_url(), server_.api_root() + "/chat/completions");
  Captured seen;
  ResponseRequest request = user_request(seen);
  request.instructions = "be brief";
  ProviderResponse r = provider.create_response(request);

  EXPECT_EQ(r.content, "Hello world");
  EXPECT_EQ(seen.deltas, (std::vector<std::string>{"Hello", " world"}));
  EXPECT_EQ(seen.reasoning, (std::vector<std::string>{"weigh ", "options", "plan"}));
  EXPECT_TRUE(r.tool_calls.empty());
  EXPECT_TRUE(r.output_items.empty());

  auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer local-key");
  EXPECT_EQ(requests[0].header("Accept"), "text/event-stream, application/json");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(json_text::wire(requests[0].json()),
            R"({"model":"qwen3","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"hi"}],"stream":true})");
}

TEST_F(ChatProviderTest, StreamedToolCallsBecomeFunctionCallItems) {
  ChatStream stream;
  stream.content("Reading.")
      .tool_calls({{0, "call_a", "read_", ""}})
      .tool_calls({{0, std::nullopt, "file", R"({"path":)"}})
      .tool_calls({{0, std::nullopt, std::nullopt, R"("a.txt"})"}})
      .tool_calls({{0, "call_b", "list_dir", "{}"}})
      .finish("tool_calls")
      .done();
  server_.reply(stream);

  Captured seen;
  ProviderResponse r = LocalProvider(server_.api_root()).create_response(user_request(seen));
  EXPECT_EQ(r.content, "Reading.");
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].id, "call_a");
  EXPECT_EQ(r.tool_calls[0].name, "read_file");
  EXPECT_EQ(r.tool_calls[0].arguments, R"({"path":"a.txt"})");
  EXPECT_EQ(r.tool_calls[1].id, "call_b");
  EXPECT_EQ(r.tool_calls[1].name, "list_dir");
  EXPECT_EQ(Json(r.output_items), Json::parse(R"([
    {"type":"function_call","id":"call_a","call_id":"call_a","name":"read_file","arguments":"{\"path\":\"a.txt\"}","provider":"local"},
    {"type":"function_call","id":"call_b","call_id":"call_b","name":"list_dir","arguments":"{}","provider":"local"}])"));
  EXPECT_EQ(r.tool_calls[0].raw_item, r.output_items[0]);
  // No key: no Authorization header at all.
  EXPECT_FALSE(server_.chat_requests()[0].has_header("Authorization"));
}

TEST_F(ChatProviderTest, PlainJsonAndStreamedAnswersGiveTheSameResult) {
  const std::vector<ChatToolDelta> calls = {{0, "call_1", "grep", R"({"q":"x"})"}};
  ChatStream stream;
  stream.reasoning_content("why").content("Found it.").tool_calls(calls).finish("tool_calls").done();
  const Json whole = tolva::testing::chat_completion_json("Found it.", calls, "why");
  // A streaming body sent as application/json is still read as a stream.
  ScriptedResponse mislabelled = ScriptedResponse::text(200, "\n" + stream.body(), "application/json");
  // Comment lines before the first event do not hold the stream back.
  ScriptedResponse with_comments = ScriptedResponse::sse({": PROCESSING\n\n", ": PROCESSING\n\n"});
  for (const auto& e : stream.events()) with_comments.chunks->push_back({e, std::chrono::milliseconds(0)});
  server_.reply({stream.response(), ScriptedResponse::json(200, whole), mislabelled, with_comments});

  LocalProvider provider(server_.api_root());
  std::vector<ProviderResponse> results;
  std::vector<Captured> seen(4);
  for (auto& s : seen) results.push_back(provider.create_response(user_request(s)));
  for (size_t i = 1; i < results.size(); ++i) {
    EXPECT_EQ(results[i].content, results[0].content) << i;
    EXPECT_EQ(Json(results[i].output_items), Json(results[0].output_items)) << i;
    EXPECT_EQ(seen[i].deltas, seen[0].deltas) << i;
    EXPECT_EQ(seen[i].reasoning, seen[0].reasoning) << i;
  }
  EXPECT_EQ(results[0].content, "Found it.");
  ASSERT_EQ(results[0].tool_calls.size(), 1u);
  EXPECT_EQ(results[0].tool_calls[0].arguments, R"({"q":"x"})");
}

TEST_F(ChatProviderTest, HttpErrorQuotesTheBodyWithTheKeyRedacted) {
  server_.reply({ScriptedResponse::text(400, R"({"error":"invalid key sk-or-abcdef123456 for ds-key-42"})")});
  Captured seen;
  auto provider = hosted("deepseek", "deepseek-v4-pro", "ds-key-42");
  EXPECT_EQ(error_of([&] { provider->create_response(user_request(seen)); }),
            R"(Local provider HTTP 400: {"error":"invalid key sk-[redacted] for [redacted]"})");
  EXPECT_EQ(server_.chat_requests()[0].path, "/v1/chat/completions");  // DeepSeek's root gets no /v1 of its own

  std::string long_body(2500, 'x');
  server_.reply({ScriptedResponse::text(503, long_body)});
  EXPECT_EQ(error_of([&] { provider->create_response(user_request(seen)); }),
            "Local provider HTTP 503: " + std::string(2000, 'x') + "\u2026(+500 more chars)");
}

TEST_F(ChatProviderTest, ConfigurationErrorsComeBeforeAnyRequest) {
  tolva::testing::ScopedEnv no_key({{"DEEPSEEK_API_KEY", std::nullopt}, {"FIREWORKS_API_KEY", "fw-env-key"}});
  Captured seen;
  auto deepseek = hosted("deepseek", "deepseek-v4-flash");
  EXPECT_EQ(deepseek->provider(), "deepseek");
  EXPECT_EQ(error_of([&] { deepseek->create_response(user_request(seen)); }), "DEEPSEEK_API_KEY is not configured");

  const std::string port = std::to_string(server_.http().port());
  EXPECT_EQ(error_of([&] { LocalProvider("127.0.0.1:" + port); }), "Local provider base URL must be an http(s) URL");
  EXPECT_EQ(error_of([&] { hosted("local", "m"); }),
            "Local provider base URL is required");
  ResponseRequest no_model = user_request(seen);
  no_model.model.reset();
  EXPECT_EQ(error_of([&] { LocalProvider(server_.root_url()).create_response(no_model); }),
            "Local provider model is required");
  EXPECT_EQ(server_.http().request_count(), 0u);

  // The hosted vendor's own variable is the fallback key.
  server_.reply(ChatStream().content("ok").done());
  auto fireworks = hosted("fireworks", "accounts/fireworks/models/glm-5p2");
  EXPECT_EQ(fireworks->create_response(user_request(seen)).content, "ok");
  EXPECT_EQ(server_.chat_requests()[0].header("Authorization"), "Bearer fw-env-key");
}

}  // namespace
}  // namespace tolva::providers
