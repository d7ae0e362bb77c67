// The terminal and process tools as the model and the application call them.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "platform/fs.h"
#include "platform/ids.h"
#include "store/errors.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/terminal/process_tool.h"
#include "tools/terminal/terminal_tool.h"
#include "tools/tool_registry.h"
#include "tools/tool_result.h"

namespace tolva::tools::terminal {
namespace {

using namespace std::chrono_literals;

// Records every permission request and answers with `answer`.
struct Requests {
  std::mutex mu;
  std::vector<Json> payloads;
  Json answer = {{"approved", true}};
  std::vector<Json> taken() {
    std::lock_guard lock(mu);
    return std::exchange(payloads, {});
  }
};

class TerminalToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace.path() / "sub");
    std::ofstream(workspace.path() / "file.txt") << "x";
  }
  void TearDown() override { process_registry().kill_all(); }

  ToolContext context(bool passive = false) {
    ToolContext c;
    c.address.session_id = session;
    c.workspace.path = fs::resolve(workspace.path().string());
    c.workspace.data_dir = data.path().string();
    c.workspace.uploads_root = (data.path() / "uploads").string();
    c.workspace.execution_auth_mode = passive ? "passive" : "autonomous";
    c.services.permission_requester = [r = requests](const Json& payload) {
      std::lock_guard lock(r->mu);
      r->payloads.push_back(payload);
      return r->answer;
    };
    return c;
  }
  Json terminal(const Json& args, bool passive = false) { return terminal_tool(args, context(passive)); }
  Json process(const Json& args, bool passive = false) { return process_tool(args, context(passive)); }

  testing::TempDir workspace, data;
  std::string session = ids::uuid4();
  std::shared_ptr<Requests> requests = std::make_shared<Requests>();
};

TEST_F(TerminalToolTest, ForegroundRunsAndRefusals) {
  EXPECT_EQ(terminal({{"command", "echo hi; echo oops >&2"}}),
            (Json{{"command", "echo hi; echo oops >&2"},
                  {"workdir", "."},
                  {"exitCode", 0},
                  {"stdout", "hi\n"},
                  {"stderr", "oops\n"},
                  {"truncated", false}}));
  Json in_sub = terminal({{"command", "pwd"}, {"workdir", "sub"}});
  EXPECT_EQ(in_sub["workdir"], "sub");
  EXPECT_EQ(in_sub["stdout"], *fs::resolve((workspace.path() / "sub").string()) + "\n");

  EXPECT_EQ(terminal({{"command", "ls"}, {"workdir", "file.txt"}}),
            (Json{{"error", "Terminal workdir is not a directory: file.txt"},
                  {"path", *fs::resolve((workspace.path() / "file.txt").string())}}));
  EXPECT_EQ(terminal({{"command", "rm -rf /"}}), (Json{{"blocked", true},
                                                        {"error", "Command blocked: recursive deletion of root or home"},
                                                        {"command", "rm -rf /"}}));
  EXPECT_EQ(terminal({{"command", "sudo ls"}})["error"], "Command blocked: sudo command");
  EXPECT_EQ(terminal({{"command", "du -sh ~"}})["blocked"], true);  // a workspace is selected
  EXPECT_EQ(terminal({{"command", "npm run dev"}}),
            (Json{{"error",
                   "This foreground command appears to start a long-lived server/watch process. Run it with "
                   "background=true, verify readiness, then execute tests in a separate command."},
                  {"status", "error"},
                  {"exitCode", -1},
                  {"command", "npm run dev"}}));
  EXPECT_EQ(terminal({{"command", "sleep 1 &"}})["exitCode"], -1);
  for (const char* near_miss : {"echo 'a & b'", "ls 2>&1", "du -sh ~/Downloads"}) {
    Json r = terminal({{"command", near_miss}});
    EXPECT_FALSE(r.contains("blocked")) << near_miss;
    EXPECT_TRUE(r.contains("exitCode") && r["exitCode"] != -1) << near_miss << " " << r.dump();
  }
  EXPECT_EQ(terminal({{"command", "echo 'a & b'"}})["stdout"], "a & b\n");

  // Validation failures reach the model as "{kind}: {message}".
  ToolRegistry registry;
  register_terminal_tools(registry);
  auto dispatched = [&](const Json& args) { return Json::parse(registry.dispatch("terminal", args.dump(), context())); };
  EXPECT_EQ(dispatched({{"command", "ls"}, {"workdir", "../outside"}})["error"],
            "ValueError: Path is outside the selected workspace: ../outside");
  EXPECT_EQ(dispatched(Json::object())["error"], "ValueError: command is required");
}

TEST_F(TerminalToolTest, ChildEnvironmentHasNoVendorCredentials) {
  testing::ScopedEnv env({{"OPENAI_API_KEY", "sk-backend-secret"}, {"ANTHROPIC_API_KEY", "ak-secret"}});
  Json r = terminal({{"command", "echo \"${OPENAI_API_KEY-unset}:${ANTHROPIC_API_KEY-unset}:$TOLVA_FOO:$GOPROXY\""},
                     {"env", {{"TOLVA_FOO", "bar"}, {"GOPROXY", "off"}}}});
  EXPECT_EQ(r["stdout"], "unset:unset:bar:off\n");
  EXPECT_EQ(terminal({{"command", "env"}, {"env", {{"OPENAI_API_KEY", "x"}}}}),
            (Json{{"error", "env variable is not allowlisted: OPENAI_API_KEY"}, {"command", "env"}}));
}

TEST_F(TerminalToolTest, PermissionIsAskedWithTheClampedTimeout) {
  const std::pair<Json, int> timeouts[] = {{500, 120}, {0, 1}, {"abc", 1}, {Json(nullptr), 30}, {" 7 ", 7}};
  for (const auto& [given, clamped] : timeouts) {
    EXPECT_EQ(terminal({{"command", "true"}, {"timeout", given}}, true)["exitCode"], 0);
    auto asked = requests->taken();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["toolName"], "terminal");
    EXPECT_EQ(asked[0]["summary"], "Run terminal command in .");
    EXPECT_EQ(asked[0]["detail"], "true");
    EXPECT_EQ(asked[0]["arguments"],
              (Json{{"command", "true"}, {"workdir", "."}, {"timeout", clamped}, {"background", false}}));
  }
  requests->answer = {{"approved", "yes"}};
  EXPECT_EQ(terminal({{"command", "touch made"}}, true), (Json{{"error", "Permission denied for terminal"}}));
  EXPECT_FALSE(std::filesystem::exists(workspace.path() / "made"));
}

TEST_F(TerminalToolTest, TimedOutForegroundBecomesAManagedProcess) {
  Json r = terminal({{"command", "sleep 200"}, {"timeout", 1}});
  std::string id = r["processId"];
  EXPECT_TRUE(ids::is_hex32(id));
  EXPECT_EQ(r["timedOut"], true);
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["message"],
            "Command exceeded 1s and is still running. Use process with this processId to inspect or terminate it.");

  EXPECT_EQ(process({{"action", "status"}, {"processId", id}})["status"], "running");
  Json write = process({{"action", "write"}, {"processId", id}, {"data", "x"}});
  EXPECT_EQ(write["error"], "Process stdin is closed or unavailable");

  std::string mine = session;
  session = ids::uuid4();  // another session sees nothing and cannot stop it
  EXPECT_EQ(process({{"action", "stop"}, {"processId", id}}), (Json{{"error", "Unknown processId: " + id}}));
  EXPECT_EQ(process({{"action", "list"}}), (Json{{"processes", Json::array()}}));
  session = mine;

  Json stopped = process({{"action", "kill"}, {"processId", id}});
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(stopped["stopped"], true);
  EXPECT_EQ(stopped["exitCode"], -15);
  EXPECT_TRUE(stopped["completedAt"].is_number());
}

TEST_F(TerminalToolTest, BackgroundProcessActions) {
  Json started = terminal({{"command", "cat"}, {"background", true}});
  std::string id = started["processId"];
  EXPECT_EQ(started, (Json{{"processId", id},
                           {"session_id", id},
                           {"command", "cat"},
                           {"workdir", "."},
                           {"status", "running"},
                           {"pid", started["pid"]}}));
  auto act = [&](Json args) {
    args["processId"] = id;
    return process(args);
  };
  EXPECT_EQ(act({{"action", "write"}, {"data", "hello"}})["bytesWritten"], 5);
  EXPECT_EQ(act({{"action", "submit"}, {"data", "wörld"}})["bytesWritten"], 7);
  Json waited = act({{"action", "wait"}, {"timeout", 1}});
  EXPECT_EQ(waited["timedOut"], true);
  EXPECT_EQ(waited["status"], "running");
  EXPECT_EQ(waited["stdout"], "hellowörld\n");
  EXPECT_EQ(act({{"action", "poll"}, {"tail", 4}})["output"], "rld\n");
  EXPECT_EQ(act({{"action", "close"}})["closed"], true);
  Json ended = act({{"action", "wait"}, {"timeout", 10}});
  EXPECT_EQ(ended["status"], "completed");
  EXPECT_EQ(ended["exitCode"], 0);
  EXPECT_EQ(ended["timedOut"], false);
  EXPECT_EQ(act({{"action", "close"}})["error"], "Process stdin is already closed or unavailable");
  EXPECT_EQ(act({{"action", "write"}, {"data", "x"}})["error"], "Process is no longer running");

  Json restarted = act({{"action", "restart"}});
  EXPECT_EQ(restarted["restarted"], true);
  EXPECT_EQ(restarted["processId"], id);
  EXPECT_EQ(restarted["status"], "running");
  EXPECT_NE(restarted["pid"], started["pid"]);
  EXPECT_EQ(act({{"action", "restart"}})["alreadyRunning"], true);
  EXPECT_EQ(act({{"action", "submit"}, {"data", "again"}})["bytesWritten"], 6);  // a fresh stdin pipe
  for (int i = 0; i < 250 && act({{"action", "output"}})["stdout"] == ""; ++i) std::this_thread::sleep_for(20ms);
  Json killed = act({{"action", "terminate"}});
  EXPECT_EQ(killed["stopped"], true);
  EXPECT_EQ(killed["stdout"], "again\n");  // the restart started with empty buffers

  Json list = process({{"action", "list"}});
  ASSERT_EQ(list["processes"].size(), 1u);
  EXPECT_EQ(list["processes"][0]["status"], "stopped");
  EXPECT_EQ(process({{"action", "status"}, {"session_id", id}})["processId"], id);
  EXPECT_EQ(process({{"action", "status"}}), (Json{{"error", "processId is required for status"}}));
  EXPECT_EQ(process({{"action", "kill"}}), (Json{{"error", "processId is required for terminate"}}));
  EXPECT_EQ(process({{"action", "frobnicate"}, {"processId", id}}),
            (Json{{"error", "Unsupported process action: frobnicate"}}));
}

TEST_F(TerminalToolTest, LogPagesThroughLines) {
  std::string id = terminal({{"command", "seq 1 1000"}, {"background", true}})["processId"];
  process({{"action", "wait"}, {"processId", id}, {"timeout", 10}});
  auto lines = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += (i > from ? "\n" : "") + std::to_string(i);
    return s;
  };
  Json last = process({{"action", "log"}, {"processId", id}});
  EXPECT_EQ(last["offset"], 800);
  EXPECT_EQ(last["limit"], 200);
  EXPECT_EQ(last["linesTotal"], 1000);
  EXPECT_EQ(last["output"], lines(801, 1000));
  EXPECT_EQ(process({{"action", "log"}, {"processId", id}, {"offset", 10}, {"limit", 5}})["output"], lines(11, 15));
  Json past = process({{"action", "log"}, {"processId", id}, {"offset", 5000}, {"limit", 0}});
  EXPECT_EQ(past["offset"], 1000);
  EXPECT_EQ(past["limit"], 1);
  EXPECT_EQ(past["output"], "");
}

TEST_F(TerminalToolTest, PassiveModeAsksBeforeChangingAProcess) {
  // A command that outlives the closing of its stdin, so the stop below finds it running.
  std::string id = terminal({{"command", "sleep 100"}, {"background", true}})["processId"];
  for (const char* read_only : {"list", "status", "output", "log"}) process({{"action", read_only}, {"processId", id}}, true);
  process({{"action", "wait"}, {"processId", id}, {"timeout", 0}}, true);
  EXPECT_TRUE(requests->taken().empty());

  process({{"action", "write"}, {"processId", id}, {"data", "abc"}}, true);
  process({{"action", "close"}, {"processId", id}}, true);
  process({{"action", "stop"}, {"processId", id}}, true);
  auto asked = requests->taken();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0]["toolName"], "process");
  EXPECT_EQ(asked[0]["summary"], "Send stdin to process " + id);
  EXPECT_EQ(asked[0]["detail"], "abc");
  EXPECT_EQ(asked[0]["arguments"], (Json{{"processId", id}, {"action", "write"}}));
  EXPECT_EQ(asked[1]["summary"], "Close stdin for process " + id);
  EXPECT_EQ(asked[1]["detail"], "Close process stdin");
  EXPECT_EQ(asked[2]["summary"], "Terminate process " + id);
  EXPECT_EQ(asked[2]["detail"], "sleep 100");
  EXPECT_EQ(asked[2]["arguments"], (Json{{"processId", id}, {"command", "sleep 100"}}));

  // The model's restart re-runs a command, so it is asked like a new terminal command.
  requests->answer = {{"approved", false}};
  EXPECT_EQ(process({{"action", "restart"}, {"processId", id}}, true),
            (Json{{"error", "Permission denied for terminal"}}));
  asked = requests->taken();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["toolName"], "terminal");
  EXPECT_EQ(asked[0]["detail"], "sleep 100");
  EXPECT_EQ(process({{"action", "status"}, {"processId", id}})["status"], "stopped");

  // The application's restart button asks nobody.
  auto factory = [&](const std::optional<std::string>& s) {
    ToolContext c = context(true);
    c.address.session_id = s.value_or("tool-status");
    return c;
  };
  Json app = handle_process_restart(Json{{"sessionId", session}, {"processId", id}}, factory);
  EXPECT_EQ(app["result"]["restarted"], true);
  EXPECT_EQ(app["result"]["success"], true);
  EXPECT_TRUE(requests->taken().empty());
}

TEST_F(TerminalToolTest, ApplicationHandlers) {
  auto factory = [&](const std::optional<std::string>& s) {
    ToolContext c = context();
    c.address.session_id = s.value_or("tool-status");
    return c;
  };
  std::string id = terminal({{"command", "sleep 100"}, {"background", true}})["processId"];
  Json list = handle_process_list(Json{{"sessionId", session}}, factory)["result"];
  EXPECT_EQ(list["success"], true);
  ASSERT_EQ(list["processes"].size(), 1u);
  EXPECT_EQ(list["processes"][0]["processId"], id);
  EXPECT_EQ(handle_process_list(Json(nullptr), factory)["result"]["processes"], Json::array());

  Json stopped = handle_process_stop(Json{{"sessionId", session}, {"processId", id}}, factory)["result"];
  EXPECT_EQ(stopped["status"], "stopped");
  Json unknown = handle_process_stop(Json{{"sessionId", session}, {"processId", "nope"}}, factory)["result"];
  EXPECT_EQ(unknown["error"], "Unknown processId: nope");
  EXPECT_EQ(unknown["success"], false);
  for (const Json& params : {Json{{"sessionId", session}}, Json{{"sessionId", session}, {"processId", "  "}}}) {
    try {
      handle_process_restart(params, factory);
      ADD_FAILURE() << "accepted " << params.dump();
    } catch (const store::InvalidArgumentError& e) {
      EXPECT_STREQ(e.what(), "processId is required");
    }
  }
}

}  // namespace
}  // namespace tolva::tools::terminal
