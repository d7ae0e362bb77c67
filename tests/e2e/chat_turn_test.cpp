// Whole chat turns over the real binary against fake vendor servers: the events a
// turn sends and their order, what it stores, stops, tool calls and the failure paths.
#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_chat_server.h"
#include "support/fake_responses_server.h"
#include "support/local_vendor.h"
#include "support/rpc_client.h"
#include "support/temp_dir.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::ChatStream;
using testing::ChatToolDelta;
using testing::FakeChatServer;
using testing::LocalVendor;
using testing::RecordedRequest;
using testing::ScriptedResponse;

std::string update_type(const Json& n) {
  if (n.value("method", "") != "session/update") return "";
  return json_text::get_string(n["params"]["update"], "type");
}

// The session/update notifications of one session, as {type, update} in order.
std::vector<Json> updates(const BackendProcess& b, const std::string& session_id) {
  std::vector<Json> out;
  for (const auto& n : b.notifications()) {
    if (n.value("method", "") != "session/update") continue;
    if (json_text::get_string(n["params"], "sessionId") != session_id) continue;
    out.push_back(n["params"]["update"]);
  }
  return out;
}

std::string run_event_type(const Json& update) {
  if (update.value("type", "") != "run_graph") return "";
  return json_text::get_string(update["event"], "type");
}

std::string new_session(BackendProcess& b, const Json& params = Json::object()) {
  return b.call("session/new", params)["session"]["id"].get<std::string>();
}

TEST(ChatTurn, PlainTurnStreamsFinalBeforeCompletedAndStoresBothRows) {
  LocalVendor vendor;
  const std::string reply = "Hello \xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80";
  vendor.answers({ChatStream().content("Hello ").content("\xc3\xa9 \xe2\x9c\x93 ").content("\xf0\x9f\x98\x80")
                      .finish("stop").done().response()});
  BackendProcess b;
  std::string sid = new_session(b);
  Json result = b.call("chat/prompt", testing::local_prompt(sid, "  Say hello \xc3\xa9  ", vendor), 60s);
  EXPECT_EQ(result, (Json{{"stopReason", "end_turn"}, {"message", reply}}));

  auto title = b.wait_notification([](const Json& n) { return update_type(n) == "session_title"; }, 20s);
  ASSERT_TRUE(title);
  EXPECT_EQ(title->at("params").at("update").at("title"), "Greeting the user");

  auto events = updates(b, sid);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(run_event_type(events.front()), "run_started");
  std::string streamed;
  int final_at = -1, completed_at = -1, last_chunk = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    const Json& u = events[i];
    if (u["type"] == "agent_message_chunk") {
      streamed += u["delta"].get<std::string>();
      last_chunk = static_cast<int>(i);
    }
    if (u["type"] == "final") final_at = static_cast<int>(i);
    if (run_event_type(u) == "run_completed") completed_at = static_cast<int>(i);
    if (u["type"] == "run_graph" && u["event"]["node"].is_object()) {
      std::string kind = u["event"]["node"].value("kind", "");
      EXPECT_NE(kind, "tool");
      EXPECT_NE(kind, "system");
    }
  }
  EXPECT_EQ(streamed, reply);
  ASSERT_GE(final_at, 0);
  EXPECT_LT(last_chunk, final_at);
  EXPECT_LT(final_at, completed_at);
  EXPECT_EQ(events[final_at], (Json{{"type", "final"}, {"message", reply}, {"interrupted", false},
                                    {"outputFailureKind", nullptr}}));

  Json loaded = b.call("session/load", {{"sessionId", sid}});
  auto messages = loaded["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"], "Say hello \xc3\xa9");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["content"], reply);
  std::string turn_id = messages[0]["turnId"].get<std::string>();
  EXPECT_EQ(messages[1]["turnId"], turn_id);

  Json detail = b.call("run_graph/detail", {{"sessionId", sid}, {"turnId", turn_id}});
  std::map<std::string, Json> nodes;
  for (const auto& node : detail["nodes"]) nodes[node["id"].get<std::string>()] = node;
  ASSERT_TRUE(nodes.count("inline-title")) << detail.dump();
  ASSERT_TRUE(nodes.count("linear-1")) << detail.dump();
  EXPECT_EQ(nodes["linear-1"]["status"], "completed");
  int llm_under_linear = 0;
  for (const auto& [id, node] : nodes) {
    EXPECT_NE(node["kind"], "tool");
    if (node["kind"] == "llm" && node["parentId"] == "linear-1") ++llm_under_linear;
  }
  EXPECT_GE(llm_under_linear, 1);
  EXPECT_TRUE(b.stdout_ascii_only());
}

TEST(ChatTurn, ToolCallsWriteActionRowsAndTheFile) {
  LocalVendor vendor;
  testing::TempDir workspace;
  Json args = {{"path", "hello.txt"}, {"content", "hi there\n"}};
  vendor.answers({ChatStream()
                      .tool_calls({{0, std::string("call_1"), std::string("write_file"), json_text::wire(args)}})
                      .finish("tool_calls")
                      .done()
                      .response(),
                  ChatStream().content("Wrote hello.txt.").finish("stop").done().response()});
  BackendProcess b;
  std::string sid = new_session(b, {{"workspacePath", workspace.path().string()}});
  Json result = b.call("chat/prompt", testing::local_prompt(sid, "write the file", vendor), 60s);
  EXPECT_EQ(result["message"], "Wrote hello.txt.");
  std::ifstream in(workspace.path() / "hello.txt");
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, "hi there\n");

  auto turns = vendor.turn_requests();
  ASSERT_EQ(turns.size(), 2u);
  std::string second = turns[1].dump();
  EXPECT_NE(second.find("call_1"), std::string::npos);

  Json loaded = b.call("session/load", {{"sessionId", sid}});
  std::string turn_id = loaded["messages"][0]["turnId"].get<std::string>();
  Json actions = b.call("actions/list", {{"sessionId", sid}, {"turnId", turn_id}});
  ASSERT_TRUE(actions["actions"].is_array()) << actions.dump();
  ASSERT_FALSE(actions["actions"].empty()) << actions.dump();
  EXPECT_NE(actions.dump().find("hello.txt"), std::string::npos);
  bool sent_actions = false;
  for (const auto& u : updates(b, sid)) sent_actions = sent_actions || u["type"] == "actions_updated";
  EXPECT_TRUE(sent_actions);
}

TEST(ChatTurn, InterruptDuringAHeldCallAnswersPromptly) {
  LocalVendor vendor;
  vendor.answers({ChatStream().content("Partial ").response(/*stall=*/true)});
  BackendProcess b;
  std::string sid = new_session(b);
  int64_t id = b.send("chat/prompt", testing::local_prompt(sid, "take your time", vendor));
  ASSERT_TRUE(b.wait_notification([](const Json& n) { return update_type(n) == "agent_message_chunk"; }, 30s));
  Json stop = b.call("chat/interrupt", {{"sessionId", sid}}, 5s);
  EXPECT_EQ(stop["interrupted"], true);
  auto start = std::chrono::steady_clock::now();
  auto answer = b.response(id, 10s);
  ASSERT_TRUE(answer) << b.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // generous: "does not hang"
  EXPECT_EQ(answer->at("result"),
            (Json{{"stopReason", "interrupted"}, {"message", "Stopped by user before the turn completed."}}));
  auto events = updates(b, sid);
  bool after_final = false;
  for (const auto& u : events) {
    if (u["type"] == "final") {
      EXPECT_EQ(u["interrupted"], true);
      after_final = true;
    } else if (after_final) {
      EXPECT_NE(u["type"], "agent_message_chunk");
    }
  }
  EXPECT_TRUE(after_final);
}

TEST(ChatTurn, ValidationAndConfigurationErrorsLeaveNothingBehind) {
  LocalVendor vendor;
  BackendProcess::Options options;
  options.env = {{"LOCAL_BASE_URL", ""}};
  BackendProcess b(options);
  std::string sid = new_session(b);
  Json too_many = Json::array();
  for (int i = 0; i < 21; ++i) too_many.push_back({{"id", std::to_string(i)}, {"name", "a.txt"}, {"path", "/etc/hostname"}});
  struct Case {
    Json params;
    int code;
    std::string message;
  };
  std::vector<Case> cases = {
      {{{"message", "hi"}}, -32602, "sessionId is required"},
      {{{"sessionId", sid}, {"message", "   "}}, -32602, "message or attachment is required"},
      {{{"sessionId", "nope"}, {"message", "hi"}}, -32004, "Session not found: nope"},
      {{{"sessionId", sid}, {"message", "hi"}, {"provider", "local"}, {"model", "m"}}, -32602,
       "Local provider base URL is required"},
      {{{"sessionId", sid}, {"message", "hi"}, {"provider", "local"}}, -32602, "Local provider model is required"},
      {{{"sessionId", sid}, {"message", "hi"}, {"attachments", too_many}}, -32602,
       "You can add at most 20 attachments to a message. Please select fewer attachments."},
      {{{"sessionId", sid}, {"message", "hi"}, {"provider", "local"}, {"model", "m"}, {"localBaseUrl", "127.0.0.1:9"}},
       -32602, "Local provider base URL must be an http(s) URL"},
  };
  for (const auto& c : cases) {
    Json r = b.request("chat/prompt", c.params, 30s);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code) << c.message;
    EXPECT_EQ(r["error"]["message"], c.message);
  }
  // The configuration failures were announced: run_failed, then an error update.
  auto events = updates(b, sid);
  std::vector<std::string> kinds;
  for (const auto& u : events) kinds.push_back(u["type"] == "run_graph" ? run_event_type(u) : u["type"].get<std::string>());
  std::vector<std::string> expected = {"run_started", "run_failed", "error", "run_started", "run_failed", "error",
                                       "run_started", "run_failed", "error"};
  EXPECT_EQ(kinds, expected);
  for (const auto& u : events) {
    if (u["type"] == "error") {
      EXPECT_FALSE(u.contains("category"));
      EXPECT_TRUE(u["turnId"].is_string());
    }
  }
  EXPECT_TRUE(b.call("session/load", {{"sessionId", sid}})["messages"].empty());
  Json list = b.call("session/list");
  for (const auto& s : list["sessions"]) EXPECT_FALSE(s.contains("activeTurns")) << s.dump();
}

TEST(ChatTurn, VendorHttp400IsAFailureKindAndTheKeyNeverShows) {
  LocalVendor vendor;
  const std::string key = "sk-local-secret-0123456789abcdef";
  vendor.answers({ScriptedResponse::json(400, {{"error", {{"message", "bad request for key " + key}}}})});
  BackendProcess b;
  // The quick retries still happen, without their real pauses.
  b.call("settings/set", {{"key", "agent.retry_base_delay"}, {"value", 0.01}});
  std::string sid = new_session(b);
  Json params = testing::local_prompt(sid, "hi", vendor);
  params["localApiKey"] = key;
  Json r = b.request("chat/prompt", params, 60s);
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], -32603);
  std::string all;
  for (const auto& line : b.lines()) all += line + "\n";
  EXPECT_EQ(all.find(key), std::string::npos);
  EXPECT_EQ(b.stderr_text().find(key), std::string::npos);
  bool saw = false;
  for (const auto& u : updates(b, sid)) {
    if (u["type"] != "error") continue;
    saw = true;
    EXPECT_EQ(u["category"], "output_failure");
    EXPECT_EQ(u["failureKind"], "provider_http_400");
  }
  EXPECT_TRUE(saw);
  // The user's message was kept; the failed run stored no reply.
  auto messages = b.call("session/load", {{"sessionId", sid}})["messages"];
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["role"], "user");
}

TEST(ChatTurn, ClientTurnIdsAreUsedOnlyWhenSafe) {
  LocalVendor vendor;
  vendor.answers({ChatStream().content("ok").finish("stop").done().response()});
  BackendProcess b;
  std::string sid = new_session(b);
  for (const std::string& given : {std::string("abc-123"), std::string(65, 'a'), std::string("a/b"),
                                   std::string("caf\xc3\xa9")}) {
    Json params = testing::local_prompt(sid, "hi", vendor);
    params["turnId"] = given;
    b.call("chat/prompt", params, 60s);
  }
  auto messages = b.call("session/load", {{"sessionId", sid}})["messages"];
  std::vector<std::string> user_turns;
  for (const auto& m : messages)
    if (m["role"] == "user") user_turns.push_back(m["turnId"]);
  ASSERT_EQ(user_turns.size(), 4u);
  EXPECT_EQ(user_turns[0], "abc-123");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(user_turns[i].size(), 32u);
    EXPECT_EQ(user_turns[i].find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(ChatTurn, OpenAiRouteRunsATurn) {
  testing::FakeResponsesServer server;
  server.reply(testing::ResponsesStream().message("msg_1", {"Hi ", "there"}).completed());
  BackendProcess::Options options;
  options.env = {{"OPENAI_API_KEY", "sk-test-openai"}, {"OPENAI_BASE_URL", server.openai_base_url()}};
  BackendProcess b(options);
  std::string sid = new_session(b);
  Json result = b.call("chat/prompt", {{"sessionId", sid}, {"message", "hello"}}, 60s);
  EXPECT_EQ(result["message"], "Hi there");
  auto requests = server.model_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("authorization"), "Bearer sk-test-openai");
}

}  // namespace
}  // namespace tolva
