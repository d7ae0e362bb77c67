// Workspace path rules: read and write roots, containment after resolution, the
// managed session folder, display paths, sensitive paths and file kinds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/fs/file_kinds.h"
#include "tools/fs/filesystem_tools.h"
#include "tools/fs/workspace_paths.h"
#include "tools/patch/patch_tool.h"
#include "tools/tool_registry.h"
#include "tools/tool_result.h"

namespace tolva::tools {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

void touch(const stdfs::path& path) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// The ValueError text of a resolution, or "ok:<resolved>".
template <class F>
std::string outcome(F resolve) {
  try {
    return "ok:" + resolve();
  } catch (const ValueError& e) {
    return std::string("error:") + e.what();
  }
}

class WorkspacePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TOLVA_BUNDLED_SKILLS_DIR", std::nullopt);
    root = stdfs::canonical(tmp.path());
    ws = root / "ws";
    data = root / "data";
    touch(ws / "a.txt");
    touch(root / "ws2" / "x.txt");
    touch(root / "outside" / "secret.txt");
    touch(data / "uploads" / "up.txt");
    touch(data / "results" / "r.txt");
    stdfs::create_symlink(root / "outside" / "missing.txt", ws / "dangling_out");
    stdfs::create_symlink(ws / "later.txt", ws / "dangling_in");
    stdfs::create_directory_symlink(root / "outside", ws / "link_out");
    stdfs::create_directory_symlink(ws, ws / "link_in");
    context.address.session_id = "s-1";
    context.workspace.path = ws.string();
    context.workspace.uploads_root = (data / "uploads").string();
    context.workspace.data_dir = data.string();
  }

  TempDir tmp;
  stdfs::path root, ws, data;
  ToolContext context;
  ScopedEnv env;
};

TEST_F(WorkspacePathsTest, ResolutionTable) {
  ScopedEnv home;
  home.set("HOME", ws.string());
  struct Case {
    std::string raw;
    std::string read;   // expected outcome of resolve_read_path
    std::string write;  // expected outcome of resolve_workspace_path
  };
  std::string W = ws.string(), R = root.string(), D = data.string();
  std::vector<Case> cases = {
      {"a.txt", "ok:" + W + "/a.txt", "ok:" + W + "/a.txt"},
      {"sub/../a.txt", "ok:" + W + "/a.txt", "ok:" + W + "/a.txt"},
      {".", "ok:" + W, "ok:" + W},
      {"new/dir/file.txt", "ok:" + W + "/new/dir/file.txt", "ok:" + W + "/new/dir/file.txt"},
      {"missing/../../ws2/x.txt", "error:Path is outside the selected workspace: missing/../../ws2/x.txt",
       "error:Path is outside the selected workspace: missing/../../ws2/x.txt"},
      {"../ws2/x.txt", "error:Path is outside the selected workspace: ../ws2/x.txt",
       "error:Path is outside the selected workspace: ../ws2/x.txt"},
      {R + "/ws2/x.txt", "error:Path is outside the selected workspace: " + R + "/ws2/x.txt",
       "error:Path is outside the selected workspace: " + R + "/ws2/x.txt"},
      {"link_out/secret.txt", "error:Path is outside the selected workspace: link_out/secret.txt",
       "error:Path is outside the selected workspace: link_out/secret.txt"},
      {"link_out/new.txt", "error:Path is outside the selected workspace: link_out/new.txt",
       "error:Path is outside the selected workspace: link_out/new.txt"},
      {"link_in/a.txt", "ok:" + W + "/a.txt", "ok:" + W + "/a.txt"},
      {"dangling_out", "error:Path is outside the selected workspace: dangling_out",
       "error:Path is outside the selected workspace: dangling_out"},
      {"dangling_in", "ok:" + W + "/later.txt", "ok:" + W + "/later.txt"},
      {"~/a.txt", "ok:" + W + "/a.txt", "ok:" + W + "/a.txt"},
      {"~", "ok:" + W, "ok:" + W},
      {D + "/uploads/up.txt", "ok:" + D + "/uploads/up.txt",
       "error:Path is outside the selected workspace: " + D + "/uploads/up.txt"},
      {D + "/results/r.txt", "ok:" + D + "/results/r.txt",
       "error:Path is outside the selected workspace: " + D + "/results/r.txt"},
      {D + "/resultsx/r.txt", "error:Path is outside the selected workspace: " + D + "/resultsx/r.txt",
       "error:Path is outside the selected workspace: " + D + "/resultsx/r.txt"},
      {std::string("a\0b", 3), "error:Path contains a null byte", "error:Path contains a null byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return resolve_read_path(c.raw, context); }), c.read) << c.raw;
    EXPECT_EQ(outcome([&] { return resolve_workspace_path(c.raw, context); }), c.write) << c.raw;
  }
}

TEST_F(WorkspacePathsTest, ToolsRefuseALinkToAMissingFileOutside) {
  ToolRegistry registry;
  register_filesystem_tools(registry);
  register_patch_tool(registry);
  const std::string refusal = "Path is outside the selected workspace: dangling_out";
  struct Case {
    std::string tool;
    Json arguments;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"write_file", {{"path", "dangling_out"}, {"content", "x"}}, "ValueError: " + refusal},
           {"read_file", {{"path", "dangling_out"}}, "ValueError: " + refusal},
           {"patch", {{"path", "dangling_out"}, {"old_string", "a"}, {"new_string", "b"}}, refusal},
           {"patch", {{"mode", "patch"}, {"patch", "*** Add File: dangling_out\n+x\n"}}, refusal},
       }) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    Json r = Json::parse(registry.dispatch(c.tool, c.arguments.dump(), context));
    EXPECT_EQ(r["error"], c.error) << r.dump();
  }
  EXPECT_FALSE(stdfs::exists(root / "outside" / "missing.txt"));
}

TEST_F(WorkspacePathsTest, ManagedFolderIsTheRootWithoutAWorkspace) {
  context.workspace.path.reset();
  stdfs::path managed = data / "s-1_output";
  EXPECT_EQ(outcome([&] { return resolve_read_path("x.txt", context); }), "ok:" + (managed / "x.txt").string());
  EXPECT_FALSE(stdfs::exists(managed)) << "reads never create the managed folder";
  EXPECT_EQ(outcome([&] { return resolve_read_path(ws.string(), context); }),
            "error:Path is outside the session output folder: " + ws.string());
  EXPECT_EQ(outcome([&] { return resolve_workspace_path("x.txt", context); }), "ok:" + (managed / "x.txt").string());
  EXPECT_TRUE(stdfs::is_directory(managed)) << "write resolution creates it";

  context.workspace.data_dir.reset();
  EXPECT_EQ(outcome([&] { return resolve_read_path("x.txt", context); }),
            "error:No workspace is selected. Only uploaded attachment paths can be read.");
  EXPECT_EQ(outcome([&] { return resolve_workspace_path("x.txt", context); }),
            "error:A selected workspace is required for this tool.");
  EXPECT_EQ(outcome([&] { return resolve_read_path(data.string() + "/uploads/up.txt", context); }),
            "ok:" + data.string() + "/uploads/up.txt");
}

TEST_F(WorkspacePathsTest, SkillsFoldersAreReadable) {
  touch(data / "skills" / "mine" / "SKILL.md");
  touch(root / "bundled" / "b" / "SKILL.md");
  ScopedEnv bundled;
  bundled.set("TOLVA_BUNDLED_SKILLS_DIR", (root / "bundled").string());
  for (const auto& p : {data / "skills" / "mine" / "SKILL.md", root / "bundled" / "b" / "SKILL.md"}) {
    EXPECT_EQ(outcome([&] { return resolve_read_path(p.string(), context); }), "ok:" + p.string());
    EXPECT_EQ(outcome([&] { return resolve_workspace_path(p.string(), context); }).rfind("error:", 0), 0u);
  }
}

TEST_F(WorkspacePathsTest, SessionFolderLayout) {
  struct Case {
    std::string session;
    std::string folder;
  };
  for (const auto& c : std::vector<Case>{{"abc-1_2", "abc-1_2_output"},
                                         {"a/b c.d", "a_b_c_d_output"},
                                         {"__x__", "x_output"},
                                         {"///", "session_output"},
                                         {"", "session_output"},
                                         {"日本-é9", "日本-é9_output"}}) {
    EXPECT_EQ(session_output_path(data, c.session), data / c.folder) << c.session;
  }
  EXPECT_EQ(session_sandbox_root(data, "s"), data / "s_output" / "sandbox");
  EXPECT_EQ(turn_sandbox_path(data, "s", 3), data / "s_output" / "sandbox" / "sandbox_3");
  EXPECT_EQ(turn_sandbox_path(data, "s", 0), data / "s_output" / "sandbox" / "sandbox_1");
  EXPECT_EQ(turn_sandbox_path(data, "s", std::nullopt), data / "s_output" / "sandbox" / "sandbox_1");
  // The data directory is resolved before joining.
  stdfs::create_directory_symlink(data, root / "data_link");
  EXPECT_EQ(session_output_path(root / "data_link", "s"), data / "s_output");
}

TEST_F(WorkspacePathsTest, DisplayPaths) {
  EXPECT_EQ(display_path((ws / "a.txt").string(), context), "a.txt");
  EXPECT_EQ(display_path((ws / "d" / "e.txt").string(), context), "d/e.txt");
  EXPECT_EQ(display_path(ws.string(), context), ".");
  EXPECT_EQ(display_path((data / "uploads" / "up.txt").string(), context), (data / "uploads" / "up.txt").string());
  EXPECT_EQ(display_path((root / "ws2" / "x.txt").string(), context), (root / "ws2" / "x.txt").string());
}

TEST(WorkspacePaths, SensitiveWritePrefixes) {
  for (const char* blocked : {"/etc", "/etc/hosts", "/private/etc/hosts", "/System/Library/x", "/bin/sh", "/sbin/x",
                              "/usr/bin/ls", "/usr/sbin/x", "/private/var/db/x", "/private/var/root"}) {
    EXPECT_EQ(blocked_sensitive_write_reason(blocked),
              std::optional<std::string>(std::string("Refusing to write to sensitive system path: ") + blocked))
        << blocked;
  }
  for (const char* allowed : {"/etcetera/x", "/system/x", "/usr/binx", "/usr/local/bin/x", "/private/var/tmp/x",
                              "/home/u/etc/hosts"}) {
    EXPECT_EQ(blocked_sensitive_write_reason(allowed), std::nullopt) << allowed;
  }
}

TEST(FileKinds, BinaryMediaAndJunk) {
  EXPECT_TRUE(is_binary_path("a/B.PNG"));
  EXPECT_TRUE(is_binary_path("x.tar"));
  EXPECT_FALSE(is_binary_path("x.tar.txt"));
  EXPECT_FALSE(is_binary_path(".png"));  // a hidden file named ".png" has no extension
  EXPECT_TRUE(is_word_document("r.DOCX"));
  EXPECT_FALSE(is_word_document("r.pdf"));
  EXPECT_TRUE(is_media("clip.WebM"));
  EXPECT_TRUE(is_media("logo.svg"));
  EXPECT_FALSE(is_media("doc.pdf"));

  EXPECT_TRUE(is_junk("/w/.DS_Store"));
  EXPECT_TRUE(is_junk("/w/.env"));
  EXPECT_TRUE(is_junk("/w/run.LOG"));
  EXPECT_TRUE(is_junk("/w/node_modules/pkg/index.js"));
  EXPECT_TRUE(is_junk("/w/__pycache__/m.py"));
  EXPECT_FALSE(is_junk("/w/report.md"));
  EXPECT_TRUE(is_junk("/venv/project/report.md"));
  EXPECT_FALSE(is_junk_rel("/venv/project", "/venv/project/report.md"));
  EXPECT_TRUE(is_junk_rel("/venv/project", "/venv/project/.git/config"));
  EXPECT_TRUE(is_junk_rel("/other", "/venv/project/report.md"));
}

}  // namespace
}  // namespace tolva::tools
