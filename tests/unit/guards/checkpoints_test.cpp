/*
 * Runs the checkpoint manager against real git repositories and real files. A snapshot records the
 * work tree as a commit in a shadow repository under the data directory, chosen by key, and the
 * returned commit id then drives diffs, single file reads, restores of chosen paths and restores
 * of the whole tree. Most tests follow that order: write files, snapshot, change the tree, then
 * check what comes back and what is left alone. The workspace's own git data, excluded folders and
 * files outside the work tree must stay untouched throughout. The remaining tests cover stale
 * locks, threads, size limits, refused roots and a missing git.
 */
#include <sys/stat.h>
#include <utime.h>

#include <thread>

#include "guards/checkpoints.h"
#include "guards_fixture.h"

namespace tolva::guards::testing {
namespace {

using Changes = std::vector<ChangedPath>;

// Accepts a full 40 digit lowercase hexadecimal commit id; an abbreviated id or uppercase digits
// fail.
bool is_sha(const std::string& s) {
  return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The tree is the same both times, yet the second snapshot must still make a commit of its own, so
// that each snapshot can be told apart by id.
TEST_F(GuardsTest, SnapshotsWithoutChangesAreDistinctCommits) {
  write("a.txt", "one");
  std::string first = snap();
  std::string second = snap("s1", "");
  EXPECT_TRUE(is_sha(first)) << first;
  EXPECT_TRUE(is_sha(second)) << second;
  EXPECT_NE(first, second);
  EXPECT_EQ(manager.read_file("s1", ws, first, "a.txt"), "one");
  // A file absent from the commit gives nullopt, which keeps it distinct from a file that is
  // present but empty.
  EXPECT_EQ(manager.read_file("s1", ws, first, "missing.txt"), std::nullopt);
  // The repository lives under the data directory, named after the key's safe segment.
  EXPECT_TRUE(stdfs::exists(data + "/checkpoints/s1.git/HEAD"));
  // Both the slash and the space become underscores, so a key cannot add a directory level. An
  // empty key falls back to the name session.
  EXPECT_EQ(manager.shadow_dir("a/b c"), data + "/checkpoints/a_b_c.git");
  EXPECT_EQ(manager.shadow_dir(""), data + "/checkpoints/session.git");
  EXPECT_EQ(slurp(data + "/checkpoints/s1.git/info/exclude"), std::string(CHECKPOINT_EXCLUDES));
}

// A rename is reported as two entries, D for old.txt and A for new.txt, so each entry concerns a
// single path. The unchanged keep.txt is not listed.
TEST_F(GuardsTest, ChangedPathsListStatusesAndRenamesAsDeleteAndAdd) {
  write("keep.txt", "k");
  write("edit.txt", "1");
  write("old.txt", "o");
  write("gone.txt", "g");
  std::string base = snap();
  write("edit.txt", "2");
  stdfs::rename(ws + "/old.txt", ws + "/new.txt");
  stdfs::remove(ws + "/gone.txt");
  write("d/fresh.txt", "f");
  auto changes = manager.changed_paths_since("s1", ws, base);
  ASSERT_TRUE(changes);
  // The list is ordered by path, not by status, and a file in a new folder is named in full rather
  // than as the folder d.
  Changes want{{'A', "d/fresh.txt"}, {'M', "edit.txt"}, {'D', "gone.txt"}, {'A', "new.txt"}, {'D', "old.txt"}};
  EXPECT_EQ(*changes, want);
  // An unknown commit and a key with no repository both give nullopt, which a caller must not
  // confuse with an empty list of changes.
  EXPECT_EQ(manager.changed_paths_since("s1", ws, "not-a-commit"), std::nullopt);
  EXPECT_EQ(manager.changed_paths_since("other", ws, base), std::nullopt);
}

// Restoring a path that did not exist in the snapshot means deleting it, so each path must be
// shown to lie inside the work tree first.
TEST_F(GuardsTest, RestorePathsRemovesCreatedFilesAndEmptiedFoldersButNothingOutside) {
  write("keep.txt", "k");
  std::string base = snap();
  write("a/b/new.txt", "n");
  write("a/sibling/stays.txt", "s");
  std::ofstream(tmp / "outside.txt") << "x";
  // A folder link made since the snapshot that leads out of the work tree.
  stdfs::create_directories(tmp / "outdir");
  std::ofstream(tmp / "outdir" / "f.txt") << "x";
  stdfs::create_directory_symlink(tmp / "outdir", ws + "/out");
  // One valid path is mixed with three that leave the work tree: by a parent step, by an absolute
  // path and through a linked folder. The bad ones are skipped and missing from the result,
  // without stopping the good one.
  auto restored =
      manager.restore_paths("s1", ws, base, {"a/b/new.txt", "../outside.txt", "/etc/hostname", "out/f.txt"});
  EXPECT_EQ(restored, std::vector<std::string>{"a/b/new.txt"});
  // Deleting new.txt empties a/b, so that folder goes too, but a still holds sibling and has to
  // stay.
  EXPECT_FALSE(exists("a/b"));
  EXPECT_TRUE(exists("a/sibling/stays.txt"));
  EXPECT_TRUE(stdfs::exists(tmp / "outside.txt"));
  EXPECT_TRUE(stdfs::exists(tmp / "outdir" / "f.txt"));

  // Here the cleanup climbs two levels: y is empty once z.txt is gone, and x is empty once y is
  // gone. It stops at the work tree itself, where keep.txt remains.
  write("x/y/z.txt", "n");
  EXPECT_EQ(manager.restore_paths("s1", ws, base, {"x/y/z.txt"}), std::vector<std::string>{"x/y/z.txt"});
  EXPECT_FALSE(exists("x"));
  EXPECT_TRUE(exists("keep.txt"));
}

TEST_F(GuardsTest, UnusualNamesAreListedAndRestoredExactly) {
  // Names git would quote or read as pathspec magic, each with the neighbour that a
  // magic reading would hit instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"t\xC3\xA9st.go", "test.go"}, {":x", "x"},           {":!a.txt", "a.txt"},
      {"*.go", "b.go"},              {"pages/[id].tsx", "pages/i.tsx"}};
  // Both files of each pair are in the snapshot with old text, and both are changed afterwards, so
  // a restore that hits the wrong one shows up.
  for (const auto& [name, neighbour] : cases) {
    write(name, "old " + name);
    write(neighbour, "old " + neighbour);
  }
  std::string base = snap();
  std::vector<std::string> names;
  for (const auto& [name, neighbour] : cases) {
    write(name, "new " + name);
    write(neighbour, "new " + neighbour);
    // Just the unusual names are passed to the restore. Read as a pattern, pages/[id].tsx would
    // match pages/i.tsx, since the brackets stand for one character, i or d.
    names.push_back(name);
  }
  auto changes = manager.changed_paths_since("s1", ws, base);
  ASSERT_TRUE(changes);
  for (const auto& [name, neighbour] : cases) {
    EXPECT_NE(std::find(changes->begin(), changes->end(), ChangedPath{'M', name}), changes->end()) << name;
  }
  // The result lists the restored names unquoted and in the order they were given.
  EXPECT_EQ(manager.restore_paths("s1", ws, base, names), names);
  for (const auto& [name, neighbour] : cases) {
    EXPECT_EQ(read(name), "old " + name);
    EXPECT_EQ(read(neighbour), "new " + neighbour) << "restoring " << name << " touched " << neighbour;
  }
}

// Both links are new since the snapshot, so restoring them deletes them. Following dirlink instead
// would delete the contents of dir.
TEST_F(GuardsTest, RestorePathsRemovesANewSymlinkNotItsTarget) {
  write("keep.txt", "k");
  write("dir/inner.txt", "i");
  std::string base = snap();
  stdfs::create_symlink("keep.txt", ws + "/link");
  stdfs::create_directory_symlink("dir", ws + "/dirlink");
  EXPECT_EQ(manager.restore_paths("s1", ws, base, {"link", "dirlink"}), (std::vector<std::string>{"link", "dirlink"}));
  EXPECT_FALSE(exists("link"));
  EXPECT_FALSE(exists("dirlink"));
  EXPECT_EQ(read("keep.txt"), "k");
  EXPECT_EQ(read("dir/inner.txt"), "i");
  // A deleted tracked file comes back from the snapshot.
  stdfs::remove(ws + "/keep.txt");
  // Here the path is in the snapshot and missing on disk, so restoring it writes the file back.
  EXPECT_EQ(manager.restore_paths("s1", ws, base, {"keep.txt"}), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(read("keep.txt"), "k");
}

TEST_F(GuardsTest, RestoreResetsTheTreeAndSparesExcludedFoldersAndTheWorkspaceGit) {
  // The workspace's own repository, with an index and a commit of its own.
  write("keep.txt", "original");
  write("src/main.go", "package main");
  // Runs a command inside the work tree with its output hidden and returns the status from
  // std::system, which is 0 on success.
  auto sh = [&](const std::string& cmd) {
    return std::system(("cd '" + ws + "' && " + cmd + " >/dev/null 2>&1").c_str());
  };
  // The identity is passed on the command line so that the commit works without any user
  // configuration.
  ASSERT_EQ(sh("git init -q && git -c user.email=u@x -c user.name=u add -A && "
               "git -c user.email=u@x -c user.name=u commit -qm init"),
            0);
  write("node_modules/x.js", "module");
  // Taken before the snapshot, so the comparison at the end covers the snapshot, the diff and the
  // restore together.
  std::string git_before = tree_bytes(ws + "/.git");
  std::string base = snap();

  write("keep.txt", "changed");
  write("new/dir/f.txt", "new");
  // This file is newer than the snapshot but lies in an excluded folder, so the restore must leave
  // it, unlike new/dir/f.txt.
  write("node_modules/y.js", "created by a shell");
  stdfs::remove(ws + "/src/main.go");
  ASSERT_TRUE(manager.changed_paths_since("s1", ws, base));  // stages the new files in the shadow index
  // Written after the diff, so the shadow index does not know it. The restore has to remove new
  // files whether or not they were staged.
  write("late.txt", "untracked at restore time");

  EXPECT_TRUE(manager.restore("s1", ws, base));
  EXPECT_EQ(read("keep.txt"), "original");
  EXPECT_EQ(read("src/main.go"), "package main");
  EXPECT_FALSE(exists("new"));
  EXPECT_FALSE(exists("late.txt"));
  EXPECT_EQ(read("node_modules/x.js"), "module");
  EXPECT_EQ(read("node_modules/y.js"), "created by a shell");
  EXPECT_EQ(tree_bytes(ws + "/.git"), git_before);
  // The id is well formed but names no commit in the repository, so the restore reports false.
  EXPECT_FALSE(manager.restore("s1", ws, "0000000000000000000000000000000000000000"));
}

TEST_F(GuardsTest, HostileUserConfigurationAndGitVariablesAreIgnored) {
  // Scripts that would leave a mark if git ran them, named by the user's global
  // configuration, and variables a hook would have inherited from the user's git.
  std::string marks = (tmp / "marks").string();
  stdfs::create_directories(marks);
  stdfs::create_directories(home + "/hooks");
  // Writes an executable script that creates a file called mark in the marks folder, which leaves
  // evidence if git runs it.
  auto script = [&](const std::string& path, const std::string& mark) {
    std::ofstream(path) << "#!/bin/sh\ntouch '" << marks << "/" << mark << "'\n";
    stdfs::permissions(path, stdfs::perms::owner_all);
  };
  for (const char* hook : {"pre-commit", "post-commit", "commit-msg", "post-checkout"}) {
    script(home + "/hooks/" + hook, hook);
  }
  script(home + "/fsmonitor.sh", "fsmonitor");
  write("a.txt", "a");
  ASSERT_EQ(std::system(("cd '" + ws + "' && git init -q && git add a.txt >/dev/null 2>&1").c_str()), 0);
  std::ofstream(home + "/.gitconfig") << "[core]\n\thooksPath = " << home << "/hooks\n\tfsmonitor = " << home
                                      << "/fsmonitor.sh\n";
  // Read after the user's own git add and before the variables are set, as the state that must
  // survive.
  std::string index_before = slurp(ws + "/.git/index");
  // If these were honoured, the shadow commands would work on the workspace's index, repository
  // and objects, and would take up the hooks path again.
  tolva::testing::ScopedEnv git_vars{{{"GIT_INDEX_FILE", ws + "/.git/index"},
                                      {"GIT_DIR", ws + "/.git"},
                                      {"GIT_OBJECT_DIRECTORY", ws + "/.git/objects"},
                                      {"GIT_CONFIG_PARAMETERS", "'core.hooksPath'='" + home + "/hooks'"}}};

  // Snapshot, diff, path restore and full restore all run while the variables are set, since each
  // of them starts git.
  std::string base = snap();
  write("b.txt", "b");
  write("a.txt", "changed");
  ASSERT_TRUE(manager.changed_paths_since("s1", ws, base));
  EXPECT_EQ(manager.restore_paths("s1", ws, base, {"a.txt"}), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(manager.restore("s1", ws, base));
  // Joining the names of the marks makes a failure say which scripts ran.
  std::string ran;
  for (const auto& e : stdfs::directory_iterator(marks)) ran += e.path().filename().string() + " ";
  EXPECT_EQ(ran, "");
  EXPECT_EQ(slurp(ws + "/.git/index"), index_before);
  EXPECT_FALSE(exists("b.txt"));
}

// Git refuses to update an index while index.lock exists, so a lock left by a crash would block
// each later snapshot on this key.
TEST_F(GuardsTest, AStaleIndexLockDoesNotStopTheNextSnapshot) {
  write("a.txt", "a");
  snap();
  std::string lock = data + "/checkpoints/s1.git/index.lock";
  std::ofstream(lock) << "";
  struct utimbuf old {};
  // The modification time is set 60 seconds past the stale limit, so the lock counts as abandoned
  // rather than held by a running git.
  old.actime = old.modtime = ::time(nullptr) - STALE_LOCK_SECONDS - 60;
  ASSERT_EQ(::utime(lock.c_str(), &old), 0);
  // A fresh manager is a backend started again after a crash.
  CheckpointManager restarted(data);
  write("a.txt", "b");
  auto s = restarted.snapshot("s1", ws, "t2");
  EXPECT_TRUE(s.commit);
  EXPECT_FALSE(stdfs::exists(lock));
}

// Two threads do 50 rounds each on one key. Every one of the 100 snapshots must give a commit, and
// every diff must succeed, even while the other thread uses the same index.
TEST_F(GuardsTest, ConcurrentSnapshotsAndDiffsOnOneKeyLoseNothing) {
  write("a.txt", "a");
  std::atomic<int> failures{0};
  // Failures are counted in an atomic and checked after both joins. The lambda captures locals by
  // reference, so the threads must finish before the test returns.
  auto worker = [&](int id) {
    for (int i = 0; i < 50; ++i) {
      auto s = manager.snapshot("s1", ws, "t" + std::to_string(id) + "-" + std::to_string(i));
      if (!s.commit || !manager.changed_paths_since("s1", ws, *s.commit)) ++failures;
    }
  };
  std::thread one(worker, 1), two(worker, 2);
  one.join();
  two.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(GuardsTest, LargeUntrackedFilesStayOutAndSurviveARestore) {
  // The limit comes from a function, here a fixed 100 bytes. A file of 101 bytes is left out while
  // one of exactly 100 is stored.
  CheckpointManager capped(data, [] { return int64_t{100}; });
  write("small.txt", "s");
  write("big.bin", std::string(101, 'x'));
  write("cap.bin", std::string(100, 'x'));
  auto s = capped.snapshot("s1", ws, "t1");
  ASSERT_TRUE(s.commit);
  EXPECT_EQ(s.left_out, std::vector<std::string>{"big.bin"});
  EXPECT_EQ(capped.read_file("s1", ws, *s.commit, "big.bin"), std::nullopt);
  EXPECT_EQ(capped.read_file("s1", ws, *s.commit, "cap.bin"), std::string(100, 'x'));

  // A large file made after the snapshot is reported as created without being staged.
  write("later.bin", std::string(500, 'y'));
  // big.bin is untracked too but is not reported, because the snapshot already noted it as left
  // out; later.bin did not exist then.
  auto changes = capped.changed_paths_since("s1", ws, *s.commit);
  ASSERT_TRUE(changes);
  EXPECT_EQ(*changes, (Changes{{'A', "later.bin"}}));
  // A left-out file is neither restorable nor deletable by path.
  EXPECT_TRUE(capped.restore_paths("s1", ws, *s.commit, {"big.bin"}).empty());
  // Both large files are absent from the commit, but the restore deletes just later.bin. Deleting
  // big.bin would lose it for good, as no copy was stored.
  EXPECT_TRUE(capped.restore("s1", ws, *s.commit));
  EXPECT_TRUE(exists("big.bin"));
  EXPECT_FALSE(exists("later.bin"));
  // The next snapshot leaves it out again, so each note stays complete.
  EXPECT_EQ(capped.snapshot("s1", ws, "t2").left_out, std::vector<std::string>{"big.bin"});
  // The limit is given in bytes and shown in units of 1024 * 1024, so 20971520 becomes 20 MB.
  EXPECT_EQ(left_out_note({"big.bin"}, 20 * 1024 * 1024),
            "Left out of this checkpoint (untracked, larger than 20 MB; a restore cannot bring them back): big.bin");
}

// A trailing slash must not get the home directory past the check. The refusal also comes before
// any repository is created, as the last two checks show.
TEST_F(GuardsTest, HomeAndRootAreNeverSnapshotted) {
  std::ofstream(home + "/notes.txt") << "private";
  EXPECT_FALSE(manager.snapshot("s1", home, "t1").commit);
  EXPECT_FALSE(manager.snapshot("s1", home + "/", "t1").commit);
  EXPECT_FALSE(manager.snapshot("s2", "/", "t1").commit);
  EXPECT_FALSE(stdfs::exists(data + "/checkpoints/s1.git"));
  EXPECT_FALSE(stdfs::exists(data + "/checkpoints/s2.git"));
}

TEST_F(GuardsTest, SnapshotCreatesAMissingWorkTreeAndDiscardRemovesOnlyTheRepository) {
  // Three missing levels are created, not just the last one.
  std::string fresh = (tmp / "made/by/snapshot").string();
  EXPECT_TRUE(manager.snapshot("s1", fresh, "t1").commit);
  EXPECT_TRUE(stdfs::is_directory(fresh));
  write("a.txt", "a");
  // This key begins with s1, so it shows that discard matches the whole key and not a prefix.
  snap("s1-scope");
  manager.discard("s1");
  // Discarding a key without a repository does nothing and must not throw.
  manager.discard("never-used");
  EXPECT_FALSE(stdfs::exists(data + "/checkpoints/s1.git"));
  EXPECT_TRUE(stdfs::exists(data + "/checkpoints/s1-scope.git/HEAD"));
  EXPECT_EQ(read("a.txt"), "a");
}

TEST_F(GuardsTest, WithoutGitEveryOperationGivesNothing) {
  // PATH is changed before the new manager is built, so that manager cannot find git at any point.
  tolva::testing::ScopedEnv no_path{{{"PATH", (tmp / "empty").string()}}};
  CheckpointManager none(data);
  EXPECT_FALSE(none.available());
  write("a.txt", "a");
  // A well-formed id, so the empty results come from the missing git and not from a rejected id.
  std::string sha(40, 'a');
  EXPECT_FALSE(none.snapshot("s1", ws, "t1").commit);
  EXPECT_EQ(none.changed_paths_since("s1", ws, sha), std::nullopt);
  EXPECT_EQ(none.read_file("s1", ws, sha, "a.txt"), std::nullopt);
  EXPECT_TRUE(none.restore_paths("s1", ws, sha, {"a.txt"}).empty());
  EXPECT_FALSE(none.restore("s1", ws, sha));
  // A restore that cannot run must not have deleted anything first.
  EXPECT_TRUE(exists("a.txt"));
}

// Null, zero, a negative number, a numeric string and a fraction all fall back to the default
// limit; the string is not converted.
TEST(CheckpointSetting, SizeCapComesFromAPositiveInteger) {
  EXPECT_EQ(max_file_bytes_from_setting(Json(1000)), 1000);
  for (const Json& bad : {Json(nullptr), Json(0), Json(-5), Json("1000"), Json(1.5)}) {
    EXPECT_EQ(max_file_bytes_from_setting(bad), DEFAULT_MAX_FILE_BYTES) << bad.dump();
  }
}

}  // namespace
}  // namespace tolva::guards::testing
