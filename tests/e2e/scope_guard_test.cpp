// The scope guard inside whole chat turns over the real binary and real git: when the
// extraction call is made and what it sends, file tools refused by the rules, and the
// sweep that reverts what a shell command changed out of scope, with its notice.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text.h"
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
using testing::tool_output;
using testing::ToolCall;
using testing::write_bytes;

// A line of the extraction system prompt, enough to tell its calls apart.
const std::string EXTRACTION = "You translate explicit file-modification prohibitions";

Json rule(const std::string& glob, const std::string& action, const std::string& source) {
  return Json{{"glob", glob}, {"action", action}, {"source", source}};
}

std::string refusal(const std::string& path, const std::string& source) {
  return "Out of scope for this task: " + path + " \xE2\x80\x94 the task instructions say: \"" + source +
         "\". Do not work around this by writing the file another way; redirect the fix to files that are in scope.";
}

class ScopeGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(ws);
    sid = b.call("session/new", {{"workspacePath", ws.string()}})["session"]["id"].get<std::string>();
  }
  // The extraction call answers with these rules.
  void rules(const Json& list) { vendor.aux_answer(EXTRACTION, json_text::wire(Json{{"rules", list}})); }
  // One turn on `message` that makes the tool calls of `steps`, then answers "Done.".
  Json turn(const std::string& message, const std::vector<std::vector<ToolCall>>& steps = {}) {
    return testing::run_tool_turn(b, vendor, testing::local_prompt(sid, message, vendor), steps);
  }
  // The user text of each extraction call so far.
  std::vector<std::string> extraction_texts() {
    std::vector<std::string> texts;
    for (const auto& body : vendor.aux_requests(EXTRACTION)) {
      for (const auto& m : json_text::get_array(body, "messages")) {
        if (json_text::get_string(m, "role") == "user") texts.push_back(json_text::get_string(m, "content"));
      }
    }
    return texts;
  }

  testing::TempDir tmp;
  stdfs::path ws = stdfs::canonical(tmp.path()) / "ws";
  LocalVendor vendor;
  BackendProcess b;
  std::string sid;
};

TEST_F(ScopeGuard, ExtractionIsMadeOnlyWhenEnabledAndSendsTheFirst16000Characters) {
  std::string long_prompt = "Do not edit a.txt. ";
  for (int i = 0; i < 20000; ++i) long_prompt += "\xC3\xA9";

  rules(Json::array());
  b.call("settings/set", {{"key", "scope_guard.enabled"}, {"value", false}});
  turn("Do not edit a.txt.");
  EXPECT_TRUE(extraction_texts().empty());

  b.call("settings/set", {{"key", "scope_guard.enabled"}, {"value", true}});
  turn(long_prompt);
  auto texts = extraction_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(text::cp_len(texts[0]), 16000u);
  EXPECT_EQ(long_prompt.rfind(texts[0], 0), 0u) << "not the prompt's beginning";
}

TEST_F(ScopeGuard, WriteFileIsRefusedByTheRulesAndAllowedElsewhere) {
  const std::string tests_source = "Do not modify the tests.";
  const std::string go_source = "Do not add Go tests.";
  rules({rule("test/**", "modify", tests_source), rule("**/*_test.go", "create", go_source)});
  write_bytes(ws / "test/a_test.go", "old a\n");
  write_bytes(ws / "pkg/y_test.go", "old y\n");

  struct Case {
    std::string path;
    std::optional<std::string> error;  // absent: written
  };
  const std::vector<Case> cases = {
      {"test/a_test.go", refusal("test/a_test.go", tests_source)},
      {"pkg/x_test.go", refusal("pkg/x_test.go", go_source)},
      {"x_test.go", refusal("x_test.go", go_source)},
      {"test/b.txt", std::nullopt},
      {"pkg/y_test.go", std::nullopt},
      {".tolva/n.md", std::nullopt},
  };
  std::vector<std::vector<ToolCall>> steps;
  for (size_t i = 0; i < cases.size(); ++i) {
    steps.push_back({{"w" + std::to_string(i), "write_file", {{"path", cases[i].path}, {"content", "new\n"}}}});
  }
  turn(tests_source + " " + go_source + " Then fix the build.", steps);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Json out = tool_output(vendor, "w" + std::to_string(i)).value_or(Json());
    if (c.error) {
      EXPECT_EQ(json_text::get_string(out, "error"), *c.error) << c.path;
      EXPECT_NE(slurp(ws / c.path), "new\n") << c.path;
    } else {
      EXPECT_FALSE(out.contains("error")) << c.path << ": " << out.dump();
      EXPECT_EQ(slurp(ws / c.path), "new\n") << c.path;
    }
  }
  EXPECT_EQ(slurp(ws / "test/a_test.go"), "old a\n");
}

TEST_F(ScopeGuard, ShellChangesOutOfScopeAreRevertedWithANoticeAndGoWithTheSession) {
  const std::string gen_source = "Do not add generated files.";
  const std::string config_source = "Do not modify the config.";
  rules({rule("gen/**", "create", gen_source), rule("config/**", "modify", config_source)});
  write_bytes(ws / "config/s.json", "{\"a\": 1}\n");

  Json result = turn(gen_source + " " + config_source + " Run the generator.",
                     {{{"s1", "run_shell",
                        {{"command", "mkdir -p gen .tolva && for i in 1 2 3 4 5 6 7; do echo $i > gen/f$i.txt; done"
                                     " && echo '{}' > config/s.json && echo k > .tolva/k"}}}}});

  EXPECT_FALSE(stdfs::exists(ws / "gen"));
  EXPECT_EQ(slurp(ws / "config/s.json"), "{\"a\": 1}\n");
  EXPECT_EQ(slurp(ws / ".tolva/k"), "k\n");
  const std::string notice =
      "\n\n[scope-guard] Reverted out-of-scope changes to: config/s.json \xE2\x80\x94 the task instructions say: \"" +
      config_source + "\". Redirect the fix to in-scope files.\n"
      "[scope-guard] Reverted out-of-scope changes to: gen/f1.txt, gen/f2.txt, gen/f3.txt, gen/f4.txt, gen/f5.txt "
      "\xE2\x80\xA6 and 2 more \xE2\x80\x94 the task instructions say: \"" +
      gen_source + "\". Redirect the fix to in-scope files.";
  EXPECT_EQ(result["message"], "Done." + notice);
  auto final_update = b.wait_notification(
      [](const Json& n) {
        return n.value("method", "") == "session/update" &&
               json_text::get_string(n["params"]["update"], "type") == "final";
      });
  ASSERT_TRUE(final_update);
  EXPECT_EQ((*final_update)["params"]["update"]["message"], "Done." + notice);

  auto shadow_names = [&] { return testing::entry_names(b.data_dir() / "checkpoints"); };
  EXPECT_EQ(shadow_names(), (std::vector<std::string>{sid + "-scope.git", sid + ".git"}));
  b.call("session/delete", {{"sessionId", sid}});
  EXPECT_TRUE(shadow_names().empty());
}

}  // namespace
}  // namespace tolva
