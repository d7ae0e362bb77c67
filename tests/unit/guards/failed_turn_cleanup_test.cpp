// Reverting a failed turn to its checkpoint row, on real git.
#include "guards/failed_turn_cleanup.h"

#include <gtest/gtest.h>

#include "guards_fixture.h"

namespace tolva::guards::testing {
namespace {

// Adds a builder for stored checkpoint rows to the shared fixture, so that each test states just
// the fields it varies.
class CleanupTest : public GuardsTest {
 protected:
  // The root is the test work tree. An absent sha stands for a row that was not completed, and an
  // absent prefix gives an ordinary turn whose whole tree is restored.
  store::TurnCheckpoint row(const std::optional<std::string>& sha, std::optional<std::string> prefix = {}) const {
    store::TurnCheckpoint r;
    r.pre_sha = sha;
    r.root_path = ws;
    r.agora_prefix = std::move(prefix);
    return r;
  }
};

TEST_F(CleanupTest, RestoresTheWholeTreeAndSaysWhetherItDid) {
  write("keep.txt", "original");
  ASSERT_EQ(std::system(("cd '" + ws + "' && git init -q").c_str()), 0);
  std::string git_before = tree_bytes(ws + "/.git");
  // The key equals the session id passed to the cleanup below, which is how the cleanup finds this
  // repository.
  std::string sha = snap("sess");
  write("new/dir/f.txt", "written by a tool");
  write("keep.txt", "edited");
  // Excluded folders are not part of the snapshot, so this file has to outlive the cleanup.
  write("node_modules/y.js", "made by a shell");

  auto outcome = cleanup_failed_turn(manager, "sess", "turn1", row(sha));
  ASSERT_FALSE(outcome.failure);
  Json want = {{"restored", true}, {"sessionId", "sess"}, {"turnId", "turn1"}, {"rootPath", ws}, {"preSha", sha}};
  EXPECT_EQ(outcome.result, want);
  EXPECT_FALSE(exists("new"));
  EXPECT_EQ(read("keep.txt"), "original");
  EXPECT_EQ(read("node_modules/y.js"), "made by a shell");
  EXPECT_EQ(tree_bytes(ws + "/.git"), git_before);

  // With the shadow repository gone there is nothing to restore from.
  manager.discard("sess");
  // The row is still complete, so this is no failure: the outcome holds a result whose restored
  // field is false.
  outcome = cleanup_failed_turn(manager, "sess", "turn1", row(sha));
  ASSERT_FALSE(outcome.failure);
  EXPECT_EQ(outcome.result["restored"], false);
}

TEST_F(CleanupTest, AMissingOrIncompleteRowIsNotFound) {
  // No row at all and a row without a usable sha get different messages under the same code. An
  // empty sha counts as missing.
  const std::vector<std::pair<std::optional<store::TurnCheckpoint>, std::string>> cases = {
      {std::nullopt, "No cleanup checkpoint recorded for failed turn t-7"},
      {row(std::nullopt), "Incomplete cleanup checkpoint for failed turn t-7"},
      {row(std::string("")), "Incomplete cleanup checkpoint for failed turn t-7"},
  };
  for (const auto& [r, message] : cases) {
    auto outcome = cleanup_failed_turn(manager, "sess", "t-7", r);
    ASSERT_TRUE(outcome.failure) << message;
    EXPECT_EQ(outcome.failure->code, -32004);
    EXPECT_EQ(outcome.failure->message, message);
  }
  auto no_root = row(std::string(40, 'a'));
  // The sha is filled in here, so the empty root path alone makes the row incomplete.
  no_root.root_path.clear();
  EXPECT_EQ(cleanup_failed_turn(manager, "sess", "t-7", no_root).failure->message,
            "Incomplete cleanup checkpoint for failed turn t-7");
  EXPECT_EQ(cleanup_ids_error("", "t"), "sessionId is required");
  // The turn id of two spaces counts as missing, while a session id with spaces around it is
  // accepted.
  EXPECT_EQ(cleanup_ids_error(" s ", "  "), "turnId is required");
  EXPECT_EQ(cleanup_ids_error("s", "t"), std::nullopt);
}

// Members of an agora turn share one work tree, so a full restore would wipe out the work of the
// others. With a prefix set, the cleanup picks single files instead.
TEST_F(CleanupTest, AnAgoraTurnRemovesOnlyTheMarkdownItAddedUnderItsPrefix) {
  write("docs/readme.md", "shared");
  std::string sha = snap("sess");
  write("docs/gpt-plan.md", "this member's plan");
  write("docs/claude-plan.md", "a sibling's plan");
  // Has the right prefix but the wrong extension, while claude-plan.md has the right extension but
  // the wrong prefix.
  write("docs/gpt-data.txt", "not markdown");
  write("docs/readme.md", "edited");
  std::vector<std::string> discarded;
  // The callback receives the id of the failed turn and must be called exactly once.
  auto outcome = cleanup_failed_turn(manager, "sess", "turn1", row(sha, "gpt-"),
                                     [&](const std::string& turn) { discarded.push_back(turn); });
  ASSERT_FALSE(outcome.failure);
  EXPECT_EQ(outcome.result["restored"], true);
  EXPECT_EQ(outcome.result["agoraPrefix"], "gpt-");
  // Of the files touched since the snapshot, just gpt-plan.md is new, markdown and named with the
  // prefix. The edit to readme.md stays, as that file was already there.
  EXPECT_EQ(outcome.result["restoredPaths"], Json::array({"docs/gpt-plan.md"}));
  EXPECT_EQ(discarded, std::vector<std::string>{"turn1"});
  EXPECT_FALSE(exists("docs/gpt-plan.md"));
  EXPECT_TRUE(exists("docs/claude-plan.md"));
  EXPECT_TRUE(exists("docs/gpt-data.txt"));
  EXPECT_EQ(read("docs/readme.md"), "edited");
}

TEST_F(CleanupTest, DiscardingASessionRemovesAllItsRepositories) {
  write("a.txt", "a");
  // The session owns the plain key and three suffixed ones. The key other shows that unrelated
  // repositories survive.
  for (const char* key : {"sess", "sess-scope", "sess-tripwire", "sess-eval", "other"}) snap(key);
  // Unlike discard, which removes one key, this also removes the suffixed repositories and leaves
  // the work tree alone.
  manager.discard_session("sess");
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(data + "/checkpoints")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"other.git"});
  EXPECT_EQ(read("a.txt"), "a");
}

}  // namespace
}  // namespace tolva::guards::testing
