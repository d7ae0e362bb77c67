// The scope guard's pure parts: the prohibition cue, reply extraction and rule
// parsing, glob semantics and its cache, rule matching and the texts built from rules.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "guards/extract_json.h"
#include "guards/scope.h"
#include "platform/text.h"

namespace tolva::guards {
namespace {

// Drives the guard's string functions with tables of inputs and expected results. They follow the
// path from words to verdict: a cue in the prompt, JSON cut out of a reply, rules parsed from that
// JSON, globs matched against paths, and an ExecutionScope that picks the rule for a write and
// phrases its rules as criteria. No workspace is needed, because whether a file exists is passed
// in as a flag. The glob cache is shared between threads, so it gets a threaded test of its own.
TEST(ScopeCue, FindsStatedProhibitionsOnly) {
  // The cue ignores case, accepts a curly apostrophe or none, and lets tabs or repeated spaces
  // separate words. A line break or a full stop between leave and alone breaks the phrase. In the
  // last two rows the gap includes two spaces, so 54 x's make 56 characters and match, while 60
  // make 62 and do not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Leave the tests alone.", true},
      {"Don\xE2\x80\x99t touch config", true},
      {"Do\tnot edit README", true},
      {"do  NOT change it", true},
      {"You mustn't rename things", true},
      {"dont touch", true},
      {"Fix it without modifying the API", true},
      {"Fix everything except docs", true},
      {"Please leave the legacy module as-is", true},
      {"leave the config files exactly as is", true},
      {"Leave it untouched\nplease", true},
      {"Fix main.go", false},
      {"Leave it. Alone is fine.", false},
      {"Nevertheless fix it", false},
      {"Leave it\nalone", false},
      {"The leaves fall alone", false},
      {"Fix it without tests", false},
      // The window is 60 characters between the words.
      {"leave " + std::string(54, 'x') + " alone", true},
      {"leave " + std::string(60, 'x') + " alone", false},
  };
  for (const auto& [prompt, cue] : cases) EXPECT_EQ(has_prohibition_cue(prompt), cue) << prompt;
}

TEST(ExtractJson, TakesTheObjectOutOfFencesAndProse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": 1})", R"({"a":1})"},
      {"```json\n{\"a\": 1}\n```", R"({"a":1})"},
      {"```JSON {\"a\": 1}```", R"({"a":1})"},
      {"```\n{\"a\": 1}\n```\ntrailing", R"({"a":1})"},
      {"Here you go: {\"rules\": []} hope it helps", R"({"rules":[]})"},
      {"  {\"a\": {\"b\": 2}}  ", R"({"a":{"b":2}})"},
  };
  for (const auto& [reply, want] : cases) {
    auto got = extract_json(reply);
    ASSERT_TRUE(got) << reply;
    // dump() writes compact JSON, so the comparison ignores the spacing of the reply.
    EXPECT_EQ(got->dump(), want) << reply;
  }
  std::string error;
  for (const std::string reply : {"no braces", "} backwards {", "```json```", ""}) {
    EXPECT_FALSE(extract_json(reply, &error)) << reply;
    EXPECT_EQ(error, "no JSON object found") << reply;
  }
  // The loop left its message in error; clearing it makes the next checks prove that a parse
  // failure writes a message of its own.
  error.clear();
  EXPECT_FALSE(extract_json("{not json}", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_NE(error, "no JSON object found");
}

TEST(ScopeRules, ParsingKeepsValidRulesNormalisedAndAtMostSixteen) {
  Json reply = Json::parse(R"({"rules": [
    "not an object",
    {"glob": " test\\unit\\** ", "action": " MODIFY  ", "source": " Do not modify the tests. "},
    {"glob": "/etc/passwd", "action": "any", "source": "s"},
    {"glob": "a/../b", "action": "any", "source": "s"},
    {"glob": "ok/**", "action": "delete", "source": "s"},
    {"glob": "no-source"},
    {"glob": "", "source": "s"},
    {"glob": "x", "source": "s", "action": null},
    {"glob": "create/*", "source": "s", "action": "create"}
  ]})");
  // Nine entries leave four, in reply order. Absolute globs, globs with .., empty globs and
  // entries without a source are dropped, while an unknown action such as delete, or a null one,
  // widens to any instead of losing the rule.
  std::vector<ScopeRule> want = {{"test/unit/**", "modify", "Do not modify the tests."},
                                 {"ok/**", "any", "s"},
                                 {"x", "any", "s"},
                                 {"create/*", "create", "s"}};
  EXPECT_EQ(parse_scope_rules(reply), want);

  Json many = Json::parse(R"({"rules": []})");
  for (int i = 0; i < 20; ++i) many["rules"].push_back({{"glob", "g" + std::to_string(i)}, {"source", "s"}});
  // Entry 0 is one character over the glob limit and is dropped; entry 1 sits exactly on it and
  // stays. The cap counts kept rules, so the list runs from entry 1 to g16, not g15. An overlong
  // source is cut to 300 characters and keeps its rule.
  many["rules"][0]["glob"] = std::string(201, 'g');
  many["rules"][1]["glob"] = std::string(200, 'g');
  many["rules"][2]["source"] = std::string(400, 's');
  auto rules = parse_scope_rules(many);
  ASSERT_EQ(rules.size(), MAX_RULES);
  EXPECT_EQ(rules.front().glob, std::string(200, 'g'));
  EXPECT_EQ(rules[1].source, std::string(300, 's'));
  EXPECT_EQ(rules.back().glob, "g16");

  // A reply without a usable rules array yields no rules instead of an exception.
  for (const Json& empty : {Json::parse("{}"), Json::parse(R"({"rules": null})"), Json::parse(R"({"rules": "x"})"),
                            Json::parse("[]")}) {
    EXPECT_TRUE(parse_scope_rules(empty).empty()) << empty.dump();
  }
}

TEST(ScopeGlobs, MatchWholePathsCaseSensitively) {
  struct Case {
    std::string glob, path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"**/*_test.go", "name_test.go", true},
      {"**/*_test.go", "a/b/name_test.go", true},
      {"**/*_test.go", "a/b/name_test.gox", false},
      {"test/**", "test/a.go", true},
      {"test/**", "test/sub/deep/a.go", true},
      {"test/**", "test", false},
      {"test/**", "tests/a.go", false},
      {"test/*.go", "test/a.go", true},
      {"test/*.go", "test/sub/a.go", false},
      {"file?.txt", "file1.txt", true},
      {"file?.txt", "file/.txt", false},
      {"file?.txt", "file\xC3\xA9.txt", true},
      {"pages/[id].tsx", "pages/[id].tsx", true},
      {"pages/[id].tsx", "pages/i.tsx", false},
      {"{a,b}.txt", "{a,b}.txt", true},
      {"{a,b}.txt", "a.txt", false},
      {"a.b", "axb", false},
      {"README.md", "readme.md", false},
      {"src/**/gen/*", "src/gen/x", true},
      {"src/**/gen/*", "src/a/b/gen/x", true},
      {"(x)+", "(x)+", true},
      {"**", "anything/at/all", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_matches(c.glob, c.path), c.match) << c.glob << " ~ " << c.path;
}

TEST(ScopeGlobs, TheCacheStaysCorrectUnderConcurrentEviction) {
  // More distinct globs than the cache holds, from several threads at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 600; ++i) {
        // 7 and 400 share no factor, so 600 steps take each thread through all 400 globs, and t *
        // 13 starts the threads at different points.
        int n = (i * 7 + t * 13) % 400;
        std::string glob = "dir" + std::to_string(n) + "/*.go";
        if (!glob_matches(glob, "dir" + std::to_string(n) + "/a.go") ||
            glob_matches(glob, "dir" + std::to_string(n + 1) + "/a.go")) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ScopeRules, TheFirstRuleThatForbidsTheWriteWins) {
  ExecutionScope scope({{"test/**", "modify", "keep tests"},
                        {"**/*_test.go", "create", "no new tests"},
                        {"docs/**", "any", "no docs"}});
  struct Case {
    std::string path;
    bool exists;
    std::optional<std::string> source;
  };
  const std::vector<Case> cases = {
      {"test/a_test.go", true, "keep tests"},
      {"test/b_test.go", false, "no new tests"},  // the first rule only forbids modifying
      {"test/b.txt", false, std::nullopt},
      {"pkg/y_test.go", true, std::nullopt},
      {"pkg/x_test.go", false, "no new tests"},
      {"docs/a.md", true, "no docs"},
      {"docs/b.md", false, "no docs"},
      {"src/main.go", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The pointer is null when no rule forbids the write. For the existing pkg/y_test.go the
    // create rule fits the path but not the operation, so the result is null.
    const ScopeRule* rule = scope.matching_rule(c.path, c.exists);
    EXPECT_EQ(rule ? std::optional<std::string>(rule->source) : std::nullopt, c.source) << c.path;
  }
  EXPECT_FALSE(ExecutionScope().active());
  EXPECT_EQ(ExecutionScope().matching_rule("a", true), nullptr);
}

TEST(ScopeRules, CriteriaNameTheGlobTheVerbAndTheSource) {
  ExecutionScope scope({{"test/**", "modify", "Do not modify the tests."},
                        {"new/*", "create", "No new files."},
                        {"cfg/**", "any", "Leave cfg alone."}});
  // The verb phrase follows the action: modify also covers deletion, create stands alone, and any
  // names all three.
  std::vector<std::string> want = {
      "No files matching \"test/**\" were modified or deleted \xE2\x80\x94 the task says: \"Do not modify the tests.\".",
      "No files matching \"new/*\" were created \xE2\x80\x94 the task says: \"No new files.\".",
      "No files matching \"cfg/**\" were modified, created, or deleted \xE2\x80\x94 the task says: \"Leave cfg "
      "alone.\"."};
  EXPECT_EQ(scope_criteria(scope), want);
}

TEST(ScopeRules, PrefixedMarkdownIsJudgedOnTheFileName) {
  const std::vector<std::string> prefixes = {"gpt-", "claude-"};
  // The prefix is compared case-sensitively with the last path component, where a backslash also
  // separates folders, while the extension may be in upper case.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gpt-plan.md", true},          {"docs/claude-notes.MD", true}, {"docs\\gpt-x.md", true},
      {"gpt-dir/plan.md", false},     {"gpt-plan.txt", false},        {"GPT-plan.md", false},
      {"notes/plan.md", false},       {"gpt-.md", true},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_prefixed_md(path, prefixes), want) << path;
  EXPECT_FALSE(is_prefixed_md("gpt-plan.md", {}));
}

}  // namespace
}  // namespace tolva::guards
