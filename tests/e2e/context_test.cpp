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
  // A failure the auxiliary client does not repeat (it has no retry-delay settings, so a
  // repeated one would wait out its real backoff).
  v.script(ContextVendor::SUMMARY, {[](const Json&) {
             return ScriptedResponse::json(401, {{"error", "authentication required"}});
           }});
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


// The details the runs' model nodes ended with, one per node (an event may be sent
// more than once), in order.
std::vector<std::string> model_node_details(const BackendProcess& b) {
  std::vector<std::string> keys, out;
  for (const auto& n : b.notifications()) {
    if (n.value("method", "") != "session/update") continue;
    const Json& update = n["params"]["update"];
    const Json* event = json_text::find(update, "event");
    if (!event || json_text::get_string(*event, "type") != "node_completed") continue;
    const Json& node = (*event)["node"];
    std::string id = json_text::get_string(node, "id");
    if (!id.starts_with("model-")) continue;
    std::string key = json_text::wire(Json::array({n["params"].value("sessionId", ""), update.value("turnId", ""),
                                                   event->value("turnId", ""), id}));
    auto at = std::find(keys.begin(), keys.end(), key);
    if (at != keys.end()) {
      out[static_cast<size_t>(at - keys.begin())] = json_text::get_string(node, "detail");
      continue;
    }
    keys.push_back(key);
    out.push_back(json_text::get_string(node, "detail"));
  }
  return out;
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

// `lines` lines of `width` characters (newline included), each starting with `word`.
std::string lines_file(const std::string& word, int lines, size_t width) {
  std::string line = word + std::string(width - word.size() - 1, '.') + "\n";
  std::string out;
  for (int i = 0; i < lines; ++i) out += line;
  return out;
}

std::string workspace_session(BackendProcess& b, const testing::TempDir& workspace) {
  return b.call("session/new", {{"workspacePath", workspace.path().string()}})["session"]["id"];
}

// A summariser whose reply is blank reasoning only: the call succeeds with empty text.
ScriptedResponse thinking_only(const Json&) {
  return ScriptedResponse::json(200, testing::chat_completion_json("", {}, std::string(" ")));
}

ContextVendor::Answer tool_step(std::vector<testing::ToolCall> calls) {
  return [calls](const Json&) { return testing::tool_call_answer(calls); };
}

TEST(StaleResults, OldReadsAndSearchesAreStubbedAtReplayAndForceTheLedger) {
  testing::TempDir workspace;
  std::ofstream(workspace.path() / "big.txt") << lines_file("line", 100, 50);
  std::ofstream(workspace.path() / "notes.txt") << lines_file("needle", 60, 40);
  ContextVendor v;
  v.script(ContextVendor::LEDGER, {ContextVendor::plain(ledger_reply())});
  BackendProcess b;
  store::Store(b.data_dir()).set_setting("context.entropy_stale_results", 2);
  std::string sid = workspace_session(b, workspace);

  v.script(ContextVendor::TURN, {tool_step({{"read1", "read_file", {{"path", "big.txt"}}},
                                            {"search1", "search_files", {{"pattern", "needle"}}}}),
                                 ContextVendor::text("Done.")});
  turn(b, v, sid, "look around");
  v.script(ContextVendor::TURN, {ContextVendor::text("ok")});
  turn(b, v, sid, "second");
  Json second = v.bodies(ContextVendor::TURN).back();
  EXPECT_GT(tool_message(second, "read1").size(), 5000u);
  EXPECT_TRUE(tool_message(second, "search1")
                  .starts_with("[stale tool result elided: search_files returned "))
      << tool_message(second, "search1");
  EXPECT_TRUE(tool_message(second, "search1")
                  .ends_with(" chars \u2014 from an older turn. Recover the full output with "
                             "recall_tool_result(call_id=\"search1\") or re-run search_files.]"));
  EXPECT_TRUE(v.bodies(ContextVendor::LEDGER).empty()) << "one stale stub is below the limit";

  turn(b, v, sid, "third");
  Json third = v.bodies(ContextVendor::TURN).back();
  std::string read = tool_message(third, "read1");
  EXPECT_TRUE(read.starts_with("[stale tool result elided: read_file of big.txt returned ")) << read;
  EXPECT_TRUE(read.ends_with(" chars \u2014 from an older turn. Recover the full output with "
                             "recall_tool_result(call_id=\"read1\") or re-run read_file.]"))
      << read;
  // Far below the ledger's start threshold, the two stubs alone force the update.
  EXPECT_EQ(v.bodies(ContextVendor::LEDGER).size(), 1u);
  EXPECT_TRUE(store::Store(b.data_dir()).get_context_ledger(sid).has_value());
}

TEST(StaleResults, SupersededReadsInARunAreStubbedAndNudgeOnce) {
  testing::TempDir workspace;
  std::ofstream(workspace.path() / "a.txt") << lines_file("line", 100, 50);
  ContextVendor v;
  BackendProcess b;
  store::Store(b.data_dir()).set_setting("context.entropy_stale_results", 2);
  std::string sid = workspace_session(b, workspace);
  // Four reads of one file (other windows each time, so none is a repeat read).
  std::vector<ContextVendor::Answer> steps;
  for (int i = 1; i <= 4; ++i) {
    steps.push_back(tool_step({{"r" + std::to_string(i), "read_file", {{"path", "a.txt"}, {"offset", i}}}}));
  }
  steps.push_back(ContextVendor::text("Done."));
  v.script(ContextVendor::TURN, steps);
  turn(b, v, sid, "read it again and again");

  const std::string nudge =
      "[system note] You have re-read or re-written the same files 2 times this turn \u2014 you may be going in "
      "circles. State in one line what you have learned and your current hypothesis, then pick one concrete next "
      "action, or ask the user if you are stuck.";
  auto bodies = v.bodies(ContextVendor::TURN);
  ASSERT_EQ(bodies.size(), 5u);
  Json last = bodies.back();
  for (const char* id : {"r1", "r2", "r3"}) {
    std::string output = tool_message(last, id);
    EXPECT_TRUE(output.starts_with("[stale tool result elided: read_file of a.txt returned ")) << id << output;
    EXPECT_TRUE(output.ends_with(" chars \u2014 superseded by a later read/write of this path. Re-run read_file if "
                                 "the content is needed again.]"))
        << id << output;
  }
  EXPECT_GT(tool_message(last, "r4").size(), 4000u);
  EXPECT_EQ(count_of(json_text::wire(last["messages"]), json_text::wire(Json(nudge))), 1u);
  EXPECT_EQ(count_of(json_text::wire(bodies[2]["messages"]), "files 2 times"), 0u) << "nudged below the limit";

  auto details = model_node_details(b);
  ASSERT_EQ(details.size(), 5u);
  EXPECT_NE(details[3].find("entropy nudge injected (2 superseded reads)"), std::string::npos) << details[3];
  EXPECT_EQ(count_of(text::join(details, "\n"), "entropy nudge injected"), 1u);

  // The stubs shape requests only: the stored results stay whole.
  size_t tools = 0;
  for (const auto& m : store::Store(b.data_dir()).get_session(sid).messages) {
    if (m.role != "tool") continue;
    ++tools;
    EXPECT_GT(m.content.size(), 4000u);
  }
  EXPECT_EQ(tools, 4u);
}


// Reads of four different 4000-character files, one per step, under the run's own id.
Json reading_run(BackendProcess& b, ContextVendor& v, const std::string& sid, const std::string& turn_id) {
  std::vector<ContextVendor::Answer> steps;
  for (int i = 1; i <= 4; ++i) {
    std::string n = std::to_string(i);
    steps.push_back(tool_step({{"c" + n, "read_file", {{"path", "f" + n + ".txt"}}}}));
  }
  steps.push_back(ContextVendor::text("Done."));
  v.script(ContextVendor::TURN, steps);
  return turn(b, v, sid, "read the four files", turn_id);
}

TEST(RunFold, TheRunRegionFoldsWithTheWorkboardElseSaysWhyOnce) {
  testing::TempDir workspace;
  for (int i = 1; i <= 4; ++i) {
    std::ofstream(workspace.path() / ("f" + std::to_string(i) + ".txt")) << lines_file("file", 80, 50);
  }
  ContextVendor v;
  v.script(ContextVendor::SUMMARY, {ContextVendor::plain("## Active Task\nreading files")});
  BackendProcess b;
  {
    store::Store peer(b.data_dir());
    peer.set_setting("context.run_threshold_tokens", 2000);
    peer.set_setting("context.protect_last_n", 2);
  }
  std::string sid = workspace_session(b, workspace);
  reading_run(b, v, sid, "fold-run");
  const std::string board = ".tolva/run/fold-run/workboard.md";

  auto folds = v.bodies(ContextVendor::SUMMARY);
  ASSERT_FALSE(folds.empty());
  EXPECT_TRUE(last_user_text(folds[0]).starts_with(
      "A working index (done work, known files, open next steps, failed approaches) is maintained separately on "
      "disk at `" + board + "`. Focus the summary on conversation flow and evidence not already on that board; "
      "do not re-list its task state.\n\n"))
      << last_user_text(folds[0]).substr(0, 300);
  // The request after the first fold: the summary item, and the board's note last.
  auto bodies = v.bodies(ContextVendor::TURN);
  auto has_summary = [](const Json& body) {
    for (const auto& m : json_text::get_array(body, "messages")) {
      if (json_text::get_string(m, "role") == "user" &&
          json_text::get_string(m, "content").starts_with(std::string(PREAMBLE) + "\n\n"))
        return true;
    }
    return false;
  };
  auto after = std::find_if(bodies.begin(), bodies.end(), has_summary);
  ASSERT_NE(after, bodies.end()) << "no request carried the run summary";
  EXPECT_EQ(json_text::get_string((*after)["messages"].back(), "content"),
            "[Workboard] Run context was compacted. Working index is on disk at `" + board +
                "` \u2014 read it before re-exploring. Re-read source files only for evidence you no longer have.");
  EXPECT_EQ(count_of(text::join(model_node_details(b), "\n"), "compacted run context: "), folds.size());

  // An empty summary leaves the items alone and is noted once in the run.
  v.script(ContextVendor::SUMMARY, {thinking_only});
  BackendProcess quiet;
  {
    store::Store peer(quiet.data_dir());
    peer.set_setting("context.run_threshold_tokens", 2000);
    peer.set_setting("context.protect_last_n", 2);
  }
  std::string other = workspace_session(quiet, workspace);
  size_t summaries = v.bodies(ContextVendor::SUMMARY).size();
  reading_run(quiet, v, other, "empty-run");
  EXPECT_GE(v.bodies(ContextVendor::SUMMARY).size(), summaries + 2) << "each call over the cap tries again";
  std::string notes = text::join(model_node_details(quiet), "\n");
  EXPECT_EQ(count_of(notes, "compaction skipped: "), 1u) << notes;
  size_t at = notes.find("compaction skipped: ");
  ASSERT_NE(at, std::string::npos);
  std::string line = notes.substr(at, notes.find('\n', at) - at);
  EXPECT_NE(line.find(" tokens over run cap 2000 \u2014 summarizer returned empty text ("), std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with(")")) << line;
  EXPECT_EQ(json_text::wire(v.bodies(ContextVendor::TURN).back()["messages"]).find("Run context was compacted"),
            std::string::npos);
}


TEST(ReasoningStubs, OnlyTheNewestReasoningStaysAndEarlierCallsLoseTheirIds) {
  testing::TempDir workspace;
  std::ofstream(workspace.path() / "a.txt") << "alpha\n";
  testing::FakeResponsesServer server;
  using testing::ResponsesStream;
  auto step = [](int n) {
    std::string k = std::to_string(n);
    return ResponsesStream("resp_" + k)
        .reasoning("rs_" + k, {{"thinking step " + k}})
        .function_call("fc_" + k, "call_" + k, "read_file", {"{\"path\":\"a.txt\"}"})
        .completed()
        .response();
  };
  std::vector<ScriptedResponse> answers = {step(1), step(2),
                                           ResponsesStream("resp_3").message("msg_3", {"Done."}).completed().response()};
  std::mutex mu;
  size_t next = 0;
  std::vector<Json> turns;
  server.http().route_handler("POST", std::string(testing::FakeResponsesServer::API_PATH),
                              [&](const testing::RecordedRequest& r) {
                                Json body = r.json();
                                std::lock_guard lock(mu);
                                if (!body.contains("tools")) {
                                  return ResponsesStream("resp_title").message("m", {"Title"}).completed().response();
                                }
                                turns.push_back(body);
                                return answers[std::min(next++, answers.size() - 1)];
                              });
  BackendProcess::Options options;
  options.env = {{"OPENAI_API_KEY", "sk-test-openai"}, {"OPENAI_BASE_URL", server.openai_base_url()}};
  BackendProcess b(options);
  store::Store(b.data_dir()).set_setting("context.reasoning_keep_last", 1);
  std::string sid = workspace_session(b, workspace);
  b.call("chat/prompt", {{"sessionId", sid}, {"message", "read twice"}}, 120s);

  std::lock_guard lock(mu);
  ASSERT_EQ(turns.size(), 3u);
  Json input = turns[2]["input"];
  std::vector<Json> reasoning, calls, stubs;
  for (const auto& item : input) {
    std::string type = json_text::get_string(item, "type");
    if (type == "reasoning") reasoning.push_back(item);
    if (type == "function_call") calls.push_back(item);
    if (json_text::get_string(item, "role") == "assistant" &&
        json_text::text(item).find("[reasoning summary of an earlier step") != std::string::npos)
      stubs.push_back(item);
  }
  ASSERT_EQ(reasoning.size(), 1u) << input.dump();
  EXPECT_EQ(reasoning[0]["id"], "rs_2");
  ASSERT_EQ(stubs.size(), 1u) << input.dump();
  EXPECT_NE(json_text::text(stubs[0]).find(
                "[reasoning summary of an earlier step; full chain-of-thought dropped to save context]\\nthinking step 1"),
            std::string::npos)
      << stubs[0].dump();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["call_id"], "call_1");
  EXPECT_FALSE(calls[0].contains("id")) << calls[0].dump();
  EXPECT_EQ(calls[1]["id"], "fc_2");
  // The step before had one reasoning item only: nothing was stubbed there.
  EXPECT_EQ(turns[1]["input"].dump().find("[reasoning summary"), std::string::npos);
}


// The numbers of a "context pressure: projected {p} of 8000 window -> {a} ({action})"
// note among the run's model nodes, or nullopt.
std::optional<std::pair<int64_t, int64_t>> pressure_note(const BackendProcess& b, const std::string& action) {
  const std::string head = "context pressure: projected ";
  for (const auto& detail : model_node_details(b)) {
    for (const auto& line : text::split(detail, "\n")) {
      if (!line.starts_with(head) || !line.ends_with(" (" + action + ")")) continue;
      size_t of = line.find(" of 8000 window -> ");
      if (of == std::string::npos) continue;
      int64_t projected = std::stoll(line.substr(head.size(), of - head.size()));
      int64_t after = std::stoll(line.substr(of + 19));
      return std::pair{projected, after};
    }
  }
  return std::nullopt;
}

// A backend whose test model has an 8000-token window.
void small_window(BackendProcess& b) {
  store::Store peer(b.data_dir());
  peer.set_setting("context.model_windows", Json{{"test-model", 8000}});
  peer.set_setting("context.protect_last_n", 2);
}

TEST(ContextPressure, OverTheWindowTheItemsFoldElseTruncate) {
  testing::TempDir workspace;
  for (int i = 1; i <= 4; ++i) {
    std::ofstream(workspace.path() / ("f" + std::to_string(i) + ".txt")) << lines_file("file", 160, 50);
  }
  ContextVendor v;
  v.script(ContextVendor::SUMMARY, {ContextVendor::plain("## Active Task\nreading files")});
  BackendProcess b;
  small_window(b);
  std::string sid = workspace_session(b, workspace);
  reading_run(b, v, sid, "pressure-run");
  auto folded = pressure_note(b, "folded");
  ASSERT_TRUE(folded) << text::join(model_node_details(b), "\n---\n");
  EXPECT_GT(folded->first, 6000);
  EXPECT_LT(folded->second, folded->first);

  // The fold refused: older outputs are stubbed, then the oldest items go and the
  // marker leads.
  v.script(ContextVendor::SUMMARY, {thinking_only});
  BackendProcess t;
  small_window(t);
  std::string other = workspace_session(t, workspace);
  v.script(ContextVendor::TURN, {tool_step({{"old1", "read_file", {{"path", "f1.txt"}}}}), ContextVendor::text("Done.")});
  turn(t, v, other, "first " + std::string(6000, 'm'));
  reading_run(t, v, other, "truncating-run");
  auto truncated = pressure_note(t, "truncated");
  ASSERT_TRUE(truncated) << text::join(model_node_details(t), "\n---\n");
  EXPECT_GT(truncated->first, 7200);
  Json last = v.bodies(ContextVendor::TURN).back();
  Json messages = last["messages"];
  const std::string marker =
      "[Note: older conversation history was truncated to fit the local model's context window.]";
  ASSERT_GT(messages.size(), 2u);
  EXPECT_EQ(json_text::get_string(messages[1], "content"), marker);
  EXPECT_EQ(count_of(json_text::wire(messages), "older conversation history was truncated"), 1u);
  EXPECT_EQ(json_text::wire(messages).find("first mmm"), std::string::npos) << "the oldest turn stayed";
  EXPECT_EQ(tool_message(last, "old1"), "");
  EXPECT_EQ(tool_message(last, "c1"), "[older tool output truncated]");
  EXPECT_GT(tool_message(last, "c4").size(), 8000u) << "the newest output was cut";
}

}  // namespace
}  // namespace tolva
