// Context management over the real binary on the `local` vendor: context/status, the
// typed ledger across turns, session compaction, and the proofs that a failed, stopped
// or killed compaction never loses or half-changes the session.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/text.h"
#include "store/store.h"
#include "support/fake_chat_server.h"
#include "support/local_vendor.h"
#include "support/rpc_client.h"
#include "support/temp_dir.h"
#include "support/tool_turns.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::ChatStream;
using testing::ScriptedResponse;

constexpr const char* PREAMBLE =
    "[Context summary of earlier conversation, for reference only. Resume from '## Active Task'. The most recent "
    "messages appear after this summary and are authoritative where they conflict.]";
constexpr const char* EMPTY_LEDGER =
    "{\"task\": {\"goal\": \"\", \"constraints\": []}, \"decisions\": [], \"open_threads\": [], "
    "\"failure_memory\": [], \"file_map\": []}";

std::string system_text(const Json& body) {
  Json messages = json_text::get_array(body, "messages");
  if (messages.empty() || json_text::get_string(messages[0], "role") != "system") return "";
  return json_text::get_string(messages[0], "content");
}

std::string last_user_text(const Json& body) {
  Json messages = json_text::get_array(body, "messages");
  for (size_t i = messages.size(); i-- > 0;) {
    if (json_text::get_string(messages[i], "role") == "user") return json_text::get_string(messages[i], "content");
  }
  return "";
}

// A local server that tells the turn's calls (tools offered), ledger and summary calls
// (by their instructions) and title calls apart, answering each from its own script
// (the last answer repeats).
class ContextVendor {
 public:
  enum Kind { TURN, LEDGER, SUMMARY, TITLE };

  ContextVendor() {
    server_.http().route_handler("POST", server_.chat_path(), [this](const testing::RecordedRequest& r) {
      Json body = r.json();
      Kind kind = kind_of(body);
      std::lock_guard lock(mu_);
      bodies_[kind].push_back(body);
      if (scripts_[kind].empty()) return ScriptedResponse::json(200, testing::chat_completion_json("Context test"));
      auto& script = scripts_[kind];
      size_t i = std::min(next_[kind]++, script.size() - 1);
      return script[i](body);
    });
  }

  using Answer = std::function<ScriptedResponse(const Json& body)>;
  void script(Kind kind, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    scripts_[kind] = std::move(answers);
    next_[kind] = 0;
  }
  static Answer text(std::string content) {
    return [content](const Json&) { return ChatStream().content(content).finish("stop").done().response(); };
  }
  static Answer plain(std::string content) {
    return [content](const Json&) { return ScriptedResponse::json(200, testing::chat_completion_json(content)); };
  }
  std::vector<Json> bodies(Kind kind) {
    std::lock_guard lock(mu_);
    return bodies_[kind];
  }
  Json prompt(const std::string& session_id, const std::string& message, const std::string& turn_id = "") const {
    Json params{{"sessionId", session_id}, {"message", message}, {"provider", "local"}, {"model", "test-model"},
                {"localBaseUrl", server_.api_root()}};
    if (!turn_id.empty()) params["turnId"] = turn_id;
    return params;
  }
  testing::FakeChatServer& server() { return server_; }

 private:
  static Kind kind_of(const Json& body) {
    if (body.contains("tools")) return TURN;
    std::string system = system_text(body);
    if (system.starts_with("You maintain the working-state ledger")) return LEDGER;
    if (system.starts_with("You compress a long AI-agent conversation")) return SUMMARY;
    return TITLE;
  }

  std::mutex mu_;
  std::map<Kind, std::vector<Answer>> scripts_;
  std::map<Kind, size_t> next_;
  std::map<Kind, std::vector<Json>> bodies_;
  testing::FakeChatServer server_;  // last: its handler threads use the members above
};

// Waits for a condition (checking it every few milliseconds), at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string new_session(BackendProcess& b) { return b.call("session/new")["session"]["id"].get<std::string>(); }

Json turn(BackendProcess& b, ContextVendor& v, const std::string& sid, const std::string& message,
          const std::string& turn_id = "") {
  return b.call("chat/prompt", v.prompt(sid, message, turn_id), 120s);
}

// Messages of a session's stored rows, as `store` reads them.
std::string stored_state(const std::filesystem::path& data_dir, const std::string& sid) {
  store::Store peer(data_dir);
  auto summary = peer.get_context_summary(sid);
  Json state = Json::object();
  state["summary"] = summary.summary ? Json(*summary.summary) : Json(nullptr);
  state["cutoff"] = summary.compacted_through_id ? Json(*summary.compacted_through_id) : Json(nullptr);
  auto ledger = peer.get_context_ledger(sid);
  state["ledger"] = ledger ? Json(*ledger) : Json(nullptr);
  Json messages = Json::array();
  for (const auto& m : peer.get_session(sid).messages) messages.push_back(m.to_json());
  state["messages"] = messages;
  return json_text::wire(state);
}

TEST(ContextStatus, FreshSessionThresholdFloorAndErrors) {
  BackendProcess b;
  std::string sid = new_session(b);
  EXPECT_EQ(b.call("context/status", {{"sessionId", sid}}),
            (Json{{"replayTokens", 0}, {"thresholdTokens", 30000}, {"usagePercent", 0.0}, {"hasSummary", false},
                  {"compactedThroughId", nullptr}, {"replayMessageCount", 0}}));
  {
    store::Store peer(b.data_dir());
    peer.set_setting("context.threshold_tokens", 100);
    peer.append_message(sid, store::NewMessage::from_json({{"role", "user"}, {"content", "12345678901234567890"}}));
  }
  Json status = b.call("context/status", {{"sessionId", sid}});
  EXPECT_EQ(status["thresholdTokens"], 2000);
  EXPECT_EQ(status["replayTokens"], 5);
  EXPECT_EQ(status["usagePercent"], 0.2);
  EXPECT_EQ(status["replayMessageCount"], 1);

  Json missing = b.request("context/status", Json::object());
  EXPECT_EQ(missing["error"]["code"], -32602);
  EXPECT_EQ(missing["error"]["message"], "sessionId is required");
  Json unknown = b.request("context/status", {{"sessionId", "nope"}});
  EXPECT_EQ(unknown["error"]["code"], -32004);
  EXPECT_EQ(unknown["error"]["message"], "Session not found: nope");
}

// The ledger model's reply: a fenced ledger amid prose.
std::string ledger_reply() {
  Json decisions = Json::array();
  for (int i = 0; i < 15; ++i) decisions.push_back({{"decision", "decision " + std::to_string(i)}, {"rationale", "r"}});
  Json ledger = {{"task", {{"goal", "Build the \xc3\x9cn\xc3\xaf" "code parser"}, {"constraints", {"never use regex"}}}},
                 {"decisions", decisions},
                 {"open_threads", Json::array({{{"question", "q"}, {"blocking", "false"}}})},
                 {"failure_memory", Json::array()},
                 {"file_map", Json::array()}};
  return "Here is the ledger:\n```json\n" + json_text::wire(ledger) + "\n```\nHope this helps.";
}

TEST(LedgerTurns, OldTurnsFoldIntoTheLedgerAndReplayFromIt) {
  ContextVendor v;
  auto reply = [](int t) { return "reply " + std::to_string(t) + " " + std::string(35000, 'r'); };
  v.script(ContextVendor::TURN, {ContextVendor::text(reply(1)), ContextVendor::text(reply(2)),
                                 ContextVendor::text(reply(3)), ContextVendor::text(reply(4))});
  v.script(ContextVendor::LEDGER, {ContextVendor::plain(ledger_reply()), ContextVendor::plain("no json here")});
  BackendProcess b;
  std::string sid = new_session(b);
  for (int t = 1; t <= 3; ++t) turn(b, v, sid, "turn " + std::to_string(t) + " question");

  auto ledger_calls = v.bodies(ContextVendor::LEDGER);
  ASSERT_EQ(ledger_calls.size(), 1u);
  EXPECT_EQ(ledger_calls[0]["max_tokens"], 1800);
  std::string sent = last_user_text(ledger_calls[0]);
  EXPECT_TRUE(sent.starts_with(std::string("CURRENT LEDGER:\n") + EMPTY_LEDGER + "\n\nNEWLY COMPLETED TURN(S):\n"))
      << sent.substr(0, 200);
  EXPECT_NE(sent.find("user: turn 1 question"), std::string::npos);
  EXPECT_EQ(sent.find("turn 2 question"), std::string::npos);

  store::Store peer(b.data_dir());
  auto messages = peer.get_session(sid).messages;
  std::string stored = *peer.get_context_ledger(sid);
  Json ledger = Json::parse(stored);
  EXPECT_NE(stored.find("\xc3\x9cn\xc3\xaf" "code"), std::string::npos);
  EXPECT_EQ(ledger["decisions"].size(), 10u);
  EXPECT_EQ(ledger["open_threads"][0]["blocking"], true);
  auto summary = peer.get_context_summary(sid);
  EXPECT_TRUE(summary.summary->starts_with("## Active Task\nBuild the \xc3\x9cn\xc3\xaf" "code parser"));
  EXPECT_EQ(summary.compacted_through_id, messages[1].id);  // turn 1's reply

  const std::string before_turn4 = json_text::wire(ledger);
  turn(b, v, sid, "turn 4 question");
  Json main = v.bodies(ContextVendor::TURN).back();
  Json sent_messages = main["messages"];
  EXPECT_EQ(sent_messages[0]["role"], "system");
  std::string first = json_text::get_string(sent_messages[1], "content");
  EXPECT_TRUE(first.starts_with(PREAMBLE));
  EXPECT_NE(first.find("- [blocking] q"), std::string::npos);
  EXPECT_EQ(json_text::get_string(sent_messages[2], "content"), "turn 1 question");
  std::string all = json_text::wire(sent_messages);
  EXPECT_EQ(all.find("reply 1 "), std::string::npos) << "turn 1's reply came back";
  EXPECT_NE(all.find("reply 2 "), std::string::npos);
  EXPECT_TRUE(v.bodies(ContextVendor::SUMMARY).empty()) << "prose compaction ran beside the ledger";

  // Turn 4's update: the stored characters go out unescaped; three unparsable replies
  // leave everything as it was and the turn ends normally.
  ledger_calls = v.bodies(ContextVendor::LEDGER);
  ASSERT_EQ(ledger_calls.size(), 4u);
  EXPECT_NE(last_user_text(ledger_calls[1]).find("\"goal\": \"Build the \xc3\x9cn\xc3\xaf" "code parser\""),
            std::string::npos);
  EXPECT_EQ(json_text::wire(Json::parse(*peer.get_context_ledger(sid))), before_turn4);
  EXPECT_EQ(peer.get_context_summary(sid).compacted_through_id, messages[1].id);
}

TEST(SessionCompaction, OldestMessagesFoldIntoASummaryBeforeTheTurn) {
  struct Case {
    const char* name;
    bool tool_pair_at_cut;
    size_t folded;
  };
  for (const Case& c : {Case{"plain", false, 9}, Case{"tool step at the cut", true, 8}}) {
    SCOPED_TRACE(c.name);
    ContextVendor v;
    v.script(ContextVendor::TURN, {ContextVendor::text("answer")});
    v.script(ContextVendor::SUMMARY, {ContextVendor::plain("## Active Task\nsummarised")});
    BackendProcess b;
    std::string sid = new_session(b);
    {
      store::Store peer(b.data_dir());
      peer.set_setting("context.ledger_start_tokens", 10000000);
      for (int i = 0; i < 20; ++i) {
        Json m = {{"role", i % 2 == 0 ? "user" : "assistant"},
                  {"content", "m" + std::to_string(i) + " " + std::string(7000, 'x')},
                  {"turn_id", "t" + std::to_string(i / 2)}};
        if (c.tool_pair_at_cut && i == 8) {
          m = {{"role", "assistant"}, {"content", ""}, {"turn_id", "t4"},
               {"tool_calls", Json::array({{{"type", "function_call"}, {"call_id", "c9"}, {"name", "terminal"},
                                            {"arguments", "{}"}}})}};
        }
        if (c.tool_pair_at_cut && i == 9) {
          m = {{"role", "tool"}, {"content", "m9 " + std::string(7000, 'x')}, {"turn_id", "t4"},
               {"tool_call_id", "c9"}, {"tool_name", "terminal"}};
        }
        peer.append_message(sid, store::NewMessage::from_json(m));
      }
    }
    turn(b, v, sid, "next question");
    auto summaries = v.bodies(ContextVendor::SUMMARY);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["max_tokens"], 1500);
    std::string sent = last_user_text(summaries[0]);
    EXPECT_TRUE(sent.starts_with("Summarize this conversation so far:\n\n"));
    EXPECT_NE(sent.find("m" + std::to_string(c.folded - 1) + " "), std::string::npos);
    EXPECT_EQ(sent.find("m" + std::to_string(c.folded) + " "), std::string::npos);

    Json main = v.bodies(ContextVendor::TURN).back();
    std::string all = json_text::wire(main["messages"]);
    EXPECT_TRUE(json_text::get_string(main["messages"][1], "content").starts_with(PREAMBLE));
    EXPECT_EQ(all.find("m0 "), std::string::npos);
    if (c.tool_pair_at_cut) {
      EXPECT_NE(all.find("\"c9\""), std::string::npos) << "the kept step lost its call";
      EXPECT_NE(all.find("m9 "), std::string::npos) << "the kept result was not replayed";
    }
    Json status = b.call("context/status", {{"sessionId", sid}});
    EXPECT_EQ(status["hasSummary"], true);
    store::Store peer(b.data_dir());
    EXPECT_EQ(status["compactedThroughId"], peer.get_session(sid).messages[c.folded - 1].id);
  }
}

// Twenty stored messages over the threshold, no ledger.
std::string seeded_session(BackendProcess& b) {
  std::string sid = new_session(b);
  store::Store peer(b.data_dir());
  peer.set_setting("context.ledger_start_tokens", 10000000);
  for (int i = 0; i < 20; ++i) {
    peer.append_message(sid, store::NewMessage::from_json({{"role", i % 2 == 0 ? "user" : "assistant"},
                                                           {"content", "m" + std::to_string(i) + std::string(7000, 'x')},
                                                           {"turn_id", "t" + std::to_string(i / 2)}}));
  }
  return sid;
}

TEST(SessionCompaction, AFailedOrStoppedSummaryLeavesTheSessionAndTheReplayAsBefore) {
  // The replay a turn sends when no compaction is attempted at all.
  ContextVendor quiet;
  quiet.script(ContextVendor::TURN, {ContextVendor::text("answer")});
  BackendProcess reference;
  std::string ref_sid = seeded_session(reference);
  store::Store(reference.data_dir()).set_setting("context.threshold_tokens", 10000000);
  turn(reference, quiet, ref_sid, "next question", "turn-after-seed");
  Json expected = quiet.bodies(ContextVendor::TURN).back()["messages"];

  ContextVendor v;
  v.script(ContextVendor::TURN, {ContextVendor::text("answer")});
  v.script(ContextVendor::SUMMARY, {[](const Json&) { return ScriptedResponse::json(400, {{"error", "bad"}}); }});
  BackendProcess b;
  std::string sid = seeded_session(b);
  const std::string before = stored_state(b.data_dir(), sid);
  turn(b, v, sid, "next question", "turn-after-seed");
  ASSERT_FALSE(v.bodies(ContextVendor::SUMMARY).empty());
  // The sessions differ only in their ids and data folders.
  std::string sent = json_text::wire(v.bodies(ContextVendor::TURN).back()["messages"]);
  std::string wanted = text::replace_all(json_text::wire(expected), ref_sid, sid);
  wanted = text::replace_all(wanted, reference.data_dir().string(), b.data_dir().string());
  EXPECT_EQ(sent, wanted);
  for (size_t i = 0; i < std::min(sent.size(), wanted.size()); ++i) {
    if (sent[i] != wanted[i]) {
      ADD_FAILURE() << "differs at " << i << ": " << sent.substr(i > 200 ? i - 200 : 0, 400) << "\n---\n"
                    << wanted.substr(i > 200 ? i - 200 : 0, 400);
      break;
    }
  }
  // Only the turn's own two rows were added.
  store::Store peer(b.data_dir());
  auto after = Json::parse(stored_state(b.data_dir(), sid));
  auto was = Json::parse(before);
  EXPECT_EQ(after["summary"], was["summary"]);
  EXPECT_EQ(after["cutoff"], was["cutoff"]);
  EXPECT_EQ(after["ledger"], was["ledger"]);
  ASSERT_EQ(after["messages"].size(), was["messages"].size() + 2);
  for (size_t i = 0; i < was["messages"].size(); ++i) EXPECT_EQ(after["messages"][i], was["messages"][i]);

  // A stop while the summary call is pending abandons it at once and changes nothing.
  v.script(ContextVendor::SUMMARY, {[](const Json&) { return ScriptedResponse::sse({}, true); }});
  const std::string before_stop = stored_state(b.data_dir(), sid);
  size_t summaries = v.bodies(ContextVendor::SUMMARY).size();
  int64_t id = b.send("chat/prompt", v.prompt(sid, "stop me"));
  ASSERT_TRUE(eventually([&] { return v.bodies(ContextVendor::SUMMARY).size() > summaries; }, 30s));
  b.call("chat/interrupt", {{"sessionId", sid}});
  auto answer = b.response(id, 60s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["stopReason"], "interrupted");
  auto stopped = Json::parse(stored_state(b.data_dir(), sid));
  auto was_stop = Json::parse(before_stop);
  EXPECT_EQ(stopped["summary"], was_stop["summary"]);
  EXPECT_EQ(stopped["cutoff"], was_stop["cutoff"]);
}

TEST(SessionCompaction, ABackendKilledDuringCompactionRestartsConsistent) {
  testing::TempDir home;
  BackendProcess::Options same_home;
  same_home.home = home.path();
  ContextVendor v;
  v.script(ContextVendor::TURN, {ContextVendor::text("answer")});
  v.script(ContextVendor::SUMMARY, {[](const Json&) { return ScriptedResponse::sse({}, true); }});
  std::string sid;
  {
    BackendProcess first(same_home);
    sid = seeded_session(first);
    first.send("chat/prompt", v.prompt(sid, "next question"));
    ASSERT_TRUE(eventually([&] { return !v.bodies(ContextVendor::SUMMARY).empty(); }, 30s));
    ASSERT_TRUE(first.signal(SIGKILL));
    ASSERT_TRUE(first.wait_exit(30s).has_value());
  }
  BackendProcess second(same_home);
  Json loaded = second.call("session/load", {{"sessionId", sid}});
  EXPECT_EQ(loaded["messages"].size(), 21u);  // the seeded rows and the turn's user message
  Json status = second.call("context/status", {{"sessionId", sid}});
  EXPECT_EQ(status["hasSummary"], false);
  EXPECT_EQ(status["compactedThroughId"], nullptr);
  // The next turn compacts and answers as if nothing had happened.
  v.script(ContextVendor::SUMMARY, {ContextVendor::plain("## Active Task\nresumed")});
  EXPECT_EQ(turn(second, v, sid, "again")["stopReason"], "end_turn");
  status = second.call("context/status", {{"sessionId", sid}});
  EXPECT_EQ(status["hasSummary"], true);
  EXPECT_NE(status["compactedThroughId"], nullptr);
}

// A ledger model that keeps the task it is given and records one decision per fold;
// on the first fold it takes the task from the first user line of the transcript.
ScriptedResponse echoing_ledger_model(const Json& body) {
  std::string sent = last_user_text(body);
  const std::string head = "CURRENT LEDGER:\n";
  size_t end = sent.find("\n\nNEWLY COMPLETED TURN(S):\n");
  Json ledger = Json::parse(sent.substr(head.size(), end - head.size()));
  if (ledger["task"]["goal"] == "") {
    std::string events = sent.substr(end);
    size_t start = events.find("user: ") + 6;
    std::string first = events.substr(start, events.find('\n', start) - start);
    ledger["task"] = {{"goal", "translate the docs"}, {"constraints", {first}}};
  }
  ledger["decisions"].push_back({{"decision", "fold " + std::to_string(ledger["decisions"].size() + 1)}});
  return ScriptedResponse::json(200, testing::chat_completion_json(json_text::wire(ledger)));
}

TEST(LedgerTurns, StandingInstructionsSurviveThreeFolds) {
  const std::string instruction = "Always answer in French and never touch the tests folder.";
  ContextVendor v;
  v.script(ContextVendor::TURN, {ContextVendor::text(std::string(9000, 'r'))});
  v.script(ContextVendor::LEDGER, {echoing_ledger_model});
  BackendProcess b;
  std::string sid = new_session(b);
  {
    store::Store peer(b.data_dir());
    peer.set_setting("context.ledger_keep_turns", 1);
    peer.set_setting("context.ledger_start_tokens", 2000);
  }
  turn(b, v, sid, instruction);
  for (int t = 2; t <= 4; ++t) turn(b, v, sid, "step " + std::to_string(t));
  ASSERT_EQ(v.bodies(ContextVendor::LEDGER).size(), 3u);

  store::Store peer(b.data_dir());
  Json ledger = Json::parse(*peer.get_context_ledger(sid));
  EXPECT_EQ(ledger["task"]["constraints"], Json::array({instruction}));
  EXPECT_EQ(ledger["decisions"].size(), 3u);
  turn(b, v, sid, "step 5");
  Json messages = v.bodies(ContextVendor::TURN).back()["messages"];
  std::string summary = json_text::get_string(messages[1], "content");
  EXPECT_NE(summary.find("Constraints:\n- " + instruction), std::string::npos) << summary;
  EXPECT_EQ(json_text::get_string(messages[2], "content"), instruction);
}

// The tool message of `call_id` in a chat request body, or "" when it has none.
std::string tool_message(const Json& body, const std::string& call_id) {
  for (const auto& m : json_text::get_array(body, "messages")) {
    if (json_text::get_string(m, "role") == "tool" && json_text::get_string(m, "tool_call_id") == call_id) {
      return json_text::get_string(m, "content");
    }
  }
  return "";
}

TEST(LocalOverflow, OneRetryAfterTruncatingOlderOutputsElseTheError) {
  testing::TempDir workspace;
  std::ofstream(workspace.path() / "big.txt") << std::string(24000, 'b');
  auto overflow = [](const Json&) {
    return ScriptedResponse::json(400, {{"error", {{"message", "maximum context length is 8192 tokens"}}}});
  };
  auto read = [](const Json&) {
    return testing::tool_call_answer({{"read1", "read_file", {{"path", "big.txt"}}}});
  };
  ContextVendor v;
  BackendProcess b;
  std::string sid = b.call("session/new", {{"workspacePath", workspace.path().string()}})["session"]["id"];

  v.script(ContextVendor::TURN, {read, ContextVendor::text("Done."), overflow, ContextVendor::text("Recovered.")});
  turn(b, v, sid, "read the file");
  EXPECT_EQ(turn(b, v, sid, "and now?")["message"], "Recovered.");
  auto bodies = v.bodies(ContextVendor::TURN);
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_GT(tool_message(bodies[2], "read1").size(), 24000u);
  EXPECT_EQ(tool_message(bodies[3], "read1"), "[older tool output truncated]");

  // The current run's own last output is all there is: nothing can go.
  std::string fresh = b.call("session/new", {{"workspacePath", workspace.path().string()}})["session"]["id"];
  v.script(ContextVendor::TURN, {read, overflow});
  Json failed = b.request("chat/prompt", v.prompt(fresh, "read it"), 120s);
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  std::string message = failed["error"]["message"];
  EXPECT_TRUE(message.starts_with(
      "Local model context window exceeded and no further history could be truncated. Provider error: "))
      << message;
  EXPECT_EQ(v.bodies(ContextVendor::TURN).size(), 6u);
}

}  // namespace
}  // namespace tolva
