// The sweep after a leaf on real git: what is reverted, what is spared, and the
// notice the leaf's final text gets.
#include "guards/scope_sweep.h"

#include <gtest/gtest.h>

#include "guards_fixture.h"
#include "platform/fs.h"

namespace tolva::guards::testing {
namespace {

// Runs the sweep on a real workspace: a snapshot records the state before a leaf, the test edits
// files as the leaf's shell might, and the sweep puts back what the scope forbids.
// sweep_out_of_scope returns the reverted paths with their rules; sweep_leaf_scope also appends a
// notice to the final text and tells whether it reverted something. The snapshot has to come
// before the edits, and both ends must mean the same session: snapshot_before_leaf takes the plain
// key, the sweep takes scope_key of it.
const std::string GEN = "Do not create anything under gen/.";
const std::string CONFIG = "Do not modify the config.";

// Spells the wording out by hand, so a change to the notice text fails the tests that compare
// against it.
std::string notice_line(const std::string& paths, const std::string& source) {
  return "[scope-guard] Reverted out-of-scope changes to: " + paths + " \xE2\x80\x94 the task instructions say: \"" +
         source + "\". Redirect the fix to in-scope files.";
}

class ScopeSweepTest : public GuardsTest {
 protected:
  // The base constructor has already created the workspace, so these two files become the state
  // the snapshot records and the sweep restores.
  ScopeSweepTest() {
    write("config/s.json", "{\"a\": 1}");
    write("src/main.go", "package main");
  }
  // The leaf's snapshot, as the leaf runner takes it.
  std::optional<std::string> leaf_snapshot(const ExecutionScope& s) {
    return snapshot_before_leaf(manager, s, "s1", "turn1", 0, ws);
  }

  ExecutionScope scope{{{"gen/**", "create", GEN}, {"config/**", "modify", CONFIG}}};
};

TEST_F(ScopeSweepTest, RevertsWhatAShellDidOutOfScopeAndReportsItInTheFinalText) {
  auto snapshot = leaf_snapshot(scope);
  ASSERT_TRUE(snapshot);
  // Seven files exceed the five names a notice line lists, so the last two show up as a count.
  // They are absent from the snapshot, which makes them creations under the gen rule.
  for (int i = 1; i <= 7; ++i) write("gen/f" + std::to_string(i) + ".txt", "generated");
  write("config/s.json", "{\"a\": 2}");
  write(".tolva/k", "scratch");
  write("src/main.go", "package main // fixed");

  std::string final_text = "Done.";
  EXPECT_TRUE(sweep_leaf_scope(manager, scope_key("s1"), ws, snapshot, scope, final_text));
  EXPECT_FALSE(exists("gen"));
  EXPECT_EQ(read("config/s.json"), "{\"a\": 1}");
  EXPECT_EQ(read(".tolva/k"), "scratch");
  EXPECT_EQ(read("src/main.go"), "package main // fixed");
  // Notice lines come in path order, config before gen, although the scope lists the gen rule
  // first.
  EXPECT_EQ(final_text, "Done.\n\n" + notice_line("config/s.json", CONFIG) + "\n" +
                            notice_line("gen/f1.txt, gen/f2.txt, gen/f3.txt, gen/f4.txt, gen/f5.txt \xE2\x80\xA6 and 2 more",
                                        GEN));
  // Nothing left to revert: the text stays as it is.
  std::string again = "Done.";
  EXPECT_FALSE(sweep_leaf_scope(manager, scope_key("s1"), ws, snapshot, scope, again));
  EXPECT_EQ(again, "Done.");
  EXPECT_TRUE(stdfs::exists(data + "/checkpoints/s1-scope.git/HEAD"));
}

TEST_F(ScopeSweepTest, ADeletionIsUndoneUnderModifyOrAnyButNotUnderCreate) {
  write("keep/a.txt", "a");
  write("free/b.txt", "b");
  write("all/c.txt", "c");
  // One rule per action, each over one file that is then deleted. Deleting counts as a change
  // under modify and any, but a create rule does not cover it, so free/b.txt stays gone.
  ExecutionScope rules({{"keep/**", "modify", "m"}, {"free/**", "create", "c"}, {"all/**", "any", "a"}});
  auto snapshot = leaf_snapshot(rules);
  ASSERT_TRUE(snapshot);
  for (const char* rel : {"keep/a.txt", "free/b.txt", "all/c.txt"}) stdfs::remove(ws + "/" + rel);
  auto reverted = sweep_out_of_scope(manager, scope_key("s1"), ws, snapshot, rules);
  ASSERT_EQ(reverted.size(), 2u);
  EXPECT_EQ(reverted[0].first, "all/c.txt");
  EXPECT_EQ(reverted[0].second.source, "a");
  EXPECT_EQ(reverted[1].first, "keep/a.txt");
  EXPECT_EQ(read("keep/a.txt"), "a");
  EXPECT_EQ(read("all/c.txt"), "c");
  EXPECT_FALSE(exists("free/b.txt"));
}

TEST_F(ScopeSweepTest, NothingHappensWithoutAnActiveScopeASnapshotOrGit) {
  EXPECT_EQ(leaf_snapshot(ExecutionScope()), std::nullopt);
  EXPECT_EQ(snapshot_before_leaf(manager, scope, "s1", "turn1", 0, std::nullopt), std::nullopt);
  auto snapshot = leaf_snapshot(scope);
  ASSERT_TRUE(snapshot);
  write("config/s.json", "changed");
  std::string text = "t";
  EXPECT_FALSE(sweep_leaf_scope(manager, scope_key("s1"), ws, std::nullopt, scope, text));
  EXPECT_FALSE(sweep_leaf_scope(manager, scope_key("s1"), ws, snapshot, ExecutionScope(), text));
  EXPECT_FALSE(sweep_leaf_scope(manager, scope_key("s1"), std::nullopt, snapshot, scope, text));
  {
    // PATH names a folder that does not exist while this manager is built and used, so git cannot
    // be found. The block restores PATH before the checks that follow.
    tolva::testing::ScopedEnv no_path{{{"PATH", (tmp / "empty").string()}}};
    CheckpointManager without_git(data);
    EXPECT_FALSE(sweep_leaf_scope(without_git, scope_key("s1"), ws, snapshot, scope, text));
  }
  // Checked after the four sweeps that did nothing: neither the text nor the out-of-scope edit has
  // changed.
  EXPECT_EQ(text, "t");
  EXPECT_EQ(read("config/s.json"), "changed");
}

// The Agora parts the sweep relies on: the group's prefixes and the turn's own files.
class SweepAgora : public AgoraScopeState {
 public:
  // The one file treated as created in this turn. was_created compares it for equality with a real
  // path, so it must be set in resolved form.
  std::string own;
  WriteDecision write_decision(const std::string&, const std::string&) const override { return {}; }
  std::string prefix() const override { return "gpt-"; }
  std::vector<std::string> group_prefixes() const override { return {"gpt-", "claude-"}; }
  bool was_created(const std::string& real_path) const override { return real_path == own; }
};

TEST_F(ScopeSweepTest, AnAgoraSweepSparesGroupMarkdownAndTheTurnsOwnFiles) {
  write("docs/gpt-old.md", "earlier leaf");
  auto agora = std::make_shared<SweepAgora>();
  agora->own = *fs::resolve(ws + "/docs/gpt-old.md");
  ExecutionScope agora_scope({{"**", "any", "Agora"}}, agora);
  auto snapshot = leaf_snapshot(agora_scope);
  ASSERT_TRUE(snapshot);
  write("docs/claude-plan.md", "a sibling's file");
  write("docs/gpt-old.md", "rewritten by a later leaf");
  write("docs/notes.md", "not prefixed");
  write("src/main.go", "edited");
  // The ** rule covers all four changes, so the exemptions decide: claude-plan.md carries a group
  // prefix, gpt-old.md is prefixed and also the turn's own, and the other two are reverted.
  auto reverted = sweep_out_of_scope(manager, scope_key("s1"), ws, snapshot, agora_scope);
  std::vector<std::string> paths;
  for (const auto& [path, rule] : reverted) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/notes.md", "src/main.go"}));
  EXPECT_EQ(read("docs/claude-plan.md"), "a sibling's file");
  EXPECT_EQ(read("docs/gpt-old.md"), "rewritten by a later leaf");
  EXPECT_EQ(read("src/main.go"), "package main");
  // Prefixes given explicitly replace the group's.
  write("docs/claude-two.md", "x");
  // With gpt- as the sole prefix, claude-plan.md, spared by the first sweep, is reverted along
  // with claude-two.md. notes.md is not listed again because the first sweep already undid it.
  reverted = sweep_out_of_scope(manager, scope_key("s1"), ws, snapshot, agora_scope, std::vector<std::string>{"gpt-"});
  paths.clear();
  for (const auto& [path, rule] : reverted) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/claude-plan.md", "docs/claude-two.md"}));
  EXPECT_EQ(read("docs/gpt-old.md"), "rewritten by a later leaf");
}

TEST(ScopeNotice, GroupsPathsBySourceInOrderOfFirstAppearance) {
  ScopeRule a{"a/**", "any", "A"}, b{"b/**", "any", "B"};
  EXPECT_EQ(sweep_notice({}), "");
  // a/2 joins the line of a/1 although b/1 came between them. The leading blank line lets the
  // notice be appended directly to the final text.
  EXPECT_EQ(sweep_notice({{"a/1", a}, {"b/1", b}, {"a/2", a}}),
            "\n\n" + notice_line("a/1, a/2", "A") + "\n" + notice_line("b/1", "B"));
  RevertedPaths six;
  for (int i = 1; i <= 6; ++i) six.push_back({"a/" + std::to_string(i), a});
  EXPECT_EQ(sweep_notice(six), "\n\n" + notice_line("a/1, a/2, a/3, a/4, a/5 \xE2\x80\xA6 and 1 more", "A"));
  EXPECT_EQ(leaf_snapshot_label("t9", 2), "t9-leaf-2");
}

}  // namespace
}  // namespace tolva::guards::testing
