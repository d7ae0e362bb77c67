// Workspace checkpoints inside whole chat turns over the real binary and real git: the
// pre-turn snapshot and its row, reverting a turn with chat/cleanup_failed_turn (the
// workspace's own `.git` and excluded folders untouched), a turn without git, the note
// of files left out, and the shadow repositories gone with their session.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/subprocess.h"
#include "store/store.h"
#include "support/file_tree.h"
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
using testing::slurp;
using testing::ToolCall;
using testing::tree_bytes;
using testing::write_bytes;

bool is_sha(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Names of the shadow repositories of a session left in the data directory.
std::vector<std::string> shadow_repositories(const stdfs::path& data_dir, const std::string& session_id) {
  return testing::entry_names(data_dir / "checkpoints", session_id);
}

std::string error_text(const Json& answer) { return json_text::get_string(answer["error"], "message"); }
int64_t error_code(const Json& answer) { return json_text::get_int(answer["error"], "code"); }

class TurnCheckpoints : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(ws); }

  std::string new_session(BackendProcess& b, const Json& params) {
    return b.call("session/new", params)["session"]["id"].get<std::string>();
  }
  // One turn with this id that makes the tool calls of `steps`, then answers "Done.".
  Json turn(BackendProcess& b, const std::string& sid, const std::string& turn_id,
            const std::vector<std::vector<ToolCall>>& steps) {
    Json params = testing::local_prompt(sid, "change the files", vendor);
    params["turnId"] = turn_id;
    return testing::run_tool_turn(b, vendor, params, steps);
  }
  std::optional<store::TurnCheckpoint> row(BackendProcess& b, const std::string& sid, const std::string& turn_id) {
    return store::Store(b.data_dir()).get_turn_checkpoint(sid, turn_id);
  }
  void git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", ws.string(), "-c", "user.email=u@x", "-c", "user.name=u"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = Subprocess::run(argv);
    ASSERT_TRUE(r.status && r.status->code == 0) << r.err;
  }

  testing::TempDir tmp;
  stdfs::path ws = stdfs::canonical(tmp.path()) / "ws";
  LocalVendor vendor;
};

TEST_F(TurnCheckpoints, CleanupRevertsTheTurnAndLeavesGitAndExcludedFoldersAlone) {
  write_bytes(ws / "keep.txt", "original\n");
  git({"init", "-q"});
  git({"add", "-A"});
  git({"commit", "-qm", "init"});
  const std::string git_before = tree_bytes(ws / ".git");

  BackendProcess b;
  std::string sid = new_session(b, {{"workspacePath", ws.string()}});
  turn(b, sid, "turn-1",
       {{{"w1", "write_file", {{"path", "new/dir/f.txt"}, {"content", "new\n"}}}},
        {{"s1", "run_shell",
          {{"command", "echo edited > keep.txt && mkdir -p node_modules && echo y > node_modules/y.js"}}}}});
  ASSERT_EQ(slurp(ws / "new/dir/f.txt"), "new\n");
  ASSERT_EQ(slurp(ws / "keep.txt"), "edited\n");

  auto checkpoint = row(b, sid, "turn-1");
  ASSERT_TRUE(checkpoint);
  ASSERT_TRUE(is_sha(checkpoint->pre_sha.value_or(""))) << checkpoint->pre_sha.value_or("(none)");
  EXPECT_EQ(checkpoint->root_path, ws.string());

  Json restored = b.call("chat/cleanup_failed_turn", {{"sessionId", " " + sid + " "}, {"turnId", "turn-1"}});
  EXPECT_EQ(restored, (Json{{"restored", true},
                            {"sessionId", sid},
                            {"turnId", "turn-1"},
                            {"rootPath", ws.string()},
                            {"preSha", *checkpoint->pre_sha}}));
  EXPECT_FALSE(stdfs::exists(ws / "new"));
  EXPECT_EQ(slurp(ws / "keep.txt"), "original\n");
  EXPECT_EQ(slurp(ws / "node_modules/y.js"), "y\n");
  EXPECT_EQ(tree_bytes(ws / ".git"), git_before);

  // Without its shadow repository the turn cannot be restored.
  ASSERT_EQ(shadow_repositories(b.data_dir(), sid), std::vector<std::string>{sid + ".git"});
  stdfs::remove_all(b.data_dir() / "checkpoints" / (sid + ".git"));
  EXPECT_EQ(b.call("chat/cleanup_failed_turn", {{"sessionId", sid}, {"turnId", "turn-1"}})["restored"], false);

  struct Case {
    Json params;
    int64_t code;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{{"sessionId", sid}, {"turnId", "no-such-turn"}}, -32004,
            "No cleanup checkpoint recorded for failed turn no-such-turn"},
           {{{"turnId", "turn-1"}}, -32602, "sessionId is required"},
           {{{"sessionId", sid}, {"turnId", "  "}}, -32602, "turnId is required"},
       }) {
    Json answer = b.request("chat/cleanup_failed_turn", c.params);
    EXPECT_EQ(error_code(answer), c.code) << c.params.dump();
    EXPECT_EQ(error_text(answer), c.message) << c.params.dump();
  }

  // A new snapshot brings the repository back; deleting the session takes it away.
  turn(b, sid, "turn-2", {});
  EXPECT_EQ(shadow_repositories(b.data_dir(), sid), std::vector<std::string>{sid + ".git"});
  b.call("session/delete", {{"sessionId", sid}});
  EXPECT_TRUE(shadow_repositories(b.data_dir(), sid).empty());
}

TEST_F(TurnCheckpoints, WithoutGitTheTurnCompletesAndItsRowHasNoCommit) {
  testing::TempDir empty_path;
  BackendProcess::Options options;
  options.env = {{"PATH", empty_path.path().string()}};
  BackendProcess b(options);
  std::string sid = new_session(b, {{"workspacePath", ws.string()}});
  Json result = turn(b, sid, "turn-nogit", {});
  EXPECT_EQ(result["stopReason"], "end_turn");

  auto checkpoint = row(b, sid, "turn-nogit");
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->pre_sha, std::nullopt);
  EXPECT_EQ(checkpoint->root_path, ws.string());
  Json answer = b.request("chat/cleanup_failed_turn", {{"sessionId", sid}, {"turnId", "turn-nogit"}});
  EXPECT_EQ(error_code(answer), -32004);
  EXPECT_EQ(error_text(answer), "Incomplete cleanup checkpoint for failed turn turn-nogit");
}

TEST_F(TurnCheckpoints, ManagedSessionsSnapshotTheSessionRootAndLargeFilesAreNoted) {
  BackendProcess b;
  b.call("settings/set", {{"key", "checkpoints.max_file_bytes"}, {"value", 1000}});
  std::string sid = new_session(b, Json::object());
  stdfs::path root = stdfs::path(store::Store(b.data_dir()).session_output_path(sid));
  write_bytes(root / "notes.md", "small\n");
  write_bytes(root / "big.bin", std::string(2000, 'x'));

  turn(b, sid, "turn-managed", {});
  auto checkpoint = row(b, sid, "turn-managed");
  ASSERT_TRUE(checkpoint);
  EXPECT_TRUE(is_sha(checkpoint->pre_sha.value_or("")));
  EXPECT_EQ(stdfs::path(checkpoint->root_path), root);

  auto completed = b.wait_notification([](const Json& n) {
    if (n.value("method", "") != "session/update") return false;
    const Json& event = n["params"]["update"]["event"];
    return json_text::get_string(event, "type") == "node_completed" &&
           json_text::get_string(event["node"], "id") == "checkpoint";
  });
  ASSERT_TRUE(completed);
  const Json& node = (*completed)["params"]["update"]["event"]["node"];
  EXPECT_EQ(node["kind"], "checkpoint");
  EXPECT_EQ(node["status"], "completed");
  EXPECT_EQ(node["detail"],
            "Left out of this checkpoint (untracked, larger than 1000 bytes; a restore cannot bring them back): "
            "big.bin");
}

}  // namespace
}  // namespace tolva
