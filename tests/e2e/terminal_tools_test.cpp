// The terminal and process tools inside whole chat turns over the real binary, with
// real child processes: the time-out hand-over to a managed process, sessions kept
// apart, the application's process handlers, the child environment, refused
// commands, and the children's end at shutdown and after a crash.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fs.h"
#include "platform/ids.h"
#include "store/store.h"
#include "support/fake_responses_server.h"
#include "support/local_vendor.h"
#include "support/rpc_client.h"
#include "support/temp_dir.h"
#include "support/tool_turns.h"

namespace tolva {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::LocalVendor;
using testing::run_tool_turn;
using testing::tool_output;
using testing::ToolCall;

// Fields of /proc/<pid>/stat after the command name: state, parent, group.
struct ProcStat {
  char state = '?';
  pid_t pgrp = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcStat s;
  pid_t parent = 0;
  rest >> s.state >> parent >> s.pgrp;
  return s;
}

// Whether any process of the group still runs (zombies waiting for a reaper do not count).
bool group_alive(pid_t pgid) {
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto s = proc_stat(std::stoi(name));
    if (s && s->pgrp == pgid && s->state != 'Z') return true;
  }
  return false;
}

bool alive(pid_t pid) {
  auto s = proc_stat(pid);
  return s && s->state != 'Z';
}

// Polls until `done` holds or the (generous) limit passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Whether the process ignores SIGTERM (the mask in /proc/<pid>/status).
bool ignores_sigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

class TerminalTools : public ::testing::Test {
 protected:
  std::string new_session(BackendProcess& b) {
    return b.call("session/new", {{"workspacePath", ws.string()}})["session"]["id"].get<std::string>();
  }
  Json output(const std::string& call_id) {
    auto out = tool_output(vendor, call_id);
    EXPECT_TRUE(out.has_value()) << "no output for " << call_id;
    return out.value_or(Json());
  }

  testing::TempDir tmp;
  stdfs::path ws = stdfs::canonical(tmp.path());
  LocalVendor vendor;
};

TEST_F(TerminalTools, TimedOutCommandBecomesAProcessOnlyItsSessionSees) {
  BackendProcess b;
  std::string mine = new_session(b);
  std::string other = new_session(b);
  run_tool_turn(b, vendor, mine, {{{"t1", "terminal", {{"command", "sleep 200"}, {"timeout", 2}}}}});
  Json r = output("t1");
  ASSERT_TRUE(r["processId"].is_string()) << r.dump();
  std::string id = r["processId"];
  EXPECT_TRUE(ids::is_hex32(id)) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(r["timedOut"], true);
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["message"],
            "Command exceeded 2s and is still running. Use process with this processId to inspect or terminate it.");
  pid_t pid = r["pid"].get<pid_t>();
  EXPECT_TRUE(alive(pid));

  // The application's handlers answer with the process tool's own result under `result`.
  auto app = [&b](const std::string& method, const Json& params) {
    Json answer = b.call(method, params, 30s);
    Json result = answer.value("result", Json());
    result.erase("durationMs");
    return result;
  };
  Json listed = app("process/list", {{"sessionId", mine}});
  ASSERT_EQ(listed.value("processes", Json()).size(), 1u) << listed.dump();
  EXPECT_EQ(listed["processes"][0]["processId"], id);
  EXPECT_EQ(listed["processes"][0]["status"], "running");
  EXPECT_EQ(listed["processes"][0]["command"], "sleep 200");

  // The other session can neither see nor stop it, through the model or the application.
  const Json unknown = {{"error", "Unknown processId: " + id}, {"success", false}};
  run_tool_turn(b, vendor, other,
                {{{"s1", "process", {{"action", "status"}, {"processId", id}}}},
                 {{"s2", "process", {{"action", "kill"}, {"processId", id}}}},
                 {{"s3", "process", {{"action", "list"}}}}});
  for (const char* call : {"s1", "s2"}) {
    Json denied = output(call);
    denied.erase("durationMs");
    EXPECT_EQ(denied, unknown) << call;
  }
  EXPECT_EQ(output("s3")["processes"], Json::array());
  EXPECT_EQ(app("process/list", {{"sessionId", other}}), (Json{{"processes", Json::array()}, {"success", true}}));
  EXPECT_EQ(app("process/stop", {{"sessionId", other}, {"processId", id}}), unknown);
  EXPECT_TRUE(alive(pid));

  Json missing = b.request("process/stop", {{"sessionId", mine}});
  ASSERT_TRUE(missing.contains("error")) << missing.dump();
  EXPECT_EQ(missing["error"]["message"], "processId is required");

  Json stopped = app("process/stop", {{"sessionId", mine}, {"processId", id}});
  EXPECT_EQ(stopped["status"], "stopped") << stopped.dump();
  EXPECT_EQ(stopped["stopped"], true);
  EXPECT_TRUE(eventually([&] { return !group_alive(pid); }));
  EXPECT_EQ(app("process/list", {{"sessionId", mine}})["processes"][0]["status"], "stopped");
}

TEST_F(TerminalTools, ChildrenNeverSeeTheBackendsVendorKeys) {
  // The key also makes the backend's own helper calls go to OpenAI: keep them local.
  testing::FakeResponsesServer openai;
  openai.reply(testing::ResponsesStream().message("msg_1", {"{}"}).completed());
  BackendProcess::Options options;
  options.env = {{"OPENAI_API_KEY", "sk-backend-secret-0123"},
                 {"ANTHROPIC_API_KEY", "sk-ant-backend-secret"},
                 {"OPENAI_BASE_URL", openai.openai_base_url()}};
  BackendProcess b(options);
  std::string sid = new_session(b);
  run_tool_turn(b, vendor, sid,
                {{{"fg", "terminal",
                   {{"command", "echo \"${OPENAI_API_KEY-unset}:${ANTHROPIC_API_KEY-unset}:$TOLVA_FOO\""},
                    {"env", {{"TOLVA_FOO", "bar"}}}}}},
                 {{"bg", "terminal", {{"command", "env; sleep 30"}, {"background", true}}}},
                 {{"refused", "terminal", {{"command", "env"}, {"env", {{"OPENAI_API_KEY", "x"}}}}}}});
  EXPECT_EQ(output("fg")["stdout"], "unset:unset:bar\n");
  Json refused = output("refused");
  EXPECT_EQ(refused["error"], "env variable is not allowlisted: OPENAI_API_KEY");
  EXPECT_EQ(refused["command"], "env");
  EXPECT_FALSE(refused.contains("exitCode"));

  // A background child's whole environment.
  std::string id = output("bg")["processId"];
  run_tool_turn(b, vendor, sid, {{{"out", "process", {{"action", "wait"}, {"processId", id}, {"timeout", 1}}}}});
  std::string env = output("out")["stdout"];
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
  EXPECT_EQ(env.find("sk-"), std::string::npos) << env;
  EXPECT_EQ(env.find("API_KEY"), std::string::npos) << env;
}

// The keys leave the backend's environment at start-up: a command reading its parent's
// /proc environ (or any other process of the user) finds none of them, yet the
// backend still calls with its key.
TEST_F(TerminalTools, NoProcessReadsTheKeysFromTheBackendsEnvironment) {
  testing::FakeResponsesServer openai;
  openai.reply(testing::ResponsesStream().message("msg_1", {"{}"}).completed());
  const std::vector<std::string> names = {"OPENAI_API_KEY",    "ANTHROPIC_API_KEY", "AWS_BEARER_TOKEN_BEDROCK",
                                          "XAI_API_KEY",       "LOCAL_API_KEY",     "DEEPSEEK_API_KEY",
                                          "FIREWORKS_API_KEY", "OPENROUTER_API_KEY", "EXA_API_KEY"};
  BackendProcess::Options options;
  for (const auto& name : names) options.env.emplace_back(name, "kept-" + name + "-0123456789");
  options.env.emplace_back("OPENAI_BASE_URL", openai.openai_base_url());
  BackendProcess b(options);
  std::string sid = new_session(b);
  run_tool_turn(b, vendor, sid,
                {{{"peek", "terminal", {{"command", "tr '\\0' '\\n' < /proc/$PPID/environ; echo parent=$PPID"}}}}});
  Json peek = output("peek");
  std::string seen = peek["stdout"].get<std::string>() + peek["stderr"].get<std::string>();
  EXPECT_NE(seen.find("parent=" + std::to_string(b.pid())), std::string::npos) << seen;

  std::string outside;  // what another process of the user (root here) reads
  if (auto text = fs::read_file("/proc/" + std::to_string(b.pid()) + "/environ")) outside = *text;
  std::string frames;
  for (const auto& line : b.lines()) frames += line + "\n";
  for (const auto& name : names) {
    const std::string secret = "kept-" + name;
    EXPECT_EQ(seen.find(secret), std::string::npos) << seen;
    EXPECT_EQ(outside.find(secret), std::string::npos) << name;
    EXPECT_EQ(frames.find(secret), std::string::npos) << name;
  }
  auto calls = vendor.server().chat_requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().header("Authorization"), "Bearer kept-LOCAL_API_KEY-0123456789");
}

TEST_F(TerminalTools, RefusedCommandsAndNearMisses) {
  BackendProcess b;
  std::string sid = new_session(b);
  const std::string long_lived =
      "This foreground command appears to start a long-lived server/watch process. Run it with background=true, "
      "verify readiness, then execute tests in a separate command.";
  struct Case {
    std::string command;
    std::string error;  // empty: the command runs
    bool blocked = false;
  };
  const std::vector<Case> cases = {
      {"rm -rf /", "Command blocked: recursive deletion of root or home", true},
      {"sudo ls", "Command blocked: sudo command", true},
      {"du -sh ~",
       "Command blocked: recursive scan of the user's home directory; it triggers macOS privacy prompts \xe2\x80\x94 "
       "search within the workspace instead",
       true},
      {"npm run dev", long_lived},
      {"sleep 1 &",
       "Foreground command uses '&' backgrounding. Use terminal(background=true) for long-lived processes, then run "
       "health checks and tests in follow-up terminal calls."},
      {"du -sh ~/Downloads", ""},
      {"echo 'a & b'", ""},
      {"ls 2>&1", ""},
      {"echo npm run dev --help", ""},
  };
  std::vector<ToolCall> calls;
  for (size_t i = 0; i < cases.size(); ++i)
    calls.push_back({"c" + std::to_string(i), "terminal", {{"command", cases[i].command}}});
  run_tool_turn(b, vendor, sid, {calls});
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Json r = output("c" + std::to_string(i));
    if (c.error.empty()) {
      EXPECT_FALSE(r.contains("error")) << c.command << ": " << r.dump();
      EXPECT_TRUE(r["exitCode"].is_number_integer()) << c.command << ": " << r.dump();
    } else if (c.blocked) {
      EXPECT_EQ(r["blocked"], true) << c.command;
      EXPECT_EQ(r["error"], c.error) << c.command;
      EXPECT_EQ(r["command"], c.command);
    } else {
      EXPECT_EQ(r["error"], c.error) << c.command;
      EXPECT_EQ(r["status"], "error") << c.command;
      EXPECT_EQ(r["exitCode"], -1) << c.command;
    }
  }
  EXPECT_EQ(output("c6")["stdout"], "a & b\n");
}

TEST_F(TerminalTools, ShutdownEndsEveryChildEvenOneThatIgnoresSigterm) {
  BackendProcess b;
  std::string sid = new_session(b);
  run_tool_turn(b, vendor, sid,
                {{{"bg", "terminal",
                   {{"command", "trap '' TERM; sleep 300 & while :; do sleep 1; done"}, {"background", true}}}}});
  Json started = output("bg");
  ASSERT_TRUE(started["pid"].is_number_integer()) << started.dump();
  pid_t pid = started["pid"].get<pid_t>();
  ASSERT_TRUE(eventually([&] { return ignores_sigterm(pid); })) << "the shell never set its trap";

  // A foreground command of a turn still under way is never in the process list, but
  // it must not outlive the backend either.
  vendor.answers({testing::tool_call_answer(
      {{"fg", "terminal", {{"command", "echo $$ > fg.pid; exec sleep 100"}, {"timeout", 100}}}})});
  b.send("chat/prompt", testing::local_prompt(sid, "run it", vendor));
  pid_t foreground = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(ws / "fg.pid");
    return static_cast<bool>(in >> foreground) && alive(foreground);
  })) << "the foreground command never started";

  Json answer = b.request("shutdown", Json::object(), 30s);
  EXPECT_EQ(answer["result"], (Json{{"ok", true}})) << answer.dump();
  auto status = b.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{0, 0}));
  EXPECT_TRUE(eventually([&] { return !group_alive(pid); })) << "the background group outlived the backend";
  EXPECT_TRUE(eventually([&] { return !group_alive(foreground); })) << "the foreground command outlived the backend";
}

TEST_F(TerminalTools, NextStartEndsTheChildrenOfAKilledBackend) {
  testing::TempDir home;
  BackendProcess::Options same_home;
  same_home.home = home.path();
  pid_t orphan = 0;
  {
    BackendProcess first(same_home);
    std::string sid = new_session(first);
    run_tool_turn(first, vendor, sid,
                  {{{"bg", "terminal", {{"command", "sleep 300 & sleep 301"}, {"background", true}}}}});
    orphan = output("bg")["pid"].get<pid_t>();
    ASSERT_TRUE(first.signal(SIGKILL));
    ASSERT_TRUE(first.wait_exit(30s).has_value());
  }
  // The shell dies with the backend; what it started in its group is the sweep's.
  EXPECT_TRUE(eventually([&] { return !alive(orphan); })) << "the leader outlived the killed backend";
  ASSERT_TRUE(group_alive(orphan)) << "a killed backend cannot have ended the rest of the group";

  BackendProcess second(same_home);
  second.call("session/list");
  bool ended = eventually([&] { return !group_alive(orphan); });
  if (!ended) ::kill(-orphan, SIGKILL);
  EXPECT_TRUE(ended) << "the orphan survived the next start";
  store::Store store(second.data_dir());
  EXPECT_TRUE(store.list_spawned_processes().empty());
}

}  // namespace
}  // namespace tolva
