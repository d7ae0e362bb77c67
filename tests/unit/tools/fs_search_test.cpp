// search_files through dispatch: patterns, exclusions, paging, symlink confinement and
// runaway patterns.
#include "fs_tool_fixture.h"

namespace tolva::tools {
namespace {

using SearchFilesTest = FsToolTest;

// "path:line" of every match, in order.
std::vector<std::string> hits(const Json& result) {
  std::vector<std::string> out;
  // The result must hold a matches array: reading a key of a const Json cannot create a missing
  // one.
  for (const auto& m : result["matches"]) {
    out.push_back(m["path"].get<std::string>() + ":" + std::to_string(m["line"].get<int>()));
  }
  return out;
}

TEST_F(SearchFilesTest, LookaheadExclusionsAndBinarySkips) {
  write(ws / "a.py", "foobar\nfoobaz\nFOObar\n");
  write(ws / "sub" / "b.py", "x = 'foobar'\n");
  write(ws / "sub" / "c.txt", "foobar\n");
  write(ws / ".git" / "config", "foobar\n");
  write(ws / "deep" / ".tolva" / "notes.md", "foobar\n");
  write(ws / "logo.png", "foobar\n");

  Json r = call("search_files", {{"pattern", "foo(?=bar)"}});
  EXPECT_EQ(hits(r), (std::vector<std::string>{"a.py:1", "sub/b.py:1", "sub/c.txt:1"}));
  EXPECT_EQ(r["matches"][1]["content"], "x = 'foobar'");
  EXPECT_EQ(r["totalCount"], 3);
  EXPECT_EQ(r["truncated"], false);

  EXPECT_EQ(hits(call("search_files", {{"pattern", "foo(?=bar)"}, {"file_glob", "*.py"}})),
            (std::vector<std::string>{"a.py:1", "sub/b.py:1"}));
  // The glob only narrows the set of files; it cannot bring back one that is skipped as binary.
  EXPECT_EQ(call("search_files", {{"pattern", "foo"}, {"file_glob", "*.png"}})["totalCount"], 0);
  EXPECT_EQ(hits(call("search_files", {{"pattern", "(?i)^foobar$"}, {"path", "a.py"}})),
            (std::vector<std::string>{"a.py:1", "a.py:3"}));

  Json bad = call("search_files", {{"pattern", "foo("}});
  EXPECT_EQ(bad["success"], false);
  // Searching backwards from position 0 makes this a starts-with test. The rest of the message is
  // left open, as it describes the particular pattern error.
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Invalid regex pattern: ", 0), 0u) << bad["error"];
}

TEST_F(SearchFilesTest, ExclusionsAreJudgedBelowTheWalkedFolder) {
  // A workspace inside a ".tolva" folder (the default data directory) is still searched.
  std::filesystem::path inner = root / ".tolva" / "s_output";
  write(inner / "notes.md", "needle\n");
  write(inner / ".tolva" / "board.md", "needle\n");
  // The .tolva folder above this workspace must not count, while the one inside it still hides
  // board.md.
  context.workspace.path = inner.string();
  EXPECT_EQ(hits(call("search_files", {{"pattern", "needle"}})), (std::vector<std::string>{"notes.md:1"}));
}

TEST_F(SearchFilesTest, PagesThroughOneSequence) {
  write(ws / "a.txt", "m1\nm2\nm3\n");
  write(ws / "b.txt", "m4\nm5\n");
  // The offset counts matches across files, not lines: m1 is skipped, m2 and m3 are returned, and
  // the presence of m4 sets the flag. The total is then 1 + 2 + 1 = 4, although five matches
  // exist.
  Json page = call("search_files", {{"pattern", "^m"}, {"limit", 2}, {"offset", 1}});
  EXPECT_EQ(hits(page), (std::vector<std::string>{"a.txt:2", "a.txt:3"}));
  EXPECT_EQ(page["truncated"], true);
  EXPECT_EQ(page["totalCount"], 4) << "a lower bound: offset + limit + 1";
  // The next offset is the old one plus the limit, 1 + 2 = 3. No sixth match follows, so the total
  // of 5 is exact. Paging like this needs the same file order on each call.
  Json rest = call("search_files", {{"pattern", "^m"}, {"limit", 2}, {"offset", 3}});
  EXPECT_EQ(hits(rest), (std::vector<std::string>{"b.txt:1", "b.txt:2"}));
  EXPECT_EQ(rest["truncated"], false);
  EXPECT_EQ(rest["totalCount"], 5);
}

TEST_F(SearchFilesTest, SymlinksNeverLeadOutOfTheReadRoots) {
  write(root / "outside" / "secret.txt", "needle outside\n");
  write(ws / "real" / "inside.txt", "needle inside\n");
  std::filesystem::create_directory_symlink(root / "outside", ws / "out_dir");
  std::filesystem::create_symlink(root / "outside" / "secret.txt", ws / "out_file.txt");
  // Entering this folder would report inside.txt a second time under in_dir.
  std::filesystem::create_directory_symlink(ws / "real", ws / "in_dir");
  std::filesystem::create_symlink(ws / "real" / "inside.txt", ws / "in_file.txt");
  // A link without a target must be passed over and not end the whole search with an error.
  std::filesystem::create_symlink(ws / "missing.txt", ws / "dangling.txt");

  Json r = call("search_files", {{"pattern", "needle"}});
  // The linked folder is not entered even when it points inside; the linked file is
  // searched only because its target is inside.
  EXPECT_EQ(hits(r), (std::vector<std::string>{"in_file.txt:1", "real/inside.txt:1"}));

  // A link named directly is resolved like any path.
  EXPECT_EQ(call("search_files", {{"pattern", "needle"}, {"path", "out_dir"}})["error"],
            "ValueError: Path is outside the selected workspace: out_dir");
}

TEST_F(SearchFilesTest, RunawayPatternFailsClearly) {
  // The "!" makes a match impossible, and each of the 40 letters can be taken in two ways, so
  // plain backtracking would face at least 2^40 paths. The search must give up with an error
  // naming file and line, since an empty result would look like a finished search.
  write(ws / "evil.txt", std::string(40, 'a') + "!\n");
  Json r = call("search_files", {{"pattern", "^(a|a)*(a|a)*$"}});
  EXPECT_EQ(r["success"], false);
  std::string error = r["error"];
  EXPECT_EQ(error.rfind("Regex search stopped in evil.txt line 1: ", 0), 0u) << error;
}

TEST_F(SearchFilesTest, StopsBetweenFilesWhenInterrupted) {
  write(ws / "a.txt", "x\n");
  // The check answers true from the first call on, so the match in a.txt is not returned as a
  // partial result.
  context.services.interrupt_check = [] { return true; };
  EXPECT_EQ(call("search_files", {{"pattern", "x"}})["error"], "ToolCallInterrupted: ");
}

}  // namespace
}  // namespace tolva::tools
