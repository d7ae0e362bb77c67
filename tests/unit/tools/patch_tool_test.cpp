// The patch tool through the registry: result shape, dry runs, permission, the stale
// check, the re-check under the locks after a slow permission prompt, nothing written
// when any part of a patch fails, refusals, syntax checks of the written files, and
// concurrent patch and write_file calls on overlapping files.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/text.h"
#include "support/temp_dir.h"
#include "tools/fs/file_access.h"
#include "tools/fs/filesystem_tools.h"
#include "tools/patch/patch_tool.h"
#include "tools/tool_registry.h"
#include "tools/write_scope.h"

namespace tolva::tools {
namespace {

namespace stdfs = std::filesystem;

class PatchToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_patch_tool(registry_);
    register_filesystem_tools(registry_);
    root_ = stdfs::canonical(dir_.path()).string();
    context_.address.session_id = "patch-session";
    context_.address.turn_id = "patch-turn-" + std::to_string(++turns_);
    context_.workspace.path = root_;
    context_.workspace.uploads_root = root_ + "/uploads";
    context_.workspace.execution_auth_mode = "autonomous";
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void write(const std::string& rel, const std::string& bytes) {
    stdfs::create_directories(stdfs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << bytes;
  }
  std::string read(const std::string& rel) const { return fs::read_file(path(rel)).value_or("<missing>"); }

  Json call(const Json& arguments, const ToolContext* context = nullptr) const {
    std::string out = registry_.dispatch("patch", json_text::wire(arguments), context ? *context : context_);
    return json_text::parse(out).value_or(Json());
  }

  static inline int turns_ = 0;
  testing::TempDir dir_;
  std::string root_;
  ToolRegistry registry_;
  ToolContext context_;
};

TEST_F(PatchToolTest, ReplaceModeWritesAndReports) {
  write("app.py", "def f():\n    return 1\n");
  Json r = call({{"path", "app.py"}, {"old", "return 1"}, {"new", "return 2"}});
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(read("app.py"), "def f():\n    return 2\n");
  EXPECT_EQ(r["mode"], "replace");
  EXPECT_EQ(r["dryRun"], false);
  EXPECT_EQ(r["diff"],
            "--- a/app.py\n+++ b/app.py\n@@ -1,2 +1,2 @@\n def f():\n-    return 1\n+    return 2\n");
  EXPECT_EQ(r["filesModified"], Json::array({"app.py"}));
  EXPECT_EQ(r["matchCount"], 1);
  EXPECT_EQ(r["strategy"], "exact");
  EXPECT_EQ(r["validation"], Json::array({{{"path", path("app.py")}, {"kind", "python"}, {"ok", true}}}));
  EXPECT_EQ(r["warnings"], Json::array());
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_TRUE(r["hint"].is_null());
  // The write is this task's: a second edit is not stale.
  EXPECT_EQ(call({{"path", "app.py"}, {"old_string", "2"}, {"new_string", "3"}})["success"], true);
}

TEST_F(PatchToolTest, ArgumentErrors) {
  write("a.txt", "a\n");
  struct Case {
    Json arguments;
    std::string error;
    Json hint;
  };
  const Case cases[] = {
      {{{"mode", "merge"}}, "Unknown patch mode: merge", nullptr},
      {{{"old_string", "a"}, {"new_string", "b"}}, "path is required", nullptr},
      {{{"path", "a.txt"}, {"old_string", ""}, {"new_string", "b"}}, "old_string cannot be empty",
       "Call read_file and pass the exact current text as old_string."},
      {{{"path", "a.txt"}, {"old_string", nullptr}, {"old", 7}, {"new_string", "b"}}, "old_string must be a string",
       nullptr},
      {{{"path", "a.txt"}, {"old_string", "a"}, {"new", false}}, "new_string must be a string", nullptr},
      {{{"path", "a.txt"}, {"old_string", "a"}}, "new_string is required", nullptr},
      {{{"path", "a.txt"}, {"old_string", "a"}, {"new_string", "a"}}, "old_string and new_string are identical",
       nullptr},
      {{{"mode", "patch"}, {"dry_run", true}}, "patch is required", nullptr},
      {{{"path", "../out.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "Path is outside the selected workspace: ../out.txt", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    Json r = call(c.arguments);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["hint"], c.hint);
    EXPECT_EQ(r["diff"], "");
    EXPECT_EQ(r["dryRun"], c.arguments.contains("dry_run"));
  }
  EXPECT_EQ(read("a.txt"), "a\n");
}

// A scope that keeps the run to one file.
class OnlyFileScope : public WriteScope {
 public:
  explicit OnlyFileScope(std::string allowed) : allowed_(std::move(allowed)) {}
  std::optional<std::string> write_refusal(const std::string& path, const ToolContext&) const override {
    if (path == allowed_) return std::nullopt;
    return "Out of scope for this task: " + path;
  }

 private:
  std::string allowed_;
};

TEST_F(PatchToolTest, TheContextsScopeRefusesTheWholePatch) {
  write("a.txt", "one\n");
  write("b.txt", "one\n");
  context_.services.scope = std::make_shared<OnlyFileScope>(path("a.txt"));
  Json r = call({{"mode", "patch"},
                 {"patch", "*** Update File: a.txt\n@@\n-one\n+two\n*** Update File: b.txt\n@@\n-one\n+two\n"}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "Out of scope for this task: " + path("b.txt"));
  EXPECT_EQ(read("a.txt"), "one\n");
  EXPECT_EQ(call({{"path", "a.txt"}, {"old_string", "one"}, {"new_string", "two"}})["success"], true);
  EXPECT_EQ(read("a.txt"), "two\n");
}

TEST_F(PatchToolTest, DryRunAsksNothingAndWritesNothing) {
  write("a.txt", "one\n");
  context_.workspace.execution_auth_mode = "passive";
  context_.services.permission_requester = [](const Json&) -> Json {
    ADD_FAILURE() << "a dry run asked for permission";
    return Json{{"approved", true}};
  };
  Json r = call({{"mode", "patch"},
                 {"dry_run", true},
                 {"patch", "*** Update File: a.txt\n@@\n-one\n+two\n*** Add File: b.txt\n+new\n"}});
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["dryRun"], true);
  EXPECT_EQ(r["filesModified"], Json::array({"a.txt"}));
  EXPECT_EQ(r["filesCreated"], Json::array({"b.txt"}));
  EXPECT_NE(r["diff"].get<std::string>().find("+two"), std::string::npos);
  EXPECT_EQ(read("a.txt"), "one\n");
  EXPECT_FALSE(stdfs::exists(path("b.txt")));
}

TEST_F(PatchToolTest, PermissionPayloadAndDenial) {
  write("a.txt", "one\n");
  write("old.txt", "x\n");
  context_.workspace.execution_auth_mode = "passive";
  Json asked;
  context_.services.permission_requester = [&asked](const Json& payload) {
    asked = payload;
    return Json{{"approved", false}};
  };
  Json r = call({{"mode", "patch"},
                 {"patch", "*** Update File: a.txt\n@@\n-one\n+two\n*** Delete File: old.txt\n"
                           "*** Move File: b/../c.txt -> d.txt\n"}});
  // The ".." of the move is refused before anything is asked.
  EXPECT_EQ(r["error"], "Patch header contains '..' traversal: b/../c.txt");
  EXPECT_TRUE(asked.is_null());

  write("c.txt", "c\n");
  r = call({{"mode", "patch"},
            {"patch", "*** Update File: a.txt\n@@\n-one\n+two\n*** Delete File: old.txt\n"
                      "*** Move File: c.txt -> d.txt\n"}});
  EXPECT_EQ(asked["sessionId"], "patch-session");
  EXPECT_EQ(asked["turnId"], context_.address.turn_id);
  EXPECT_EQ(asked["toolName"], "patch");
  EXPECT_EQ(asked["summary"], "Patch 3 file change(s)");
  EXPECT_EQ(asked["detail"],
            "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n\n--- a/old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n\n"
            "diff --git a/c.txt b/d.txt\nrename from c.txt\nrename to d.txt");
  EXPECT_EQ(asked["arguments"],
            Json({{"mode", "patch"},
                  {"files", {"a.txt", "old.txt"}},
                  {"filesMoved", Json::array({{{"from", "c.txt"}, {"to", "d.txt"}}})},
                  {"matchCount", 1}}));
  EXPECT_EQ(r.size(), 5u) << r.dump();  // mode, dryRun, error, success, durationMs
  EXPECT_EQ(r["error"], "Permission denied for patch");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(read("a.txt"), "one\n");
  EXPECT_EQ(read("old.txt"), "x\n");
  EXPECT_FALSE(stdfs::exists(path("d.txt")));
}

TEST_F(PatchToolTest, FileChangedDuringPromptIsNotOverwritten) {
  write("a.txt", "alpha\n");
  write("b.txt", "beta\n");
  context_.workspace.execution_auth_mode = "passive";
  context_.services.permission_requester = [this](const Json&) {
    write("b.txt", "beta edited by the user\n");
    return Json{{"approved", true}};
  };
  Json r = call({{"mode", "patch"},
                 {"patch", "*** Update File: a.txt\n@@\n-alpha\n+ALPHA\n*** Update File: b.txt\n@@\n+gamma\n"
                           "*** Add File: c.txt\n+new\n"}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], path("b.txt") + " changed on disk since this worker last read it. Re-read the file before writing.");
  EXPECT_EQ(r["hint"], "Re-read the changed file and retry the patch with current context.");
  EXPECT_NE(r["diff"], "");
  EXPECT_EQ(read("a.txt"), "alpha\n");
  EXPECT_EQ(read("b.txt"), "beta edited by the user\n");
  EXPECT_FALSE(stdfs::exists(path("c.txt")));

  // An add whose target appeared meanwhile is refused the same way.
  context_.services.permission_requester = [this](const Json&) {
    write("d.txt", "someone else's\n");
    return Json{{"approved", true}};
  };
  r = call({{"mode", "patch"}, {"patch", "*** Add File: d.txt\n+mine\n"}});
  EXPECT_EQ(r["error"], path("d.txt") + " changed on disk since this worker last read it. Re-read the file before writing.");
  EXPECT_EQ(read("d.txt"), "someone else's\n");
}

TEST_F(PatchToolTest, FailureInSecondFileWritesNothing) {
  write("a.txt", "alpha\n");
  write("latin1.txt", "caf\xe9\n");
  Json r = call({{"mode", "patch"},
                 {"patch", "*** Update File: a.txt\n@@\n-alpha\n+ALPHA\n*** Add File: new.txt\n+n\n"
                           "*** Update File: latin1.txt\n@@\n-caf\n+cafe\n"}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "Cannot patch non-UTF-8 file: latin1.txt");
  EXPECT_EQ(r["diff"], "");
  EXPECT_EQ(read("a.txt"), "alpha\n");
  EXPECT_EQ(read("latin1.txt"), "caf\xe9\n");
  EXPECT_FALSE(stdfs::exists(path("new.txt")));

  r = call({{"path", "latin1.txt"}, {"old_string", "caf"}, {"new_string", "cafe"}});
  EXPECT_EQ(r["error"], "Cannot patch non-UTF-8 file: latin1.txt");
}

TEST_F(PatchToolTest, StaleReadIsRefusedBeforeAsking) {
  write("a.txt", "alpha\n");
  record_file_read(context_, path("a.txt"), false);
  // A different modification time from the one stamped at the read.
  stdfs::last_write_time(path("a.txt"), stdfs::last_write_time(path("a.txt")) - std::chrono::seconds(5));
  Json r = call({{"path", "a.txt"}, {"old_string", "alpha"}, {"new_string", "beta"}});
  EXPECT_EQ(r["error"], path("a.txt") + " changed on disk since this worker last read it. Re-read the file before writing.");
  EXPECT_EQ(r["hint"], "Re-read the changed file and retry the patch with current context.");
  EXPECT_EQ(r["filesModified"], Json::array({"a.txt"}));
  EXPECT_EQ(read("a.txt"), "alpha\n");
}

TEST_F(PatchToolTest, HardLinkedTargetsAreRefusedBeforeAnything) {
  testing::TempDir outside;
  const std::string secret = (outside.path() / "secret.txt").string();
  std::ofstream(secret) << "keep\n";
  stdfs::create_hard_link(secret, path("linked.txt"));
  write("other.txt", "one\n");
  const std::string patch =
      "*** Begin Patch\n*** Update File: other.txt\n@@\n-one\n+two\n*** Update File: linked.txt\n@@\n-keep\n+changed\n"
      "*** End Patch";
  for (bool dry_run : {true, false}) {
    Json r = call({{"mode", "patch"}, {"patch", patch}, {"dry_run", dry_run}});
    EXPECT_EQ(r["success"], false) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find("Refusing to write a file with 2 hard links"), std::string::npos);
  }
  Json replace = call({{"path", "linked.txt"}, {"old_string", "keep"}, {"new_string", "changed"}});
  EXPECT_EQ(replace["success"], false);
  EXPECT_EQ(fs::read_file(secret), "keep\n");
  EXPECT_EQ(read("other.txt"), "one\n");
  // Deleting only removes this name.
  EXPECT_EQ(call({{"mode", "patch"}, {"patch", "*** Begin Patch\n*** Delete File: linked.txt\n*** End Patch"}})["success"],
            true);
  EXPECT_EQ(fs::read_file(secret), "keep\n");
}

TEST_F(PatchToolTest, MovesAndDeletesOnDisk) {
  write("src/a.txt", "a\r\nb\r\n");
  write("gone.txt", "bye\n");
  Json r = call({{"mode", "patch"},
                 {"patch", "*** Begin Patch\n*** Move File: src/a.txt -> dst/deep/a.txt\n"
                           "*** Update File: dst/deep/a.txt\n@@\n-b\n+B\n*** Delete File: gone.txt\n*** End Patch\n"}});
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["filesMoved"], Json::array({{{"from", "src/a.txt"}, {"to", "dst/deep/a.txt"}}}));
  EXPECT_EQ(r["filesDeleted"], Json::array({"gone.txt"}));
  EXPECT_EQ(r["strategy"], "exact");
  EXPECT_EQ(read("dst/deep/a.txt"), "a\r\nB\r\n");
  EXPECT_FALSE(stdfs::exists(path("src/a.txt")));
  EXPECT_FALSE(stdfs::exists(path("gone.txt")));
}

TEST_F(PatchToolTest, SyntaxChecksOfWrittenFiles) {
  struct Case {
    const char* file;
    const char* kind;
    const char* broken;
    const char* fine;
    const char* error_part;  // part of the parser's message
  };
  const Case cases[] = {
      {"c.json", "json", "{\"a\": [1, 2}\n", "{\"a\": [1, 2]}\n", ""},
      {"c.toml", "toml", "[a]\nb = = 1\n", "[a]\nb = 1\n", "line 2"},
      {"c.yaml", "yaml", "a: [1, 2\n", "a: 1\n---\nb: 2\n", "line"},
      {"C.YML", "yaml", "a: b: c\n", "a: b\n", ""},
      {"m.py", "python", "def f(:\n    pass\n", "def f():\n    pass\n", "invalid syntax (m.py, line 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write(c.file, "");
    Json r = call({{"mode", "patch"},
                   {"patch", std::string("*** Delete File: ") + c.file + "\n*** Add File: " + c.file + "\n+x\n"}});
    // Deleting and re-adding one path in a patch is refused.
    EXPECT_EQ(r["error"], std::string("Add file target already exists: ") + c.file);

    stdfs::remove(path(c.file));
    r = call({{"mode", "patch"}, {"patch", std::string("*** Add File: ") + c.file + "\n+" +
                                               text::join(text::split(text::rstrip(c.broken), "\n"), "\n+")}});
    EXPECT_EQ(r["success"], true) << r.dump();
    ASSERT_EQ(r["validation"].size(), 1u) << r.dump();
    const Json& check = r["validation"][0];
    EXPECT_EQ(check["path"], path(c.file));
    EXPECT_EQ(check["kind"], c.kind);
    EXPECT_EQ(check["ok"], false);
    std::string error = check["error"].get<std::string>();
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_EQ(r["warnings"], Json::array({error}));

    std::string fine = std::string("ok_") + c.file;
    write(fine, c.fine);
    r = call({{"path", fine}, {"old_string", c.fine}, {"new_string", std::string(c.fine) + "\n"}});
    EXPECT_EQ(r["validation"], Json::array({{{"path", path(fine)}, {"kind", c.kind}, {"ok", true}}})) << r.dump();
  }
}

// Patches that append to two files (headers in either order) run beside write_file
// calls on one of them. Nothing deadlocks, and a patch that succeeded is never lost:
// the file only patches touch holds exactly the lines of the patches that succeeded.
TEST_F(PatchToolTest, ConcurrentPatchesAndWritesLoseNothing) {
  write("shared.txt", "start\n");
  write("both.txt", "start\n");
  constexpr int PATCHERS = 4, WRITERS = 2, ROUNDS = 12;
  std::mutex lock;
  std::set<std::string> succeeded;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < PATCHERS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        std::string line = "p" + std::to_string(t) + "-" + std::to_string(i);
        std::string shared = "*** Update File: shared.txt\n@@\n+" + line + "\n";
        std::string both = "*** Update File: both.txt\n@@\n+" + line + "\n";
        Json r = call({{"mode", "patch"}, {"patch", (t + i) % 2 ? shared + both : both + shared}});
        if (r.value("success", false)) {
          std::lock_guard<std::mutex> guard(lock);
          succeeded.insert(line);
        } else {
          ++refused;
        }
      }
    });
  }
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < ROUNDS; ++i) {
        std::string content = "w" + std::to_string(w) + "-" + std::to_string(i) + "\n";
        registry_.dispatch("write_file", json_text::wire({{"path", "both.txt"}, {"content", content}}), context_);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_FALSE(succeeded.empty());
  std::vector<std::string> lines = text::split(text::rstrip(read("shared.txt")), "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "start");
  std::set<std::string> written(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines.size() - 1, written.size());
  EXPECT_EQ(written, succeeded);
  EXPECT_EQ(static_cast<int>(succeeded.size()) + refused.load(), PATCHERS * ROUNDS);
  // both.txt: the last full write followed by lines of successful patches only.
  std::vector<std::string> both = text::split(text::rstrip(read("both.txt")), "\n");
  ASSERT_FALSE(both.empty());
  EXPECT_TRUE(both[0] == "start" || both[0].starts_with("w")) << both[0];
  for (size_t i = 1; i < both.size(); ++i) EXPECT_TRUE(succeeded.count(both[i])) << both[i];
}

}  // namespace
}  // namespace tolva::tools
