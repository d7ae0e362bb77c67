// The git runner: what a command inherits, its failures, and how git is found.
#include "platform/git.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tolva::git {
namespace {

// Checks the git runner from three sides: the environment a git command gets, how failed runs are
// reported, and how a program is found on PATH. Variables are planted with ScopedEnv and the list
// from environment() is inspected; Command values go to runners that fail in different ways;
// find_program searches a small bin folder. Shell scripts written to a temporary folder take the
// place of real programs, so the tests do not depend on an installed git.
TEST(GitRunner, CommandsInheritNoGitVariablesAndReadNoUserConfiguration) {
  tolva::testing::ScopedEnv env{{{"GIT_INDEX_FILE", "/elsewhere/index"},
                                 {"GIT_CONFIG_PARAMETERS", "'core.hooksPath'='/x'"},
                                 {"GIT_CONFIG_COUNT", "1"},
                                 {"TOLVA_KEEP_ME", "kept"}}};
  auto vars = environment("/data/s.git", "/ws");
  std::vector<std::string> git_vars;
  for (const auto& entry : vars) {
    if (entry.rfind("GIT_", 0) == 0) git_vars.push_back(entry);
  }
  // The whole list is compared below, so sorting removes the dependence on the order environment()
  // emits. An exact match also catches a planted entry such as GIT_INDEX_FILE leaking through.
  std::sort(git_vars.begin(), git_vars.end());
  std::vector<std::string> want = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1",
                                   "GIT_CONFIG_SYSTEM=/dev/null", "GIT_DIR=/data/s.git",
                                   "GIT_TERMINAL_PROMPT=0",       "GIT_WORK_TREE=/ws"};
  EXPECT_EQ(git_vars, want);
  EXPECT_EQ(subprocess::env_get(vars, "TOLVA_KEEP_ME"), "kept");
}

TEST(GitRunner, FailuresAreResultsNotExceptions) {
  tolva::testing::TempDir tmp;
  Runner none(std::nullopt, {});
  EXPECT_FALSE(none.available());
  EXPECT_FALSE(none.run({{"status"}, (tmp / "x.git").string(), tmp.path().string()}).started);

  // A program that cannot be started, and one that exits non-zero.
  Runner missing((tmp / "no-such-git").string(), {});
  EXPECT_FALSE(missing.run({{"status"}, "", tmp.path().string()}).started);
  auto fake = tmp / "fake-git";
  std::ofstream(fake) << "#!/bin/sh\necho out; echo err >&2; exit 3\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  Runner failing(fake.string(), {});
  // check keeps its default here, which makes exit code 3 count as not ok; switching it off below
  // turns the same run into ok.
  Command checked{{"status"}, "", tmp.path().string()};
  auto result = failing.run(checked);
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
  checked.check = false;
  EXPECT_TRUE(failing.run(checked).ok);
}

TEST(GitRunner, FindsProgramsOnTheSearchPathOnly) {
  tolva::testing::TempDir tmp;
  auto bin = tmp / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "tool") << "#!/bin/sh\n";
  std::filesystem::permissions(bin / "tool", std::filesystem::perms::owner_all);
  std::ofstream(bin / "plain") << "not executable";
  std::filesystem::create_directories(bin / "dir");
  // PATH holds a folder that was not created, an empty entry between the two colons, and bin last,
  // so a hit proves the search carries on past both.
  tolva::testing::ScopedEnv env{{{"PATH", (tmp / "empty").string() + "::" + bin.string()}}};
  EXPECT_EQ(find_program("tool"), (bin / "tool").string());
  EXPECT_EQ(find_program("plain"), std::nullopt);
  EXPECT_EQ(find_program("dir"), std::nullopt);
  EXPECT_EQ(find_program("bin/tool"), std::nullopt);
}

}  // namespace
}  // namespace tolva::git
