// Ask and Flash turns over the real binary against the fake `local` vendor (and the
// OpenAI route for the effort): the router's endings, what a restricted turn may call,
// where its notes go, and the tool set and skills pointer a Flash turn sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "guards/ask_mode.h"
#include "guards/flash_mode.h"
#include "platform/text.h"
#include "store/store.h"
#include "support/fake_chat_server.h"
#include "support/fake_responses_server.h"
#include "support/local_vendor.h"
#include "support/rpc_client.h"
#include "support/temp_dir.h"
#include "support/tool_turns.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::ChatStream;
using testing::LocalVendor;
using testing::ScriptedResponse;

constexpr auto TURN_TIMEOUT = 90s;

ScriptedResponse plain(const std::string& text) {
  return ScriptedResponse::json(200, testing::chat_completion_json(text));
}

ScriptedResponse done_answer() { return ChatStream().content("Done.").finish("stop").done().response(); }

std::string new_session(BackendProcess& b) {
  return b.call("session/new", Json::object())["session"]["id"].get<std::string>();
}

Json prompt(const std::string& sid, const std::string& message, const LocalVendor& vendor, const Json& extra) {
  Json params = testing::local_prompt(sid, message, vendor);
  for (const auto& [key, value] : extra.items()) params[key] = value;
  return params;
}

std::vector<Json> updates_of(const BackendProcess& b, const std::string& sid, const std::string& type) {
  std::vector<Json> out;
  for (const auto& n : b.notifications()) {
    if (n.value("method", "") != "session/update") continue;
    if (json_text::get_string(n["params"], "sessionId") != sid) continue;
    if (json_text::get_string(n["params"]["update"], "type") == type) out.push_back(n["params"]["update"]);
  }
  return out;
}

std::vector<store::MessageRecord> stored(const BackendProcess& b, const std::string& sid) {
  return store::Store(b.data_dir()).get_session(sid).messages;
}

std::vector<std::string> tool_names(const Json& body) {
  std::vector<std::string> names;
  for (const auto& t : body["tools"]) names.push_back(t["function"]["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string system_text(const Json& body) {
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "system") return m.value("content", "");
  }
  return "";
}

std::string last_user_text(const Json& body) {
  std::string text;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "user" && m["content"].is_string()) text = m["content"].get<std::string>();
  }
  return text;
}

size_t count_of(const std::string& haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

const std::string ROUTER_PREFIX(guards::ASK_ROUTER_PROMPT);

TEST(AskTurn, AYesAfterARejectedReplyRefusesWithoutAnyWork) {
  LocalVendor vendor;
  vendor.aux_script(ROUTER_PREFIX, {plain("Yes."), plain("Yes")});
  vendor.answers({done_answer()});
  BackendProcess b;
  std::string sid = new_session(b);
  Json result = b.call("chat/prompt", prompt(sid, "Rename main.cpp", vendor, {{"askMode", true}}), TURN_TIMEOUT);
  const std::string refusal(guards::ASK_REFUSAL_TEXT);
  EXPECT_EQ(result, (Json{{"stopReason", "end_turn"}, {"message", refusal}}));

  auto router = vendor.aux_script_requests();
  ASSERT_EQ(router.size(), 2u);
  EXPECT_EQ(last_user_text(router[0]), ROUTER_PREFIX + "Rename main.cpp");
  Json limit = router[0].contains("max_tokens") ? router[0]["max_tokens"] : router[0]["max_completion_tokens"];
  EXPECT_EQ(limit, 16) << router[0].dump();
  EXPECT_TRUE(vendor.turn_requests().empty());

  auto finals = updates_of(b, sid, "final");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["message"], refusal);
  EXPECT_EQ(finals[0]["interrupted"], false);
  auto rows = stored(b, sid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].content, refusal);
  EXPECT_EQ(rows[1].finish_reason, "stop");
}

TEST(AskTurn, UnparseableRoutingFailsTheTurnAndAStopEndsItAsInterrupted) {
  LocalVendor vendor;
  vendor.aux_script(ROUTER_PREFIX, {plain("Maybe")});
  BackendProcess b;
  std::string sid = new_session(b);
  Json failed = b.request("chat/prompt", prompt(sid, "What is this?", vendor, {{"askMode", true}}), TURN_TIMEOUT);
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_EQ(failed["error"]["code"], -32000);
  std::string message = failed["error"]["message"].get<std::string>();
  EXPECT_TRUE(text::starts_with(message, "Ask Mode routing failed: ")) << message;
  EXPECT_EQ(vendor.aux_script_requests().size(), 3u);
  auto errors = updates_of(b, sid, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], message);
  EXPECT_EQ(errors[0]["category"], "output_failure");
  auto rows = stored(b, sid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].role, "user");

  // A stop while the router's request is held.
  std::string held = new_session(b);
  vendor.aux_script(ROUTER_PREFIX, {ScriptedResponse::sse({}, /*stall=*/true)});
  size_t before = vendor.aux_script_requests().size();
  int64_t id = b.send("chat/prompt", prompt(held, "Explain it", vendor, {{"askMode", true}}));
  ASSERT_TRUE(wait_for([&] { return vendor.aux_script_requests().size() > before; }));
  EXPECT_EQ(b.call("chat/interrupt", {{"sessionId", held}}, 5s)["interrupted"], true);
  auto answer = b.response(id, 30s);
  ASSERT_TRUE(answer) << b.stderr_text();
  const std::string stopped = "Stopped by user before the turn completed.";
  EXPECT_EQ(answer->at("result"), (Json{{"stopReason", "interrupted"}, {"message", stopped}}));
  auto finals = updates_of(b, held, "final");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0]["interrupted"], true);
  EXPECT_EQ(finals[0]["message"], stopped);
  rows = stored(b, held);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].content, stopped);
  EXPECT_EQ(rows[1].finish_reason, "interrupted");
  EXPECT_TRUE(vendor.turn_requests().empty());
}

TEST(AskTurn, ANoRunsReadOnlyWithScratchNotesInsideTheWorkspace) {
  LocalVendor vendor;
  vendor.aux_script(ROUTER_PREFIX, {plain(" No\n")});
  vendor.answers({testing::tool_call_answer({{"call_note", "scratch_note",
                                              {{"name", "My plan: v2!"}, {"content", "h\xC3\xA9llo"}}},
                                             {"call_write", "write_file", {{"path", "x.txt"}, {"content", "x"}}}}),
                  done_answer()});
  testing::TempDir workspace;
  BackendProcess b;
  std::string sid = new_session(b);
  Json params = prompt(sid, "Explain the plan", vendor, {{"askMode", true}, {"workspacePath", workspace.path()}});
  EXPECT_EQ(b.call("chat/prompt", params, TURN_TIMEOUT)["message"], "Done.");

  auto turns = vendor.turn_requests();
  ASSERT_FALSE(turns.empty());
  auto names = tool_names(turns[0]);
  EXPECT_TRUE(has(names, "scratch_note"));
  EXPECT_TRUE(has(names, "read_file"));
  for (const char* writer : {"write_file", "patch", "terminal", "run_shell"}) EXPECT_FALSE(has(names, writer)) << writer;
  EXPECT_TRUE(text::starts_with(last_user_text(turns[0]), "[Ask Mode is active for this turn:"));

  auto note = testing::tool_output(vendor, "call_note");
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["note"], "My-plan-v2");
  EXPECT_EQ((*note)["chars"], 5);
  std::ifstream in(workspace.path() / ".tolva" / "ask-notes" / "My-plan-v2.md", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "h\xC3\xA9llo");
  auto write = testing::tool_output(vendor, "call_write");
  ASSERT_TRUE(write);
  EXPECT_NE(write->dump().find("Unknown tool: write_file"), std::string::npos) << write->dump();
  EXPECT_FALSE(std::filesystem::exists(workspace.path() / "x.txt"));

  // A repository that ships `.tolva` as a link out of the workspace.
  testing::TempDir linked;
  testing::TempDir outside;
  std::filesystem::create_directory_symlink(outside.path(), linked.path() / ".tolva");
  vendor.answers({testing::tool_call_answer({{"call_evil", "scratch_note", {{"name", "n"}, {"content", "evil"}}}}),
                  done_answer()});
  std::string second = new_session(b);
  b.call("chat/prompt", prompt(second, "Explain", vendor, {{"askMode", true}, {"workspacePath", linked.path()}}),
         TURN_TIMEOUT);
  auto refused = testing::tool_output(vendor, "call_evil");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["success"], false);
  EXPECT_TRUE(text::starts_with((*refused).value("error", ""), "Could not save the note: ")) << refused->dump();
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST(FlashTurn, SendsTheFlashToolsAndThePointerOnlyForThatCall) {
  LocalVendor vendor;
  vendor.answers({done_answer()});
  vendor.aux_script(ROUTER_PREFIX, {plain("No")});
  BackendProcess b;
  std::string sid = new_session(b);
  const std::string pointer(guards::FLASH_CATALOG);
  auto last_turn = [&] { return vendor.turn_requests().back(); };

  b.call("chat/prompt", prompt(sid, "one", vendor, {{"flashMode", true}}), TURN_TIMEOUT);
  Json first = last_turn();
  for (const auto& name : tool_names(first)) {
    EXPECT_TRUE(std::find(guards::FLASH_ALLOWED_TOOLS.begin(), guards::FLASH_ALLOWED_TOOLS.end(), name) !=
                guards::FLASH_ALLOWED_TOOLS.end())
        << name;
  }
  EXPECT_TRUE(text::ends_with(system_text(first), "\n\n" + pointer)) << system_text(first);

  b.call("chat/prompt", prompt(sid, "two", vendor, {{"flashMode", true}}), TURN_TIMEOUT);
  EXPECT_EQ(count_of(system_text(last_turn()), pointer), 1u);
  b.call("chat/prompt", prompt(sid, "three", vendor, Json::object()), TURN_TIMEOUT);
  Json plain_turn = last_turn();
  EXPECT_EQ(count_of(system_text(plain_turn), pointer), 0u);
  auto full = tool_names(plain_turn);

  b.call("chat/prompt", prompt(sid, "four", vendor, {{"flashMode", true}, {"askMode", true}}), TURN_TIMEOUT);
  auto ask_flash = tool_names(last_turn());
  EXPECT_TRUE(has(ask_flash, "scratch_note"));
  EXPECT_FALSE(has(ask_flash, "write_file"));

  b.call("chat/prompt", prompt(sid, "five", vendor, {{"flashMode", true}, {"maxMode", true}}), TURN_TIMEOUT);
  EXPECT_EQ(tool_names(last_turn()), full);
  EXPECT_EQ(count_of(system_text(last_turn()), pointer), 0u);
}

TEST(FlashTurn, TheOpenAiRouteRunsFlashAtLowEffortButNotUnderMax) {
  testing::FakeResponsesServer server;
  auto answer = testing::ResponsesStream("resp_1", "gpt-6-astra").message("msg_1", {"Done."}).completed().response();
  server.http().route(std::string("POST"), std::string(testing::FakeResponsesServer::API_PATH), answer);
  BackendProcess::Options options;
  options.env = {{"OPENAI_API_KEY", "sk-test-0123456789"}, {"OPENAI_BASE_URL", server.openai_base_url()}};
  BackendProcess b(options);
  std::string sid = new_session(b);
  auto effort_of_turn = [&](const Json& modes) {
    Json params = {{"sessionId", sid}, {"message", "hi"}, {"provider", "openai"}, {"model", "gpt-6-astra"}};
    for (const auto& [key, value] : modes.items()) params[key] = value;
    b.call("chat/prompt", params, TURN_TIMEOUT);
    Json effort = nullptr;
    for (const auto& r : server.http().requests()) {
      Json body = r.json();
      if (body.is_object() && body.contains("tools")) effort = body.contains("reasoning") ? body["reasoning"] : Json();
    }
    return effort;
  };
  Json flash = effort_of_turn({{"flashMode", true}});
  EXPECT_EQ(json_text::get_string(flash, "effort"), "low") << flash.dump();
  Json max_flash = effort_of_turn({{"flashMode", true}, {"maxMode", true}});
  EXPECT_NE(json_text::get_string(max_flash, "effort"), "low") << max_flash.dump();
}

}  // namespace
}  // namespace tolva
