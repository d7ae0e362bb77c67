// Skill discovery over real folders: walk order and links, shadowing before the
// enablement filter, overrides, provenance, resource lists, safe names and the
// enablement file.
#include <thread>

#include "platform/fs.h"
#include "platform/json_text.h"
#include "tools/skills/discovery.h"
#include "tools/skills/skill_files.h"
#include "skills_fixture.h"

namespace tolva::tools::skills {
namespace {

namespace stdfs = std::filesystem;

// Covers the route from folders on disk to the skills that can be used: the walk finds them,
// shadowing drops built-in ones whose name a user skill has taken, and the enablement file then
// filters the rest. Other tests cover override texts, the list of bundled files, safe folder names
// and parallel writes to the enablement file. Most build their skills in the fixture's user and
// built-in roots and compare whole ordered lists, so a change of sort order fails them too.
std::vector<std::string> ids(const std::vector<SkillManifest>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.id());
  return out;
}

TEST_F(SkillsTest, WalkFindsNestedSkillsFollowsLinksOnceAndSkipsMissingHeaders) {
  add_skill(user, "b-skill");
  add_skill(user, "group/a-skill");
  add_skill(root / "elsewhere", "linked", "from-link");
  stdfs::create_directory_symlink(root / "elsewhere", user / "link1");
  stdfs::create_directory_symlink(root / "elsewhere", user / "link2");  // the same folder again
  // Without a memory of visited folders, the walk would go round this link again and again.
  stdfs::create_directory_symlink(user, user / "group" / "loop");        // back up the tree
  write(user / "plain" / "SKILL.md", "no header at all");
  write(user / "not-a-skill" / "README.md", "x");

  auto all = discover_all_skills(data);
  std::vector<std::string> folders;
  // A lexical path does not resolve links, so it shows which link led to the skill: link1 is
  // reached first, and link2 adds nothing.
  for (const auto& s : all) folders.push_back(s.directory.lexically_relative(user).string());
  EXPECT_EQ(folders, (std::vector<std::string>{"b-skill", "group/a-skill", "link1/linked", "plain"}));
  EXPECT_EQ(all[2].name, "from-link");
  EXPECT_EQ(all[3].name, "plain");  // no header: the folder's name, nothing else
  EXPECT_EQ(all[3].description, "");
  EXPECT_TRUE(all[3].tags.empty());
}

TEST_F(SkillsTest, ShadowingComesBeforeTheEnablementFilter) {
  add_skill(builtin, "pdf", "pdf", "shipped");
  add_skill(builtin, "docx", "docx", "shipped");
  // Differs from the built-in "pdf" only in case, which is enough to shadow it.
  add_skill(user, "my-pdf", "PDF", "mine");
  write(add_skill(user, "helper") / PROVENANCE_FILE, R"({"createdBy": "agent", "updatedAt": 1})");
  // Unreadable provenance makes the skill the user's; it neither hides the skill nor fails the
  // walk.
  write(add_skill(user, "broken") / PROVENANCE_FILE, "{not json");

  EXPECT_EQ(ids(discover_skills(data)),
            (std::vector<std::string>{"agent:helper", "user:broken", "user:PDF", "bundled:docx"}));
  // Three user skills and two built-in ones, with no shadowing applied.
  EXPECT_EQ(discover_all_skills(data).size(), 5u);  // the shadowed one is still there

  update_enablement(data, [](Json& e) { e["user:PDF"] = false; });
  EXPECT_EQ(ids(discover_enabled_skills(data)), (std::vector<std::string>{"agent:helper", "user:broken", "bundled:docx"}));
  // Turning off the user's PDF must not bring back the built-in one it shadows. If the filter ran
  // before shadowing, the shipped skill would appear here.
  EXPECT_FALSE(find_skill(data, "pdf"));
  // A stored 0 switches a skill off just as false does.
  update_enablement(data, [](Json& e) { e["bundled:docx"] = 0; });
  EXPECT_FALSE(find_skill(data, "docx"));
  // Lookup trims spaces and ignores case.
  EXPECT_EQ(find_skill(data, "  HELPER ")->name, "helper");
  EXPECT_EQ(find_skill(data, "Broken")->source, "user");
}

TEST_F(SkillsTest, OverrideReplacesTheTextOfABuiltInSkillOnly) {
  stdfs::path shipped = add_skill(builtin, "deep/pdf", "pdf", "shipped");
  add_skill(user, "notes");
  write(data / "skill_overrides" / "pdf" / "SKILL.md", "---\nname: renamed\n---\nmine");
  write(data / "skill_overrides" / "notes" / "SKILL.md", "ignored: user skills are edited in place");
  // Pushed an hour ahead so that the override's time cannot equal the shipped file's, and
  // updated_at shows which file was read.
  stdfs::last_write_time(data / "skill_overrides" / "pdf" / "SKILL.md", stdfs::file_time_type::clock::now() +
                                                                           std::chrono::hours(1));

  auto pdf = find_skill(data, "pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->skill_md, data / "skill_overrides" / "pdf" / "SKILL.md");
  EXPECT_EQ(pdf->name, "pdf");  // name, description, folder and source stay the shipped ones
  EXPECT_EQ(pdf->description, "shipped");
  EXPECT_EQ(pdf->directory, shipped);
  EXPECT_EQ(pdf->updated_at, *fs::modified_seconds(pdf->skill_md.string()));
  // An override with the name of a user skill has no effect.
  EXPECT_EQ(find_skill(data, "notes")->skill_md, user / "notes" / "SKILL.md");

  Json object = skill_object(*pdf);
  EXPECT_EQ(object["path"], pdf->skill_md.string());
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "source", "tags", "path", "directory", "updatedAt"}));
}

TEST_F(SkillsTest, BundledFilesAreCappedSortedAndSkipCachesAndLinkedFolders) {
  stdfs::path dir = add_skill(user, "tool");
  write(dir / PROVENANCE_FILE, "{}");
  write(dir / "scripts" / "run.py", "");
  write(dir / "scripts" / "run.pyc", "");
  write(dir / "scripts" / "__pycache__" / "run.cpython-311.py", "");
  write(dir / "A.md", "");
  write(root / "outside" / "big.txt", "");
  stdfs::create_directory_symlink(root / "outside", dir / "linked-folder");
  Json files = bundled_files(dir);
  // SKILL.md and the provenance file are not listed either, which leaves just A.md and
  // scripts/run.py.
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(files[0], (Json{{"name", "A.md"}, {"path", (dir / "A.md").string()}}));
  EXPECT_EQ(files[1]["name"], "scripts/run.py");

  // Numbers start at 100 so that text order equals number order. A.md takes index 0, so r100 lands
  // at 1 and r148 at 49, and the cap pushes out the later refs files and scripts/run.py.
  for (int i = 0; i < 60; ++i) write(dir / "refs" / ("r" + std::to_string(100 + i) + ".md"), "");
  files = bundled_files(dir);
  ASSERT_EQ(files.size(), MAX_BUNDLED_FILES);
  EXPECT_EQ(files[1]["name"], "refs/r100.md");
  EXPECT_EQ(files[49]["name"], "refs/r148.md");
}

TEST(SkillNames, SafeSkillName) {
  // Each unusable character gives its own dash, so "a/../b" has four in a row. Underscores are
  // dropped at the ends but kept inside, and letters beyond ASCII stay.
  const std::pair<const char*, const char*> cases[] = {
      {"My Skill!", "My-Skill"},      {"  pdf  ", "pdf"},      {"__a b__", "a-b"},      {"!!!", "skill"},
      {"", "skill"},                  {"Café Ünïcode 中文", "Café-Ünïcode-中文"}, {"a/../b", "a----b"},
      {"x_y-z", "x_y-z"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(safe_skill_name(given), expected) << given;
  // Cut at 80 characters, so the tail is lost.
  EXPECT_EQ(safe_skill_name(std::string(100, 'a') + "-tail"), std::string(80, 'a'));
}

TEST_F(SkillsTest, EnablementFileIsSortedIndentedAndMalformedMeansEnabled) {
  update_enablement(data, [](Json& e) {
    e["user:b"] = false;
    e["bundled:a"] = true;
  });
  // "user:b" was set first, yet "bundled:a" comes first in the file: keys are sorted, not kept in
  // order of insertion.
  EXPECT_EQ(slurp(data / "skills_config.json"),
            "{\n  \"enabled\": {\n    \"bundled:a\": true,\n    \"user:b\": false\n  }\n}");
  EXPECT_FALSE(is_enabled(read_enablement(data), "user:b"));
  EXPECT_TRUE(is_enabled(read_enablement(data), "user:missing"));

  // A file cut off in the middle. The earlier false for "user:b" cannot be read any more, so the
  // skill counts as enabled.
  write(data / "skills_config.json", "{\"enabled\": {\"user:b\": fal");
  EXPECT_TRUE(is_enabled(read_enablement(data), "user:b"));
}

TEST_F(SkillsTest, ConcurrentTogglesAllLand) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([this, i] {
      // Each call reads, changes and rewrites the same file. If two overlapped, one would write
      // back a stale copy and its neighbour's key would be lost, leaving fewer than 20.
      update_enablement(data, [i](Json& e) { e["user:s" + std::to_string(i)] = false; });
    });
  }
  for (auto& t : threads) t.join();
  Json enabled = read_enablement(data);
  EXPECT_EQ(enabled.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(is_enabled(enabled, "user:s" + std::to_string(i))) << i;
  // No temporary file may remain in the data folder once the writes are done.
  for (const auto& entry : stdfs::directory_iterator(data)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace tolva::tools::skills
