// The scratch_note tool: note names, where a note lands, and that no link in the way
// can carry it out of the workspace.
#include "tools/scratch_note.h"

#include "fs_tool_fixture.h"
#include "platform/text.h"

namespace tolva::tools {
namespace {

// Checks how a note name becomes a file under .tolva/ask-notes in the workspace, and which JSON
// comes back when the write succeeds or is refused. The slug test covers the name mapping alone,
// while the fixture tests register the tool, call it by name and then look at the disk. A refused
// write must leave the folder outside the workspace as it was.
TEST(ScratchNoteSlug, KeepsAsciiWordCharactersAndCollapsesTheRest) {
  // A run of unusable characters becomes one dash, and dashes at the ends are dropped. A name with
  // nothing usable left becomes "note".
  std::vector<std::pair<std::string, std::string>> cases = {
      {"My plan: v2!", "My-plan-v2"}, {"", "note"},       {"../../x", "x"},  {"\xE6\x97\xA5\xE6\x9C\xAC", "note"},
      {"  a_b-c  ", "a_b-c"},        {"--x--", "x"},     {"a \xC3\xA9 b", "a-b"}};
  // Slugs are cut at 60 characters.
  cases.emplace_back(std::string(100, 'q'), std::string(60, 'q'));
  for (const auto& [name, slug] : cases) EXPECT_EQ(scratch_note_slug(name), slug) << name;
}

class ScratchNoteTest : public FsToolTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, since the tool is registered in the registry the base class
    // provides.
    FsToolTest::SetUp();
    register_scratch_note(registry);
  }
  // The handler's own result, without the dispatch timing.
  Json note(const ToolContext& ctx, const Json& arguments) const {
    Json result = call_as(ctx, "scratch_note", arguments);
    // The duration varies from run to run and would break the exact comparisons.
    result.erase("durationMs");
    return result;
  }
};

TEST_F(ScratchNoteTest, WritesAndOverwritesTheNoteUnderTheScratchFolder) {
  Json first = note(context, {{"name", "My plan: v2!"}, {"content", "h\xC3\xA9llo"}});
  // This local hides the note() helper for the rest of the test, so the second write goes through
  // call().
  std::filesystem::path note = ws / ".tolva" / "ask-notes" / "My-plan-v2.md";
  // The chars field counts characters: the content has 5 in 6 bytes.
  EXPECT_EQ(first, (Json{{"success", true}, {"note", "My-plan-v2"}, {"path", note.string()}, {"chars", 5}}));
  EXPECT_EQ(slurp(note), "h\xC3\xA9llo");
  Json second = call("scratch_note", {{"name", "My plan: v2!"}, {"content", "x"}});
  EXPECT_EQ(second["success"], true);
  EXPECT_EQ(slurp(note), "x");
}

TEST_F(ScratchNoteTest, RefusesEveryLinkOnTheWay) {
  std::filesystem::path outside = root / "outside";
  std::filesystem::create_directories(outside);
  write(outside / "target.md", "keep");
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {
      {".tolva", [&] { std::filesystem::create_directory_symlink(outside, ws / ".tolva"); }},
      {"ask-notes",
       [&] {
         std::filesystem::create_directories(ws / ".tolva");
         std::filesystem::create_directory_symlink(outside, ws / ".tolva" / "ask-notes");
       }},
      {"the note",
       [&] {
         std::filesystem::create_directories(ws / ".tolva" / "ask-notes");
         std::filesystem::create_symlink(outside / "target.md", ws / ".tolva" / "ask-notes" / "n.md");
       }},
  };
  for (const auto& c : cases) {
    // Removes a planted link itself, not what it points to, so each case starts clean and the
    // outside folder survives.
    std::filesystem::remove_all(ws / ".tolva");
    c.plant();
    Json result = call("scratch_note", {{"name", "n"}, {"content", "evil"}});
    EXPECT_EQ(result["success"], false) << c.name;
    EXPECT_TRUE(text::starts_with(result.value("error", ""), "Could not save the note: ")) << c.name << result;
    // Each check here catches one planted link being followed: target.md overwritten through the
    // note link, n.md created through the ask-notes link, or an ask-notes folder created through
    // the .tolva link.
    EXPECT_EQ(slurp(outside / "target.md"), "keep") << c.name;
    EXPECT_FALSE(std::filesystem::exists(outside / "n.md")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(outside / "ask-notes")) << c.name;
  }
}

TEST_F(ScratchNoteTest, WithoutAnyWorkspaceThereIsNoScratchSpace) {
  ToolContext bare = context;
  // Both are cleared, so neither the workspace nor the data folder is left to hold the note.
  bare.workspace.path.reset();
  bare.workspace.data_dir.reset();
  EXPECT_EQ(note(bare, {{"name", "n"}, {"content", "c"}}),
            (Json{{"success", false}, {"error", "No scratch space is available in this session."}}));
}

}  // namespace
}  // namespace tolva::tools
