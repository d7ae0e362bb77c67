// The write check the file tools ask before each write, on a real workspace.
#include <gtest/gtest.h>

#include "guards/scope.h"
#include "guards_fixture.h"
#include "platform/fs.h"
#include "tools/tool_context.h"

namespace tolva::guards::testing {
namespace {

// Asks ExecutionScope::write_refusal about single paths before a write: a returned text is the
// refusal, and nullopt lets the write go on. The check resolves the path, looks at whether the
// file exists to tell a modification from a creation, and then consults the rules, or the Agora
// state when the scope carries one. The fixture creates one existing test file under each folder
// so that both kinds of write can be tried, and the last tests reach the same check through a
// ToolContext and through a fake Agora state.
const std::string TESTS_SOURCE = "Do not modify the existing tests.";
const std::string NEW_TESTS_SOURCE = "Do not add new Go tests.";

// The expected refusal in full; rel is the workspace-relative path of the resolved file, which can
// differ from the path that was asked about.
std::string refusal(const std::string& rel, const std::string& source) {
  return "Out of scope for this task: " + rel + " \xE2\x80\x94 the task instructions say: \"" + source +
         "\". Do not work around this by writing the file another way; redirect the fix to files that are in scope.";
}

class ScopeWriteTest : public GuardsTest {
 protected:
  ScopeWriteTest() {
    // These two must exist beforehand: they are what turns a write to them into a modification,
    // while their absent neighbours count as creations.
    write("test/a_test.go", "package t");
    write("pkg/y_test.go", "package p");
  }
  std::optional<std::string> check(const std::string& rel) const {
    return scope.write_refusal(ws + "/" + rel, ws);
  }
  ExecutionScope scope{{{"test/**", "modify", TESTS_SOURCE}, {"**/*_test.go", "create", NEW_TESTS_SOURCE}}};
};

TEST_F(ScopeWriteTest, RefusesExactlyTheWritesTheRulesForbid) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"test/a_test.go", refusal("test/a_test.go", TESTS_SOURCE)},
      {"pkg/x_test.go", refusal("pkg/x_test.go", NEW_TESTS_SOURCE)},
      {"x_test.go", refusal("x_test.go", NEW_TESTS_SOURCE)},
      {"new/dir/z_test.go", refusal("new/dir/z_test.go", NEW_TESTS_SOURCE)},
      {"test/b.txt", std::nullopt},
      {"pkg/y_test.go", std::nullopt},
      {".tolva/n.md", std::nullopt},
      {"src/main.go", std::nullopt},
  };
  for (const auto& [rel, want] : cases) EXPECT_EQ(check(rel), want) << rel;
}

TEST_F(ScopeWriteTest, JudgesTheResolvedTargetAndAllowsWhatCannotBeResolved) {
  // A link inside the workspace is judged by the file it leads to.
  stdfs::create_symlink(ws + "/test/a_test.go", ws + "/alias.go");
  // alias.go matches neither glob as a test file, so the refusal, which names test/a_test.go, can
  // only come from following the link.
  EXPECT_EQ(check("alias.go"), refusal("test/a_test.go", TESTS_SOURCE));
  EXPECT_EQ(check("src/../test/a_test.go"), refusal("test/a_test.go", TESTS_SOURCE));
  // Outside the workspace, or without one, the path rules decide, not the scope.
  EXPECT_EQ(scope.write_refusal((tmp / "elsewhere_test.go").string(), ws), std::nullopt);
  // This path would be refused as a new test file if a workspace were given.
  EXPECT_EQ(scope.write_refusal(ws + "/x_test.go", std::nullopt), std::nullopt);
  EXPECT_EQ(ExecutionScope().write_refusal(ws + "/test/a_test.go", ws), std::nullopt);
  // Nothing below the harness folder is judged, even under a rule for everything.
  ExecutionScope all({{"**", "any", "touch nothing"}});
  EXPECT_EQ(all.write_refusal(ws + "/.tolva/k", ws), std::nullopt);
  // The same scope does refuse an ordinary file, which shows that the harness folder was exempt
  // and the rule itself works.
  EXPECT_EQ(all.write_refusal(ws + "/a.txt", ws), refusal("a.txt", "touch nothing"));
}

TEST_F(ScopeWriteTest, TheToolContextSuppliesScopeAndWorkspace) {
  tools::ToolContext context;
  context.workspace.path = ws;
  // A context whose scope has not been set refuses nothing, so tools can ask without checking for
  // one first.
  EXPECT_EQ(tools::scope_write_refusal(ws + "/test/a_test.go", context), std::nullopt);
  context.services.scope = std::make_shared<ExecutionScope>(scope);
  EXPECT_EQ(tools::scope_write_refusal(ws + "/test/a_test.go", context), refusal("test/a_test.go", TESTS_SOURCE));
}

// An Agora state that allows writing `allowed` only, and may redirect a write.
class FakeAgora : public AgoraScopeState {
 public:
  std::string allowed;
  // When set, it wins over allowed: write_decision tests it first and answers with this path
  // whatever was asked.
  std::optional<std::string> redirect;
  // Passed on with a denial; left empty, the scope has to word the refusal itself.
  std::optional<std::string> reason;
  WriteDecision write_decision(const std::string& path, const std::string&) const override {
    if (redirect) return {true, *redirect, std::nullopt};
    if (path == allowed) return {true, path, std::nullopt};
    return {false, std::nullopt, reason};
  }
  std::string prefix() const override { return "gpt-"; }
  std::vector<std::string> group_prefixes() const override { return {"gpt-", "claude-"}; }
  bool was_created(const std::string&) const override { return false; }
};

TEST_F(ScopeWriteTest, AnAgoraScopeAsksTheAgoraDecisionInsteadOfTheRules) {
  auto agora = std::make_shared<FakeAgora>();
  agora->allowed = ws + "/gpt-plan.md";
  ExecutionScope agora_scope({{"**", "any", "Agora"}}, agora);
  EXPECT_EQ(agora_scope.write_refusal(ws + "/gpt-plan.md", ws), std::nullopt);
  // No reason was given, so the text suggests a name made of the prefix and the file's own name:
  // gpt- and plan.md give gpt-plan.md.
  EXPECT_EQ(agora_scope.write_refusal(ws + "/plan.md", ws),
            "Agora run: write to gpt-plan.md instead \xE2\x80\x94 new Markdown files must start with `gpt-`.");
  // A reason from the state is returned word for word in place of the suggested name.
  agora->reason = "Agora run: existing files cannot be modified";
  EXPECT_EQ(agora_scope.write_refusal(ws + "/test/a_test.go", ws), "Agora run: existing files cannot be modified");
  // A decision that would write another name is a refusal here.
  agora->redirect = ws + "/gpt-plan.md";
  EXPECT_EQ(agora_scope.write_refusal(ws + "/plan.md", ws),
            "Agora run: write to gpt-plan.md instead \xE2\x80\x94 new Markdown files must start with `gpt-`.");
  // Equality looks at the rules only.
  EXPECT_EQ(agora_scope, ExecutionScope({{"**", "any", "Agora"}}));
}

}  // namespace
}  // namespace tolva::guards::testing
