#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tolva::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "fs-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = stdfs::canonical(tmpl).string();
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FsTest, ReadFileReturnsBytesOrNothing) {
  std::string bytes("a\0b\xff\n", 5);
  ASSERT_TRUE(write_file_nofollow(at("f"), bytes));
  EXPECT_EQ(read_file(at("f")), bytes);
  EXPECT_EQ(read_file(at("missing")), std::nullopt);
  EXPECT_EQ(read_file(dir_), std::nullopt);  // a folder
}

TEST_F(FsTest, AtomicWriteSetsExactModeReplacesSymlinksAndLeavesNoTemporaries) {
  mode_t old_mask = ::umask(077);
  for (mode_t mode : {0600, 0644, 0640}) {
    ASSERT_TRUE(write_file_atomic(at("cred"), "v" + std::to_string(mode), mode));
    EXPECT_EQ(mode_of(at("cred")), mode);
    EXPECT_EQ(read_file(at("cred")), "v" + std::to_string(mode));
  }
  ::umask(old_mask);

  // A symlink at the target is replaced by the file; what it pointed at is untouched.
  ASSERT_TRUE(write_file_nofollow(at("outside"), "keep"));
  stdfs::create_symlink(at("outside"), at("link"));
  ASSERT_TRUE(write_file_atomic(at("link"), "new"));
  EXPECT_FALSE(stdfs::is_symlink(at("link")));
  EXPECT_EQ(read_file(at("link")), "new");
  EXPECT_EQ(read_file(at("outside")), "keep");

  std::string error;
  EXPECT_FALSE(write_file_atomic(at("no/such/folder/f"), "x", 0644, &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cred", "link", "outside"}));
}

TEST_F(FsTest, NofollowWriteRefusesASymlink) {
  ASSERT_TRUE(write_file_nofollow(at("target"), "keep"));
  stdfs::create_symlink(at("target"), at("link"));
  std::string error;
  EXPECT_FALSE(write_file_nofollow(at("link"), "evil", 0644, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(read_file(at("target")), "keep");
  ASSERT_TRUE(write_file_nofollow(at("target"), "shorter"));  // truncates
  EXPECT_EQ(read_file(at("target")), "shorter");
}

TEST_F(FsTest, ContainmentIsDecidedOnResolvedComponents) {
  ASSERT_TRUE(ensure_dir(at("ws/sub")));
  ASSERT_TRUE(ensure_dir(at("ws2")));
  ASSERT_TRUE(ensure_dir(at("outside")));
  stdfs::create_symlink(at("outside"), at("ws/escape"));   // inside, pointing out
  stdfs::create_symlink(at("ws/sub"), at("ws/inner"));     // inside, pointing in
  stdfs::create_symlink(at("ws/sub"), at("into-ws"));      // outside, pointing in
  stdfs::create_symlink(at("ws"), at("ws-link"));          // the root through a link
  stdfs::create_symlink(at("outside/missing"), at("ws/gone-out"));
  stdfs::create_symlink(at("ws/sub/missing"), at("ws/gone-in"));
  struct Case {
    std::string path, root;
    bool under;
  };
  for (const auto& c : std::vector<Case>{
           {at("ws"), at("ws"), true},
           {at("ws/sub/file.txt"), at("ws"), true},
           {at("ws/new/deeper/file"), at("ws"), true},  // does not exist yet
           {at("ws2"), at("ws"), false},
           {at("ws2/f"), at("ws"), false},
           {at("ws/../ws2/f"), at("ws"), false},
           {at("ws/new/../../ws2/f"), at("ws"), false},
           {at("ws/escape/f"), at("ws"), false},
           {at("ws/escape"), at("ws"), false},
           {at("ws/inner/f"), at("ws"), true},
           {at("into-ws/f"), at("ws"), true},
           {at("ws/sub"), at("ws-link"), true},
           {at("ws/sub"), at("ws") + "/", true},
           {at("ws"), at("ws/sub"), false},
           {at("w"), at("ws"), false},
           {"", at("ws"), false},
           {at("ws/gone-out"), at("ws"), false},  // dangling, pointing out
           {at("ws/gone-in"), at("ws"), true},    // dangling, pointing in
       }) {
    SCOPED_TRACE(c.path + " in " + c.root);
    EXPECT_EQ(is_under(c.path, c.root), c.under);
  }
}

TEST_F(FsTest, ResolveFollowsLinksWhoseTargetIsMissing) {
  // Python's Path(p).resolve() on the same tree gives the same paths.
  ASSERT_TRUE(ensure_dir(at("ws/sub")));
  ASSERT_TRUE(ensure_dir(at("outside")));
  stdfs::create_symlink(at("outside/missing.txt"), at("ws/gone"));    // absolute target
  stdfs::create_symlink("../outside/nothing", at("ws/rel"));          // relative to the link's folder
  stdfs::create_symlink(at("ws/gone"), at("ws/sub/chain"));           // a link to a dangling link
  stdfs::create_symlink(at("outside/no-dir"), at("ws/gone-dir"));
  stdfs::create_symlink(at("ws/sub/existing"), at("ws/in"));          // dangling, pointing in
  stdfs::create_symlink(at("ws/loop-b"), at("ws/loop-a"));
  stdfs::create_symlink(at("ws/loop-a"), at("ws/loop-b"));
  struct Case {
    std::string path;
    std::optional<std::string> resolved;
  };
  for (const auto& c : std::vector<Case>{
           {at("ws/gone"), at("outside/missing.txt")},
           {at("ws/rel"), at("outside/nothing")},
           {at("ws/sub/chain"), at("outside/missing.txt")},
           {at("ws/gone-dir/a/b.txt"), at("outside/no-dir/a/b.txt")},
           {at("ws/gone-dir/../x"), at("outside/x")},
           {at("ws/missing/../gone"), at("outside/missing.txt")},
           {at("ws/in"), at("ws/sub/existing")},
           {at("ws/sub/new/../new.txt"), at("ws/sub/new.txt")},  // no link: as before
           {at("ws/loop-a"), std::nullopt},
           {at("ws/loop-a/x"), std::nullopt},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolve(c.path), c.resolved);
  }
}

TEST(Fs, LexicalContainmentComparesComponents) {
  struct Case {
    const char* path;
    const char* root;
    std::optional<std::string> below;  // relative_below; is_under_lexically is whether it is set
  };
  for (const auto& c : std::vector<Case>{{"/ws", "/ws", ""},
                                         {"/ws/a", "/ws", "a"},
                                         {"/ws/a", "/ws/", "a"},
                                         {"/ws/a/b", "/ws/", "a/b"},
                                         {"/ws/a/", "/ws", "a"},
                                         {"/ws2", "/ws", std::nullopt},
                                         {"/ws2/a", "/ws", std::nullopt},
                                         {"/w", "/ws", std::nullopt},
                                         {"/etc", "/", "etc"},
                                         {"/", "/ws", std::nullopt}}) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.root);
    EXPECT_EQ(is_under_lexically(c.path, c.root), c.below.has_value());
    auto below = relative_below(c.path, c.root);
    EXPECT_EQ(below ? std::optional<std::string>(below->string()) : std::nullopt, c.below);
  }
}

TEST_F(FsTest, EnsureDirCreatesParentsAndRefusesFiles) {
  EXPECT_TRUE(ensure_dir(at("a/b/c"), 0700));
  EXPECT_EQ(mode_of(at("a/b/c")), 0700u);
  EXPECT_TRUE(ensure_dir(at("a/b/c")));  // already there
  ASSERT_TRUE(write_file_nofollow(at("file"), ""));
  std::string error;
  EXPECT_FALSE(ensure_dir(at("file"), 0755, &error));
  EXPECT_FALSE(ensure_dir(at("file/x"), 0755, &error));
  EXPECT_FALSE(error.empty());
}

TEST(Fs, ExpandUserMatchesPython) {
  // os.path.expanduser from Python with each HOME.
  const char* saved = std::getenv("HOME");
  std::string saved_home = saved ? saved : "";
  struct Case {
    std::string home, path, expanded;
  };
  for (const auto& c : std::vector<Case>{
           {"/h/", "~", "/h"},
           {"/h/", "~/a", "/h/a"},
           {"/", "~", "/"},
           {"/", "~/a", "/a"},
           {"/home/u", "a~", "a~"},
           {"/home/u", "~nosuchuser_xyz/a", "~nosuchuser_xyz/a"},
           {"/home/u", "~root/x", "/root/x"},
           {"/home/u", "~root", "/root"},
       }) {
    ::setenv("HOME", c.home.c_str(), 1);
    EXPECT_EQ(expand_user(c.path), c.expanded) << c.home << " " << c.path;
  }
  ::unsetenv("HOME");
  EXPECT_FALSE(home_dir().empty());  // from the password database
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(FsTest, WriteBelowCreatesRealFoldersAndNeverFollowsALink) {
  std::string error;
  ASSERT_TRUE(write_file_below(dir_, "a/b", "f.md", "one", 0644, &error)) << error;
  EXPECT_EQ(read_file(at("a/b/f.md")), "one");
  ASSERT_TRUE(write_file_below(dir_, "a/b", "f.md", "two"));  // overwrites
  EXPECT_EQ(read_file(at("a/b/f.md")), "two");

  ASSERT_TRUE(ensure_dir(at("out")));
  stdfs::create_directory_symlink(at("out"), at("linked"));
  ASSERT_TRUE(ensure_dir(at("c")));
  stdfs::create_directory_symlink(at("out"), at("c/linked"));
  ASSERT_TRUE(write_file_nofollow(at("plain"), "x"));
  for (const char* rel : {"linked", "c/linked", "plain/d", "../escape"}) {
    error.clear();
    EXPECT_FALSE(write_file_below(dir_, rel, "f.md", "evil", 0644, &error)) << rel;
    EXPECT_FALSE(error.empty()) << rel;
  }
  EXPECT_TRUE(stdfs::is_empty(at("out")));
}

}  // namespace
}  // namespace tolva::fs
