// tolva-chat over the real backend: a scripted one-turn run (-p) against a fake local
// model server, the start-up instruction when no credentials are there, a person at a
// terminal who answers tool approvals and stops a held turn with Ctrl-C, the folder the
// client starts in as its workspace, and sessions resumed by folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/store.h"
#include "support/fake_chat_server.h"
#include "support/local_vendor.h"
#include "support/pty_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using testing::ChatStream;
using testing::ChatToolDelta;
using testing::LocalVendor;
using testing::PtyProcess;
using testing::ScriptedResponse;
using testing::TempDir;

// A home and data folder, a workspace with one file, and the environment of a person
// who has set nothing but what each test adds.
struct ChatHome {
  TempDir dir{"tolva-chat-test"};
  std::filesystem::path workspace = dir / "ws";

  ChatHome() {
    std::filesystem::create_directories(workspace);
    std::ofstream(workspace / "notes.txt") << "hello world\n";
  }

  // Tools that change files ask first.
  void ask_before_tools() const { store::Store(dir / "data").set_setting("execution.auth_mode", "passive"); }

  Environment env(const std::vector<std::pair<std::string, std::string>>& set = {}) const {
    std::vector<std::pair<std::string, std::string>> all = {{"HOME", dir.path().string()},
                                                            {"TOLVA_DATA_DIR", (dir / "data").string()},
                                                            {"TERM", "xterm"}};
    all.insert(all.end(), set.begin(), set.end());
    return subprocess::edit_environment(
        subprocess::current_environment(),
        {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "AWS_BEARER_TOKEN_BEDROCK", "LOCAL_API_KEY", "DEEPSEEK_API_KEY",
         "FIREWORKS_API_KEY", "OPENROUTER_API_KEY", "XAI_API_KEY", "LOCAL_BASE_URL", "NO_COLOR", "http_proxy",
         "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"},
        all);
  }
};

// Runs tolva-chat with pipes for stdin and stdout, as a script would, in folder `cwd`
// (empty: this process's).
subprocess::RunResult run_chat(const std::vector<std::string>& args, const Environment& env,
                               const std::string& input = "", const std::string& cwd = "") {
  std::vector<std::string> argv = {testing::chat_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  SubprocessOptions options;
  options.env = env;
  if (!cwd.empty()) options.cwd = cwd;
  if (!input.empty()) options.stdin_mode = SubprocessOptions::Input::Pipe;
  subprocess::RunControl control;
  control.timeout = 90s;
  control.input = input;
  return Subprocess::run(argv, options, control);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

ScriptedResponse tool_call(const std::string& name, const Json& arguments) {
  return ChatStream()
      .tool_calls({{.index = 0, .id = "call_1", .name = name, .arguments = json_text::wire(arguments)}})
      .finish("tool_calls")
      .done()
      .response();
}

ScriptedResponse reply(const std::string& text) { return ChatStream().content(text).finish("stop").done().response(); }

TEST(ChatClient, PromptRunsOneTurnPrintsTheReplyAndToolProgress) {
  ChatHome home;
  LocalVendor model("Notes check");
  model.answers({tool_call("read_file", {{"path", "notes.txt"}}), reply("The notes say hello world.")});
  auto r = run_chat({"-p", "What do the notes say?", "--provider", "local", "--model", "test-model", "--workspace",
                     home.workspace.string()},
                    home.env({{"LOCAL_BASE_URL", model.api_root()}}));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->code, 0) << r.err;
  // A pipe gets exactly the reply; progress goes to stderr.
  EXPECT_EQ(r.out, "The notes say hello world.\n");
  EXPECT_NE(r.err.find("[tool] read_file notes.txt (completed"), std::string::npos) << r.err;
  EXPECT_EQ(model.turn_requests().size(), 2u);
}

TEST(ChatClient, WithoutCredentialsItSaysWhatToSetAndExits) {
  ChatHome home;
  struct Case {
    std::vector<std::string> args;
    std::string says;
    int code;
  } cases[] = {
      {{"-p", "hi"}, "set OPENAI_API_KEY", 2},
      {{}, "set OPENAI_API_KEY", 0},  // a person at the prompt is told, and the client ends cleanly
      {{"-p", "hi", "--provider", "local", "--model", "m"}, "set LOCAL_BASE_URL", 2},
      {{"--provider", "anthropic"}, "set ANTHROPIC_API_KEY", 0},
  };
  for (const auto& c : cases) {
    auto r = run_chat(c.args, home.env());
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, c.code) << c.args.size();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(ChatClient, ABackendThatCannotServeEndsTheClientWithItsReason) {
  ChatHome home;
  std::filesystem::path script = home.dir / "dies.sh";
  std::ofstream(script) << "#!/bin/sh\necho 'store is locked' >&2\nexit 3\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  struct Case {
    std::string backend, says;
  } cases[] = {
      {(home.dir / "missing").string(), "Cannot start the backend " + (home.dir / "missing").string()},
      {script.string(), "The backend stopped unexpectedly.\n  store is locked"},
  };
  for (const auto& c : cases) {
    auto r = run_chat({"-p", "hi", "--backend", c.backend}, home.env({{"OPENAI_API_KEY", "sk-test"}}));
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 1);
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
  }
}

TEST(ChatClient, SessionCommandsResumeForkAndBranch) {
  ChatHome home;
  std::string sid;
  std::vector<int64_t> ids;
  {
    store::Store seed(home.dir / "data");
    store::NewSession fields;
    fields.title = "Old talk";
    fields.model = "test-model";
    fields.provider = "local";
    sid = seed.create_session(fields).id;
    for (auto [role, content] : std::vector<std::pair<std::string, std::string>>{
             {"user", "first question"}, {"assistant", "first answer"}, {"user", "second question"},
             {"assistant", "second answer"}}) {
      store::NewMessage m;
      m.role = role;
      m.content = content;
      ids.push_back(seed.append_message(sid, m).id);
    }
  }
  // The local server is never called: these commands need no model.
  auto env = home.env({{"LOCAL_BASE_URL", "http://127.0.0.1:9/v1"}});
  std::string input = "/sessions\n/branch " + std::to_string(ids[1]) + "\n/resume " + sid.substr(0, 8) +
                      "\n/fork\n/model\n/mode turbo\n/undo\n/quit\n";
  auto r = run_chat({"--resume", sid}, env, input);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->code, 0) << r.err;

  // The transcript with its message ids, on resuming at start and again by /resume.
  std::string first = "[" + std::to_string(ids[0]) + "] you: first question";
  std::string last = "[" + std::to_string(ids[3]) + "] assistant: second answer";
  ASSERT_TRUE(contains(r.out, first)) << r.out;
  EXPECT_TRUE(contains(r.out.substr(r.out.find(first) + 1), first)) << r.out;
  EXPECT_TRUE(contains(r.out, last));
  EXPECT_TRUE(contains(r.out, "* " + sid + "  Old talk  (4 messages)")) << r.out;
  // Transcripts shown: at start, of the branch (which ends at the chosen message), on
  // /resume and of the fork.
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = r.out.find(part); at != std::string::npos; at = r.out.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("you: first question"), 4u) << r.out;
  EXPECT_EQ(count("you: second question"), 3u) << r.out;
  EXPECT_TRUE(contains(r.err, "Forked into session ")) << r.err;
  EXPECT_TRUE(contains(r.err, "Branched into session ")) << r.err;
  EXPECT_TRUE(contains(r.err, "Resumed session " + sid)) << r.err;
  EXPECT_TRUE(contains(r.err, "Usage: /model NAME [PROVIDER]"));
  EXPECT_TRUE(contains(r.err, "Usage: /mode max|ask|flash|off"));
  // Nothing was asked in this run, so there is no turn to undo.
  EXPECT_TRUE(contains(r.err, "No turn of this session to undo yet.")) << r.err;

  auto missing = run_chat({"--resume", "no-such-session"}, env);
  ASSERT_TRUE(missing.status);
  EXPECT_EQ(missing.status->code, 1);
  EXPECT_TRUE(contains(missing.err, "Session not found: no-such-session")) << missing.err;
}

TEST(ChatClient, AtATerminalApprovesAToolAndStopsAHeldTurn) {
  ChatHome home;
  home.ask_before_tools();
  LocalVendor model("Notes check");
  model.answers({tool_call("write_file", {{"path", "out.txt"}, {"content", "written\n"}}), reply("Wrote out.txt."),
                 ChatStream().response(/*stall=*/true)});
  PtyProcess chat({testing::chat_binary(), "--provider", "local", "--model", "test-model", "--workspace",
                   home.workspace.string()},
                  home.env({{"LOCAL_BASE_URL", model.api_root()}}));
  ASSERT_TRUE(chat.wait_for("> ", 30s)) << chat.output();

  size_t at = chat.mark();
  chat.type("write the file\r");
  ASSERT_TRUE(chat.wait_for("Permission: write_file", 60s, at)) << chat.output();
  ASSERT_TRUE(chat.wait_for("[n] deny", 10s, at)) << chat.output();
  chat.type("y");
  ASSERT_TRUE(chat.wait_for("Wrote out.txt.", 60s, at)) << chat.output();
  EXPECT_TRUE(chat.wait_for("[file] created out.txt", 1s, at)) << chat.output();
  EXPECT_EQ(read_text(home.workspace / "out.txt"), "written\n");

  ASSERT_TRUE(chat.wait_for("> ", 10s, chat.output().find("Wrote out.txt."))) << chat.output();
  at = chat.mark();
  chat.type("now wait for me\r");
  for (int i = 0; i < 300 && model.turn_requests().size() < 3; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(model.turn_requests().size(), 3u) << chat.output();
  chat.type("\x03");
  ASSERT_TRUE(chat.wait_for("Stopped by user before the turn completed.", 30s, at)) << chat.output();

  // At the prompt, Ctrl-C twice leaves.
  ASSERT_TRUE(chat.wait_for("> ", 30s, chat.output().find("Stopped by user"))) << chat.output();
  at = chat.mark();
  chat.type("\x03");
  ASSERT_TRUE(chat.wait_for("Ctrl-C again", 10s, at)) << chat.output();
  chat.type("\x03");
  auto status = chat.wait_exit(30s);
  ASSERT_TRUE(status) << chat.output();
  EXPECT_EQ(status->code, 0);
}

TEST(ChatClient, AtATerminalWorksInItsFolderShowsCommandOutputAndAsksOnceForAnAlwaysApproval) {
  ChatHome home;
  home.ask_before_tools();
  LocalVendor model("Folder work");
  model.answers({tool_call("write_file", {{"path", "a.txt"}, {"content", "one\ntwo\n"}}), reply("Wrote a."),
                 tool_call("write_file", {{"path", "b.txt"}, {"content", "three\n"}}), reply("Wrote b."),
                 tool_call("terminal", {{"command", "seq 1 7 | sed 's/^/line-/'"}}), reply("Ran it.")});
  PtyProcess chat({testing::chat_binary(), "--provider", "local", "--model", "test-model"},
                  home.env({{"LOCAL_BASE_URL", model.api_root()}}), 120, 40, home.workspace.string());
  ASSERT_TRUE(chat.wait_for("> ", 30s)) << chat.output();
  EXPECT_TRUE(contains(chat.output(), "Workspace: " + home.workspace.string())) << chat.output();

  // "Always for this session" is one key, and the second write is not asked about.
  size_t at = chat.mark();
  chat.type("write a\r");
  ASSERT_TRUE(chat.wait_for("[n] deny", 60s, at)) << chat.output();
  chat.type("a");
  ASSERT_TRUE(chat.wait_for("Wrote a.", 60s, at)) << chat.output();
  EXPECT_TRUE(contains(chat.output().substr(at), "[file] created a.txt (+2 -0)")) << chat.output();
  ASSERT_TRUE(chat.wait_for("> ", 10s, chat.output().find("Wrote a."))) << chat.output();
  at = chat.mark();
  chat.type("write b\r");
  ASSERT_TRUE(chat.wait_for("Wrote b.", 60s, at)) << chat.output();
  EXPECT_EQ(count_of(chat.output(), "Permission: write_file"), 1u) << chat.output();
  EXPECT_EQ(read_text(home.workspace / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(read_text(home.workspace / "b.txt"), "three\n");

  // A command shows its exit code and its last five lines.
  ASSERT_TRUE(chat.wait_for("> ", 10s, chat.output().find("Wrote b."))) << chat.output();
  at = chat.mark();
  chat.type("run it\r");
  ASSERT_TRUE(chat.wait_for("Permission: terminal", 60s, at)) << chat.output();
  ASSERT_TRUE(chat.wait_for("[n] deny", 10s, at)) << chat.output();
  chat.type("y");
  ASSERT_TRUE(chat.wait_for("Ran it.", 60s, at)) << chat.output();
  std::string shown = chat.output().substr(at);
  EXPECT_TRUE(contains(shown, "(exit 0")) << shown;
  for (int i = 3; i <= 7; ++i) EXPECT_TRUE(contains(shown, "    line-" + std::to_string(i))) << shown;
  EXPECT_FALSE(contains(shown, "line-2")) << shown;

  chat.type("/quit\r");
  auto status = chat.wait_exit(30s);
  ASSERT_TRUE(status) << chat.output();
  EXPECT_EQ(status->code, 0);
}

TEST(ChatClient, ManagedRunsStayOutOfTheFolderAndContinueReopensTheFoldersLastSession) {
  ChatHome home;
  LocalVendor model("Folder talk");
  model.answers({reply("Hi."), tool_call("write_file", {{"path", "m.txt"}, {"content", "managed\n"}}),
                 reply("Wrote m."), reply("Hello again.")});
  auto env = home.env({{"LOCAL_BASE_URL", model.api_root()}});
  std::vector<std::string> local = {"--provider", "local", "--model", "test-model"};
  auto run_in_folder = [&](std::vector<std::string> args) {
    args.insert(args.end(), local.begin(), local.end());
    return run_chat(args, env, "", home.workspace.string());
  };

  auto first = run_in_folder({"-p", "first hello"});
  ASSERT_TRUE(first.status);
  ASSERT_EQ(first.status->code, 0) << first.err;
  // A later session in a managed folder writes there, not into the folder.
  auto managed = run_in_folder({"-p", "write m", "--managed"});
  ASSERT_TRUE(managed.status);
  ASSERT_EQ(managed.status->code, 0) << managed.err;
  EXPECT_FALSE(std::filesystem::exists(home.workspace / "m.txt"));
  std::vector<std::filesystem::path> written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.dir / "data"))
    if (e.path().filename() == "m.txt") written.push_back(e.path());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(read_text(written[0]), "managed\n");
  EXPECT_TRUE(contains(managed.err, "(managed by the backend)")) << managed.err;

  // --continue in the folder takes the folder's own session, not the newer managed one.
  std::vector<std::string> argv = {testing::chat_binary(), "--continue"};
  argv.insert(argv.end(), local.begin(), local.end());
  PtyProcess chat(argv, env, 120, 40, home.workspace.string());
  ASSERT_TRUE(chat.wait_for("> ", 30s)) << chat.output();
  EXPECT_TRUE(contains(chat.output(), "Resumed session ")) << chat.output();
  EXPECT_TRUE(contains(chat.output(), "you: first hello")) << chat.output();
  EXPECT_FALSE(contains(chat.output(), "write m")) << chat.output();
  size_t at = chat.mark();
  chat.type("and now?\r");
  ASSERT_TRUE(chat.wait_for("Hello again.", 60s, at)) << chat.output();
  EXPECT_TRUE(contains(json_text::wire(model.turn_requests().back()), "first hello"));
  chat.type("/quit\r");
  ASSERT_TRUE(chat.wait_exit(30s)) << chat.output();

  // --resume without an id offers the folder's sessions only, by number.
  auto picked = run_chat({"--resume", "--provider", "local", "--model", "test-model"}, env, "1\n/quit\n",
                         home.workspace.string());
  ASSERT_TRUE(picked.status);
  EXPECT_EQ(picked.status->code, 0) << picked.err;
  EXPECT_TRUE(contains(picked.err, "  1. Folder talk  (4 messages")) << picked.err;
  EXPECT_FALSE(contains(picked.err, "  2. ")) << picked.err;
  EXPECT_TRUE(contains(picked.out, "you: and now?")) << picked.out;
}

}  // namespace
}  // namespace tolva
