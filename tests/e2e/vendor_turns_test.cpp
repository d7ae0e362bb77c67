// Whole chat turns over the real binary against each hosted vendor's fake server: the
// Messages API (direct and through Bedrock), the hosted OpenAI-compatible chat vendors
// and xAI. Each test checks both sides: what the application sees (final answer,
// reasoning deltas, stored rows, error updates) and what the vendor received (address,
// model, key header, body shape).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "support/fake_chat_server.h"
#include "support/fake_messages_server.h"
#include "support/fake_responses_server.h"
#include "support/rpc_client.h"
#include "support/temp_dir.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::ChatStream;
using testing::ChatToolDelta;
using testing::FakeHttpServer;
using testing::MessagesStream;
using testing::RecordedRequest;
using testing::ResponsesStream;
using testing::ScriptedResponse;

constexpr auto TURN_TIMEOUT = 90s;

// One vendor path whose answers depend on the call. The turn's own calls offer tools
// and take `answers` in order (the last repeats); the title call that runs beside them
// offers none and always gets `title`, so it can never take a turn's answer.
class TurnRoute {
 public:
  TurnRoute(FakeHttpServer& http, const std::string& path, ScriptedResponse title,
            std::vector<ScriptedResponse> answers)
      : http_(http), path_(path), state_(std::make_shared<State>()) {
    state_->title = std::move(title);
    state_->answers = std::move(answers);
    http.route_handler("POST", path, [state = state_](const RecordedRequest& r) {
      if (!offers_tools(r)) return state->title;
      std::lock_guard<std::mutex> lock(state->mu);
      size_t i = std::min(state->next++, state->answers.size() - 1);
      return state->answers.at(i);
    });
  }

  std::vector<RecordedRequest> turn_requests() const { return requests(true); }
  std::vector<RecordedRequest> title_requests() const { return requests(false); }

 private:
  struct State {
    std::mutex mu;
    ScriptedResponse title;
    std::vector<ScriptedResponse> answers;
    size_t next = 0;
  };

  static bool offers_tools(const RecordedRequest& r) {
    Json body = r.json();
    return body.is_object() && body.contains("tools");
  }

  std::vector<RecordedRequest> requests(bool turn) const {
    std::vector<RecordedRequest> out;
    for (auto& r : http_.requests())
      if (r.path == path_ && offers_tools(r) == turn) out.push_back(std::move(r));
    return out;
  }

  FakeHttpServer& http_;
  std::string path_;
  std::shared_ptr<State> state_;
};

BackendProcess::Options with_env(std::vector<std::pair<std::string, std::string>> env) {
  BackendProcess::Options options;
  options.env = std::move(env);
  return options;
}

std::vector<Json> updates_of(const BackendProcess& b, const std::string& session_id, const std::string& type) {
  std::vector<Json> out;
  for (const auto& n : b.notifications()) {
    if (n.value("method", "") != "session/update") continue;
    if (json_text::get_string(n["params"], "sessionId") != session_id) continue;
    if (json_text::get_string(n["params"]["update"], "type") == type) out.push_back(n["params"]["update"]);
  }
  return out;
}

std::string reasoning_text(const BackendProcess& b, const std::string& session_id) {
  std::string out;
  for (const auto& u : updates_of(b, session_id, "reasoning_delta")) out += u["delta"].get<std::string>();
  return out;
}

std::string new_session(BackendProcess& b, const testing::TempDir& workspace) {
  return b.call("session/new", {{"workspacePath", workspace.path().string()}})["session"]["id"].get<std::string>();
}

// The stored rows of a turn with one tool call: the user's message, the assistant's
// call, the tool's result and the answer, all under one turn id.
void expect_stored_tool_turn(BackendProcess& b, const std::string& session_id, const std::string& call_id,
                             const std::string& reply) {
  auto messages = b.call("session/load", {{"sessionId", session_id}})["messages"];
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"], "write notes");
  EXPECT_EQ(messages[1]["role"], "assistant");
  ASSERT_EQ(messages[1]["toolCalls"].size(), 1u) << messages[1].dump();
  EXPECT_EQ(messages[1]["toolCalls"][0]["call_id"], call_id);
  EXPECT_EQ(messages[1]["toolCalls"][0]["name"], "write_file");
  EXPECT_EQ(messages[2]["role"], "tool");
  EXPECT_EQ(messages[2]["toolCallId"], call_id);
  EXPECT_NE(messages[2]["content"].get<std::string>().find("\"success\": true"), std::string::npos);
  EXPECT_EQ(messages[3]["role"], "assistant");
  EXPECT_EQ(messages[3]["content"], reply);
  for (const auto& m : messages) EXPECT_EQ(m["turnId"], messages[0]["turnId"]);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

const Json WRITE_ARGS = {{"path", "notes.txt"}, {"content", "from the model\n"}};

// Runs "write notes" as one chat/prompt on `provider` and `model` in a fresh workspace
// where the model answers with one write_file call (id `call_id`), then checks what the
// application saw: the answer and its `final` update, the written file, the reasoning
// deltas and the stored rows. Returns the session id.
std::string run_write_notes_turn(BackendProcess& b, const std::string& provider, const std::string& model,
                                 const std::string& call_id, const std::string& reply, const std::string& reasoning) {
  testing::TempDir workspace;
  std::string sid = new_session(b, workspace);
  Json result = b.call("chat/prompt",
                       {{"sessionId", sid}, {"message", "write notes"}, {"provider", provider}, {"model", model}},
                       TURN_TIMEOUT);
  EXPECT_EQ(result, (Json{{"stopReason", "end_turn"}, {"message", reply}})) << b.stderr_text();
  auto finals = updates_of(b, sid, "final");
  EXPECT_EQ(finals.size(), 1u);
  if (!finals.empty()) {
    EXPECT_EQ(finals[0]["message"], reply);
  }
  EXPECT_EQ(read_file(workspace.path() / "notes.txt"), "from the model\n");
  EXPECT_EQ(reasoning_text(b, sid), reasoning);
  expect_stored_tool_turn(b, sid, call_id, reply);
  return sid;
}

// --- Messages API: direct and through Bedrock ------------------------------------------

struct MessagesCase {
  std::string name;
  std::string provider;
  std::string model;
  std::string key_variable;
  std::string path;  // where the turn's requests must arrive
  bool bearer;       // Bedrock's API keys also go as a bearer token
};

void PrintTo(const MessagesCase& c, std::ostream* os) { *os << c.name; }

class MessagesVendorTurn : public ::testing::TestWithParam<MessagesCase> {};

TEST_P(MessagesVendorTurn, ToolRoundTripWithThinkingReachesTheFinalAnswer) {
  const MessagesCase& c = GetParam();
  const std::string key = "key-" + c.name + "-0123456789";
  testing::FakeMessagesServer server;
  MessagesStream step1(c.model, "msg_1");
  step1.thinking({"Plan: write ", "the notes"}, "sig-step-1")
      .tool_use("toolu_1", "write_file", {json_text::wire(WRITE_ARGS).substr(0, 10), json_text::wire(WRITE_ARGS).substr(10)})
      .stop("tool_use");
  MessagesStream step2(c.model, "msg_2");
  step2.text({"Wrote ", "notes.txt."}).stop("end_turn");
  MessagesStream title(c.model, "msg_title");
  title.text({"Writing the notes"}).stop("end_turn");
  TurnRoute route(server.http(), c.path, title.response(), {step1.response(), step2.response()});

  BackendProcess b(with_env({{c.key_variable, key},
                            {"ANTHROPIC_BASE_URL", server.anthropic_base_url()},
                            {"TOLVA_BEDROCK_BASE_URL", server.bedrock_base_url_template()},
                            {"AWS_REGION", "eu-west-3"}}));
  run_write_notes_turn(b, c.provider, c.model, "toolu_1", "Wrote notes.txt.", "Plan: write the notes");

  auto turns = route.turn_requests();
  ASSERT_EQ(turns.size(), 2u);
  for (const auto& r : turns) {
    EXPECT_EQ(r.header("x-api-key"), key);
    EXPECT_EQ(r.has_header("authorization"), c.bearer);
    if (c.bearer) {
      EXPECT_EQ(r.header("authorization"), "Bearer " + key);
    }
    EXPECT_FALSE(r.header("anthropic-version").empty());
    Json body = r.json();
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "max_tokens", "stream", "system", "tools", "thinking"}));
    EXPECT_EQ(body["model"], c.model);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["thinking"], (Json{{"type", "adaptive"}, {"display", "summarized"}}));
    EXPECT_TRUE(body["tools"][0].contains("input_schema")) << body["tools"][0].dump();
  }
  // The second step ends with the assistant's signed thinking and tool_use, then the
  // user's tool_result for that call.
  Json messages = turns[1].json()["messages"];
  ASSERT_GE(messages.size(), 3u);
  const Json& assistant = messages[messages.size() - 2];
  const Json& user = messages.back();
  EXPECT_EQ(assistant["role"], "assistant");
  ASSERT_EQ(assistant["content"].size(), 2u) << assistant.dump();
  EXPECT_EQ(assistant["content"][0], (Json{{"type", "thinking"}, {"thinking", "Plan: write the notes"},
                                           {"signature", "sig-step-1"}}));
  EXPECT_EQ(assistant["content"][1], (Json{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "write_file"},
                                           {"input", WRITE_ARGS}}));
  EXPECT_EQ(user["role"], "user");
  ASSERT_FALSE(user["content"].empty());
  EXPECT_EQ(user["content"][0]["type"], "tool_result");
  EXPECT_EQ(user["content"][0]["tool_use_id"], "toolu_1");

  // The title call went to the same vendor without tools or thinking.
  auto titles = route.title_requests();
  ASSERT_FALSE(titles.empty());
  EXPECT_FALSE(titles[0].json().contains("thinking"));
  auto title_update = b.wait_notification(
      [](const Json& n) {
        Json update = json_text::get_object(json_text::get_object(n, "params"), "update");
        return n.value("method", "") == "session/update" && json_text::get_string(update, "type") == "session_title";
      },
      20s);
  ASSERT_TRUE(title_update);
  EXPECT_EQ(title_update->at("params").at("update").at("title"), "Writing the notes");
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, MessagesVendorTurn,
    ::testing::Values(MessagesCase{"anthropic", "anthropic", "claude-sonnet-5-5", "ANTHROPIC_API_KEY",
                                   std::string(testing::FakeMessagesServer::API_PATH), false},
                      // The region comes from AWS_REGION and lands in the address.
                      MessagesCase{"bedrock", "bedrock", "anthropic.claude-sonnet-5-5", "AWS_BEARER_TOKEN_BEDROCK",
                                   testing::FakeMessagesServer::bedrock_path("eu-west-3"), true}),
    [](const auto& info) { return info.param.name; });

// --- hosted OpenAI-compatible chat vendors ---------------------------------------------

struct ChatCase {
  std::string name;
  std::string provider;
  std::string model;
  std::string base_variable;
  std::string key_variable;
  std::string prefix;  // the vendor's API root path; nothing is appended to it
  bool reasoning_content;  // DeepSeek's side field; OpenRouter sends `reasoning`
};

void PrintTo(const ChatCase& c, std::ostream* os) { *os << c.name; }

class ChatVendorTurn : public ::testing::TestWithParam<ChatCase> {};

TEST_P(ChatVendorTurn, ReasoningSideFieldBecomesReasoningDeltas) {
  const ChatCase& c = GetParam();
  const std::string key = "key-" + c.name + "-0123456789";
  testing::FakeChatServer server(c.prefix);
  ChatStream step1(c.model);
  if (c.reasoning_content) step1.reasoning_content("Think ").reasoning_content("first");
  else step1.reasoning("Think ").reasoning("first");
  step1.tool_calls({{0, std::string("call_1"), std::string("write_file"), json_text::wire(WRITE_ARGS)}})
      .finish("tool_calls")
      .done();
  ChatStream step2(c.model);
  step2.content("All ").content("done.").finish("stop").done();
  TurnRoute route(server.http(), server.chat_path(),
                  ScriptedResponse::json(200, testing::chat_completion_json("Writing the notes")),
                  {step1.response(), step2.response()});

  BackendProcess b(with_env({{c.key_variable, key}, {c.base_variable, server.api_root()}}));
  run_write_notes_turn(b, c.provider, c.model, "call_1", "All done.", "Think first");

  auto turns = route.turn_requests();
  ASSERT_EQ(turns.size(), 2u);
  for (const auto& r : turns) {
    EXPECT_EQ(r.header("authorization"), "Bearer " + key);
    Json body = r.json();
    EXPECT_EQ(body["model"], c.model);
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["tools"][0]["type"], "function");
    EXPECT_FALSE(body.contains("thinking"));
  }
  // The call and its result go back as one assistant tool_calls message and a tool message.
  Json messages = turns[1].json()["messages"];
  ASSERT_GE(messages.size(), 2u);
  const Json& assistant = messages[messages.size() - 2];
  EXPECT_EQ(assistant["role"], "assistant");
  ASSERT_EQ(assistant["tool_calls"].size(), 1u) << assistant.dump();
  EXPECT_EQ(assistant["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["name"], "write_file");
  EXPECT_EQ(messages.back()["role"], "tool");
  EXPECT_EQ(messages.back()["tool_call_id"], "call_1");

  // DeepSeek's title call turns its reasoning off; other vendors get no such field.
  auto titles = route.title_requests();
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles[0].json().contains("thinking"), c.provider == "deepseek");
  if (c.provider == "deepseek") {
    EXPECT_EQ(titles[0].json()["thinking"], (Json{{"type", "disabled"}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Vendors, ChatVendorTurn,
                         ::testing::Values(ChatCase{"deepseek", "deepseek", "deepseek-v4-pro", "DEEPSEEK_BASE_URL",
                                                    "DEEPSEEK_API_KEY", "", true},
                                           ChatCase{"openrouter", "openrouter", "z-ai/glm-5.2",
                                                    "OPENROUTER_BASE_URL", "OPENROUTER_API_KEY", "/api/v1", false}),
                         [](const auto& info) { return info.param.name; });

// --- xAI Responses --------------------------------------------------------------------

ScriptedResponse xai_title() {
  return ResponsesStream("resp_title", "grok-4.7").message("msg_title", {"Writing the notes"}).completed().response();
}

TEST(XaiVendorTurn, EncryptedReasoningFromStepOneGoesBackVerbatim) {
  const std::string key = "xai-key-0123456789abcdef";
  const std::string blob = "gAAAAB3nc/ryp+ted==\"state\"\\\xc3\xa9";
  testing::FakeResponsesServer server;
  ResponsesStream step1("resp_1", "grok-4.7");
  step1.reasoning("rs_1", {{"Weighing ", "the request"}}, blob)
      .function_call("fc_1", "call_1", "write_file", {json_text::wire(WRITE_ARGS)})
      .completed();
  ResponsesStream step2("resp_2", "grok-4.7");
  step2.message("msg_2", {"Saved ", "the notes."}).completed();
  TurnRoute route(server.http(), std::string(testing::FakeResponsesServer::API_PATH), xai_title(),
                  {step1.response(), step2.response()});

  BackendProcess b(with_env({{"XAI_API_KEY", key}, {"XAI_BASE_URL", server.openai_base_url()}}));
  run_write_notes_turn(b, "xai", "grok-4.7", "call_1", "Saved the notes.", "Weighing the request");

  auto turns = route.turn_requests();
  ASSERT_EQ(turns.size(), 2u);
  for (const auto& r : turns) {
    EXPECT_EQ(r.header("authorization"), "Bearer " + key);
    Json body = r.json();
    EXPECT_EQ(body["model"], "grok-4.7");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["store"], false);
    EXPECT_EQ(body["include"], Json::array({"reasoning.encrypted_content"}));
  }
  // Step 2 carries step 1's reasoning item (with its encrypted state) before the call
  // and its output.
  Json input = turns[1].json()["input"];
  const Json* reasoning = nullptr;
  size_t reasoning_at = 0, call_at = 0, output_at = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    std::string type = input[i].value("type", "");
    if (type == "reasoning") reasoning = &input[i], reasoning_at = i;
    if (type == "function_call") call_at = i;
    if (type == "function_call_output") output_at = i;
  }
  ASSERT_NE(reasoning, nullptr) << input.dump();
  EXPECT_EQ(*reasoning, step1.output()[0]);
  EXPECT_LT(reasoning_at, call_at);
  EXPECT_LT(call_at, output_at);
  EXPECT_EQ(input[call_at]["call_id"], "call_1");
  EXPECT_EQ(input[output_at]["call_id"], "call_1");
}

TEST(XaiVendorTurn, HttpErrorEchoingTheKeyIsRedactedEverywhere) {
  const std::string key = "xai-key-0123456789abcdef";
  testing::FakeResponsesServer server;
  TurnRoute route(server.http(), std::string(testing::FakeResponsesServer::API_PATH), xai_title(),
                  {ScriptedResponse::json(400, {{"error", "invalid key " + key}})});
  BackendProcess b(with_env({{"XAI_API_KEY", key}, {"XAI_BASE_URL", server.openai_base_url()}}));
  // The quick retries still happen, without their real pauses.
  b.call("settings/set", {{"key", "agent.retry_base_delay"}, {"value", 0.01}});
  testing::TempDir workspace;
  std::string sid = new_session(b, workspace);
  Json r = b.request("chat/prompt",
                     {{"sessionId", sid}, {"message", "hi"}, {"provider", "xai"}, {"model", "grok-4.7"}},
                     TURN_TIMEOUT);
  const std::string expected = R"(xAI HTTP 400: {"error":"invalid key [redacted]"})";
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["message"], expected) << r.dump();

  auto errors = updates_of(b, sid, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], expected);
  EXPECT_EQ(errors[0]["failureKind"], "provider_http_400");

  std::string all;
  for (const auto& line : b.lines()) all += line + "\n";
  EXPECT_EQ(all.find(key), std::string::npos);
  EXPECT_EQ(b.stderr_text().find(key), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(b.data_dir())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(key), std::string::npos) << entry.path();
  }
  // A client error gets the loop's few quick retries; every one of them was redacted.
  EXPECT_FALSE(route.turn_requests().empty());
  auto messages = b.call("session/load", {{"sessionId", sid}})["messages"];
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["role"], "user");
}

}  // namespace
}  // namespace tolva
