// The Configure-screen operations on real folders, where links are concerned: what an
// import copies, and what a delete may remove.
#include "store/errors.h"
#include "tools/skills/config.h"
#include "tools/skills/skill_files.h"
#include "skills_fixture.h"

namespace tolva::tools::skills {
namespace {

namespace stdfs = std::filesystem;

// Runs import, delete and lookup on real folders built by the shared fixture, then inspects the
// disk and not just the returned JSON. Import copies a chosen folder into the user root and marks
// it as the user's; delete removes a folder there together with its enablement entry. Links
// planted on both routes show that content outside the skill is neither copied in nor removed.
TEST_F(SkillsTest, ImportCopiesLinksAsLinksAndLeavesJunkOut) {
  stdfs::path source = add_skill(root / "download", "fancy", "Fancy Tool", "does things");
  write(root / "private" / "id_rsa", "SECRET KEY");
  write(root / "huge" / "blob.bin", "big");
  stdfs::create_symlink(root / "private" / "id_rsa", source / "key");
  stdfs::create_directory_symlink(root / "huge", source / "data");
  stdfs::create_symlink("scripts/run.sh", source / "run");  // relative, kept as written
  write(source / "scripts" / "run.sh", "echo hi");
  // Sets the execute bit so that the check on the copy can tell whether permissions are carried
  // over.
  stdfs::permissions(source / "scripts" / "run.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
  write(source / ".git" / "HEAD", "x");
  write(source / "scripts" / "__pycache__" / "a.pyc", "x");
  write(source / "nested" / ".DS_Store", "x");
  write(source / PROVENANCE_FILE, R"({"createdBy": "agent"})");

  // The chosen path may be the SKILL.md file itself; the second import below passes the folder
  // instead.
  Json item = import_skill_config(data, Json((source / "SKILL.md").string()));
  EXPECT_EQ(item["id"], "user:Fancy Tool");
  EXPECT_EQ(item["source"], "user");
  // The id keeps the name as written, "Fancy Tool", while the folder gets the file-safe form,
  // "Fancy-Tool".
  stdfs::path copy = user / "Fancy-Tool";
  EXPECT_TRUE(stdfs::is_symlink(copy / "key"));
  EXPECT_EQ(stdfs::read_symlink(copy / "key"), root / "private" / "id_rsa");
  EXPECT_TRUE(stdfs::is_symlink(copy / "data"));
  EXPECT_EQ(stdfs::read_symlink(copy / "run"), "scripts/run.sh");
  EXPECT_NE(stdfs::status(copy / "scripts" / "run.sh").permissions() & stdfs::perms::owner_exec, stdfs::perms::none);
  EXPECT_FALSE(stdfs::exists(copy / ".git"));
  EXPECT_FALSE(stdfs::exists(copy / "scripts" / "__pycache__"));
  EXPECT_FALSE(stdfs::exists(copy / "nested" / ".DS_Store"));
  EXPECT_TRUE(stdfs::is_directory(copy / "nested"));
  // The source's provenance file says "agent", but the copy counts as the user's.
  EXPECT_EQ(provenance_creator(copy), "user");

  // The same skill again, by folder, name or folder name, is refused.
  try {
    import_skill_config(data, Json(source.string()));
    // Reached only if nothing was thrown.
    FAIL() << "imported twice";
  } catch (const store::InvalidArgumentError& e) {
    EXPECT_STREQ(e.what(), "Skill already exists: Fancy-Tool");
  }
}

TEST_F(SkillsTest, ImportOfAFolderHoldingTheUserRootDoesNotCopyItsOwnCopy) {
  // The data folder lies inside the chosen folder: the copy must not copy itself.
  add_skill(root, ".", "outer");
  Json item = import_skill_config(data, Json(root.string()));
  EXPECT_EQ(item["name"], "outer");
  // The rest of the tree is still copied, down to the user root; only the new copy, user/outer, is
  // left out of itself.
  EXPECT_TRUE(stdfs::exists(user / "outer" / "data" / "skills"));
  EXPECT_FALSE(stdfs::exists(user / "outer" / "data" / "skills" / "outer"));
}

TEST_F(SkillsTest, DeleteStaysInsideTheUserRootAndNeverFollowsLinks) {
  stdfs::path outside = add_skill(root / "shared", "linked-skill");
  // The entry lies in the user root but its real folder does not, so the delete must be refused.
  stdfs::create_directory_symlink(outside, user / "linked-skill");
  try {
    delete_skill_config(data, "user:linked-skill");
    FAIL() << "deleted a folder outside the user root";
  } catch (const store::InvalidArgumentError& e) {
    EXPECT_STREQ(e.what(), "Only custom skills can be removed");
  }
  EXPECT_TRUE(stdfs::exists(outside / "SKILL.md"));

  stdfs::path mine = add_skill(user, "mine");
  write(root / "precious" / "keep.txt", "keep");
  stdfs::create_directory_symlink(root / "precious", mine / "refs");
  update_enablement(data, [](Json& e) {
    e["user:mine"] = false;
    // A second entry, to show that the delete drops only the entry of the removed skill.
    e["user:other"] = false;
  });
  EXPECT_EQ(delete_skill_config(data, "user:mine"), (Json{{"deleted", true}, {"id", "user:mine"}}));
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(mine)));
  // The link inside the skill goes away, but the folder it points to keeps its file.
  EXPECT_EQ(slurp(root / "precious" / "keep.txt"), "keep");
  EXPECT_EQ(read_enablement(data), (Json{{"user:other", false}}));
}

TEST_F(SkillsTest, IdsNameASourceOrAnySource) {
  add_skill(builtin, "pdf", "pdf");
  // Folder and name differ on purpose: lookup goes by the name in the header, so "user:pdf" finds
  // the folder pdf-mine.
  add_skill(user, "pdf-mine", "pdf");
  EXPECT_EQ(find_skill_for_config(data, "bundled:pdf")->directory, builtin / "pdf");
  // "default:" is accepted as another word for the built-in source.
  EXPECT_EQ(find_skill_for_config(data, "default:pdf")->directory, builtin / "pdf");
  EXPECT_EQ(find_skill_for_config(data, "user:pdf")->directory, user / "pdf-mine");
  EXPECT_EQ(find_skill_for_config(data, "pdf")->directory, user / "pdf-mine");  // user skills sort first
  EXPECT_FALSE(find_skill_for_config(data, "user:PDF"));  // names match exactly here
  // The user's pdf has no provenance naming an agent, so it is not found under that source.
  EXPECT_FALSE(find_skill_for_config(data, "agent:pdf"));
}

}  // namespace
}  // namespace tolva::tools::skills
