// write_file and deliver_file through dispatch: the write path, refusals with their
// exact texts, the stale guard within and across turns, the permission prompt, the
// re-check once the lock is held, baselines, and the context's write scope.
#include "fs_tool_fixture.h"
#include "tools/fs/file_state.h"
#include "tools/write_scope.h"

namespace tolva::tools {
namespace {

// The stale guard's errors differ by cause, but the tests that check the hint expect this same
// text beside them.
const std::string STALE_HINT = "Call read_file on the target path, then retry the write with current contents.";

using WriteFileTest = FsToolTest;

// Refuses writes to blocked.md; with a member path, runs the Agora rule: Markdown only,
// renamed to the member's file, each creation recorded.
class RecordingScope : public WriteScope {
 public:
  explicit RecordingScope(std::optional<std::string> member_path = std::nullopt) : member_path_(member_path) {}

  std::optional<std::string> write_refusal(const std::string& path, const ToolContext&) const override {
    // Comparing the ending makes the rule work for a relative and an absolute path alike.
    if (path.ends_with("blocked.md")) return "Out of scope for this task: blocked.md";
    return std::nullopt;
  }
  std::optional<AgoraWriteDecision> agora_decision(const std::string& path, const ToolContext&) const override {
    // An empty decision means that no Agora rule applies, and the write goes on under the path
    // that was asked for.
    if (!member_path_) return std::nullopt;
    // Only the reason is set, so allowed keeps its default; the Agora test below expects this
    // decision to stop the write and the reason to become the error.
    if (path.ends_with(".txt")) return AgoraWriteDecision{.reason = "Agora runs can only create Markdown (.md) files"};
    // The returned path replaces the requested one as the target, and the prefix is quoted in the
    // note to the caller.
    return AgoraWriteDecision{.allowed = true, .path = member_path_, .prefix = "Fable_"};
  }
  void record_created(const std::string& path, const ToolContext&) override { created.push_back(path); }

  std::vector<std::string> created;

 private:
  std::optional<std::string> member_path_;
};

TEST_F(WriteFileTest, WritesCreatesParentsAndRecords) {
  // The content has five characters but six bytes, as the accented letter takes two, and
  // bytesWritten reports the six.
  Json r = call("write_file", {{"path", "deep/new/h\xc3\xa9.txt"}, {"content", "h\xc3\xa9llo"}});
  EXPECT_EQ(r, (Json{{"path", "deep/new/h\xc3\xa9.txt"},
                     {"absolutePath", (ws / "deep/new/h\xc3\xa9.txt").string()},
                     {"bytesWritten", 6},
                     {"durationMs", r["durationMs"]},
                     {"success", true}}));
  EXPECT_EQ(slurp(ws / "deep/new/h\xc3\xa9.txt"), "h\xc3\xa9llo");
  auto written = store->turn_written_paths("session-1", context.address.turn_id);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["path"], (ws / "deep/new/h\xc3\xa9.txt").string());
  auto baseline = store->get_file_baseline("session-1", context.address.turn_id, (ws / "deep/new/h\xc3\xa9.txt").string());
  ASSERT_TRUE(baseline.has_value());
  // An empty text alone would not tell a new file from an existing empty one; the existed flag
  // makes that difference.
  EXPECT_EQ(baseline->content, "");
  EXPECT_FALSE(baseline->existed);

  // The writer may write again without reading: its own write left a full stamp.
  EXPECT_EQ(call("write_file", {{"path", "deep/new/h\xc3\xa9.txt"}, {"content", "v2"}})["success"], true);
  EXPECT_EQ(store->get_file_baseline("session-1", context.address.turn_id, (ws / "deep/new/h\xc3\xa9.txt").string())->content,
            "")
      << "the turn's first baseline wins";
}

TEST_F(WriteFileTest, Refusals) {
  write(root / "outside" / "x.txt", "keep");
  std::filesystem::create_directory_symlink(root / "outside", ws / "link");
  // The sibling's name begins with the workspace's own name, so comparing the two paths as plain
  // text would take ws2 for a part of ws. Containment has to compare whole path components.
  std::filesystem::create_directories(root / "ws2");
  struct Case {
    Json arguments;
    std::string error;
  };
  // Empty content is refused with the same text as missing content, so this tool cannot be used to
  // empty a file.
  std::vector<Case> cases = {
      {{{"path", "a.txt"}, {"content", ""}}, "ValueError: content is required"},
      {{{"path", "a.txt"}}, "ValueError: content is required"},
      {{{"content", "x"}}, "ValueError: path is required"},
      {{{"path", "link/x.txt"}, {"content", "x"}}, "ValueError: Path is outside the selected workspace: link/x.txt"},
      {{{"path", "../ws2/x.txt"}, {"content", "x"}}, "ValueError: Path is outside the selected workspace: ../ws2/x.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("write_file", c.arguments)["error"], c.error) << c.arguments.dump();
  // The error text alone would not prove that nothing was written, so both targets outside the
  // workspace are checked on disk.
  EXPECT_EQ(slurp(root / "outside" / "x.txt"), "keep");
  EXPECT_FALSE(std::filesystem::exists(root / "ws2" / "x.txt"));
}

// A hard link is the same file as its other names, which containment cannot see:
// such a file is read but never rewritten, unless this turn created it.
TEST_F(WriteFileTest, HardLinkedFilesAreReadButNotRewritten) {
  write(root / "outside" / "secret.txt", "keep\n");
  // Unlike a symbolic link, this name has no target to resolve: its path is truly inside the
  // workspace, and only the link count of 2 shows that another name exists.
  std::filesystem::create_hard_link(root / "outside" / "secret.txt", ws / "linked.txt");
  Json refused = call("write_file", {{"path", "linked.txt"}, {"content", "changed"}});
  EXPECT_EQ(refused["error"],
            "Refusing to write a file with 2 hard links: writing it would also change its other names, which may be "
            "outside the workspace: " + (ws / "linked.txt").string());
  EXPECT_EQ(refused["path"], "linked.txt");
  EXPECT_EQ(slurp(root / "outside" / "secret.txt"), "keep\n");
  EXPECT_EQ(call("read_file", {{"path", "linked.txt"}})["content"], "1|keep");

  // The turn's own file stays writable after it linked it somewhere.
  ASSERT_EQ(call("write_file", {{"path", "mine.txt"}, {"content", "v1"}})["success"], true);
  std::filesystem::create_hard_link(ws / "mine.txt", ws / "mine-copy.txt");
  EXPECT_EQ(call("write_file", {{"path", "mine.txt"}, {"content", "v2"}})["success"], true);
  // The copy shows the new text because the write goes into the existing file. Replacing the file
  // by renaming a new one over it would break the link and leave "v1" here.
  EXPECT_EQ(slurp(ws / "mine-copy.txt"), "v2");
  // The next turn did not create it.
  next_turn();
  EXPECT_TRUE(call("write_file", {{"path", "mine.txt"}, {"content", "v3"}}).contains("error"));
}

TEST_F(WriteFileTest, SensitiveSystemPathsAfterResolution) {
  // Even a workspace at the file-system root may not write system folders. The
  // context asks permission of nobody, so a fault here could still not write.
  context.workspace.path = "/";
  context.workspace.execution_auth_mode = "passive";
  for (const char* target : {"/etc/hosts", "/private/etc/hosts", "/etc/../etc/hosts"}) {
    // The error names the resolved path, while the path field repeats what the caller sent. On
    // macOS /etc is a link to /private/etc, so all three spellings resolve to the same file there.
    std::string resolved = std::filesystem::weakly_canonical(target).string();
    Json r = call("write_file", {{"path", target}, {"content", "x"}});
    EXPECT_EQ(r["error"], "Refusing to write to sensitive system path: " + resolved) << target;
    EXPECT_EQ(r["path"], target);
  }
}

TEST_F(WriteFileTest, StaleGuardWithinATurn) {
  write(ws / "s.txt", "1\n2\n3\n");
  // Only part of the file was read.
  call("read_file", {{"path", "s.txt"}, {"limit", 1}});
  Json r = call("write_file", {{"path", "s.txt"}, {"content", "new"}});
  EXPECT_EQ(r["error"], (ws / "s.txt").string() +
                            " was last read with offset/limit pagination. Read the complete relevant region before "
                            "overwriting it.");
  EXPECT_EQ(r["hint"], STALE_HINT);
  EXPECT_EQ(slurp(ws / "s.txt"), "1\n2\n3\n");

  // A full read replaces the partial mark, after which the same write is accepted.
  call("read_file", {{"path", "s.txt"}});
  EXPECT_EQ(call("write_file", {{"path", "s.txt"}, {"content", "new"}})["success"], true);

  // A search match is a partial read too.
  next_turn();
  call("search_files", {{"pattern", "new"}});
  EXPECT_EQ(call("write_file", {{"path", "s.txt"}, {"content", "newer"}})["error"],
            (ws / "s.txt").string() +
                " was last read with offset/limit pagination. Read the complete relevant region before overwriting it.");
}

TEST_F(WriteFileTest, StaleGuardAcrossTurnsUsesTheAccessLog) {
  write(ws / "x.txt", "v1\n");
  call("read_file", {{"path", "x.txt"}});
  // The new turn id and read state drop what the first turn knew in memory, which leaves the read
  // recorded in the store for the session. That is why the error speaks of the last recorded read
  // in this session and not of this worker's.
  next_turn();
  write(ws / "x.txt", "changed elsewhere\n");
  bump_mtime(ws / "x.txt");
  Json r = call("write_file", {{"path", "x.txt"}, {"content", "mine"}});
  EXPECT_EQ(r["error"], (ws / "x.txt").string() +
                            " changed on disk since the last recorded read in this session. Re-read before writing.");
  EXPECT_EQ(slurp(ws / "x.txt"), "changed elsewhere\n");
  // Reading the changed text makes it the new reference, so the same write then succeeds.
  call("read_file", {{"path", "x.txt"}});
  EXPECT_EQ(call("write_file", {{"path", "x.txt"}, {"content", "mine"}})["success"], true);
}

TEST_F(WriteFileTest, AnotherWorkersWriteIsNotOverwritten) {
  write(ws / "w.txt", "base\n");
  ToolContext other = context;
  // A copied context still shares its turn and read state with the original. Both must be replaced
  // before it counts as another worker, while the session stays the same.
  other.address.turn_id = ids::hex32();
  other.read_state = std::make_shared<RunReadState>();
  call("read_file", {{"path", "w.txt"}});
  call_as(other, "read_file", {{"path", "w.txt"}});
  EXPECT_EQ(call_as(other, "write_file", {{"path", "w.txt"}, {"content", "other\n"}})["success"], true);
  // This worker's read came before the other one's write, so its text is out of date even though
  // the file changed through the tools and not from outside.
  Json r = call("write_file", {{"path", "w.txt"}, {"content", "mine\n"}});
  EXPECT_EQ(r["error"], (ws / "w.txt").string() +
                            " was modified by another Tolva worker after this worker last read it. Re-read the file "
                            "before writing.");
  EXPECT_EQ(slurp(ws / "w.txt"), "other\n");
}

TEST_F(WriteFileTest, PermissionPromptAndDenial) {
  write(ws / "p.txt", "old");
  // The file is read in full first, so that the stale guard has no objection and the denial is
  // what stops the write.
  call("read_file", {{"path", "p.txt"}});
  // The fixture's autonomous mode would write without asking.
  context.workspace.execution_auth_mode = "passive";
  Json asked;
  context.services.permission_requester = [&asked](const Json& payload) {
    asked = payload;
    return Json{{"approved", false}};
  };
  EXPECT_EQ(call("write_file", {{"path", "p.txt"}, {"content", "h\xc3\xa9llo"}})["error"],
            "Permission denied for write_file");
  EXPECT_EQ(asked["toolName"], "write_file");
  EXPECT_EQ(asked["summary"], "Write p.txt");
  // The text for the user counts characters and the arguments count bytes, so the same content
  // appears as 5 here and as 6 below. The arguments carry that size in place of the content.
  EXPECT_EQ(asked["detail"], "Replace file contents with 5 characters.");
  EXPECT_EQ(asked["arguments"], (Json{{"path", "p.txt"}, {"bytes", 6}}));
  EXPECT_EQ(slurp(ws / "p.txt"), "old");
}

TEST_F(WriteFileTest, ChangeDuringThePromptIsCaughtUnderTheLock) {
  write(ws / "q.txt", "planned from this\n");
  call("read_file", {{"path", "q.txt"}});
  context.workspace.execution_auth_mode = "passive";
  std::filesystem::path target = ws / "q.txt";
  // The callback runs after the write was planned and before it happens. The file still matches
  // its last read when the call begins, so only a second check after the approval can notice the
  // edit.
  context.services.permission_requester = [target](const Json&) {
    // The user edits the file while the prompt is open.
    write(target, "edited by the user\n");
    bump_mtime(target);
    return Json{{"approved", true}};
  };
  Json r = call("write_file", {{"path", "q.txt"}, {"content", "overwrite"}});
  EXPECT_EQ(r["error"], target.string() + " changed on disk since this worker last read it. Re-read the file before "
                                          "writing.");
  EXPECT_EQ(r["hint"], STALE_HINT);
  EXPECT_EQ(slurp(target), "edited by the user\n");
  // A refused write must leave no entry, or the turn would be credited with the user's own edit.
  EXPECT_EQ(store->turn_written_paths("session-1", context.address.turn_id).size(), 0u);
}

TEST_F(WriteFileTest, BaselineKeepsTheTextBeforeTheFirstEdit) {
  write(ws / "b.txt", "before\n");
  call("read_file", {{"path", "b.txt"}});
  call("write_file", {{"path", "b.txt"}, {"content", "after\n"}});
  // The baseline is looked up by session, turn and absolute path. It has to be taken before the
  // new content goes in, since the old text can no longer be read from disk afterwards.
  auto baseline = store->get_file_baseline("session-1", context.address.turn_id, (ws / "b.txt").string());
  ASSERT_TRUE(baseline.has_value());
  EXPECT_EQ(baseline->content, "before\n");
  EXPECT_TRUE(baseline->existed);

  // Not UTF-8: no baseline, the write still happens.
  write(ws / "bin.txt", "\xff\xfe");
  call("read_file", {{"path", "bin.txt"}});
  EXPECT_EQ(call("write_file", {{"path", "bin.txt"}, {"content", "text"}})["success"], true);
  EXPECT_FALSE(store->get_file_baseline("session-1", context.address.turn_id, (ws / "bin.txt").string()).has_value());
}

TEST_F(WriteFileTest, ScopeAndAgoraRulesOfTheContext) {
  // Without a member path this scope gives no Agora decision, so only its refusal of blocked.md is
  // at work.
  context.services.scope = std::make_shared<RecordingScope>();
  EXPECT_EQ(call("write_file", {{"path", "blocked.md"}, {"content", "x"}})["error"],
            "Out of scope for this task: blocked.md");
  EXPECT_FALSE(std::filesystem::exists(ws / "blocked.md"));

  std::string member_path = (ws / "Fable_plan.md").string();
  // The test keeps its own pointer to the scope so that it can read the recorded creations after
  // the calls.
  auto agora = std::make_shared<RecordingScope>(member_path);
  context.services.scope = agora;
  Json refused = call("write_file", {{"path", "notes.txt"}, {"content", "x"}});
  EXPECT_EQ(refused["error"], "Agora runs can only create Markdown (.md) files");
  EXPECT_EQ(refused["path"], "notes.txt");
  Json r = call("write_file", {{"path", "plan.md"}, {"content", "# plan"}});
  // The result names the file that was really written, not plan.md as requested, so that later
  // calls of the model use the right path.
  EXPECT_EQ(r["path"], "Fable_plan.md");
  EXPECT_EQ(r["note"], "Agora run: saved as Fable_plan.md (the Fable_ prefix is required).");
  EXPECT_EQ(slurp(ws / "Fable_plan.md"), "# plan");
  EXPECT_FALSE(std::filesystem::exists(ws / "plan.md"));
  // One entry is expected: the refused notes.txt must not be recorded, and the created file is
  // recorded under its final absolute path.
  EXPECT_EQ(agora->created, std::vector<std::string>{member_path});

  // The scope belongs to one context: a context without one writes freely.
  ToolContext plain = context;
  plain.services.scope = nullptr;
  EXPECT_EQ(call_as(plain, "write_file", {{"path", "blocked.md"}, {"content", "x"}})["success"], true);
}

using DeliverFileTest = FsToolTest;

TEST_F(DeliverFileTest, DeclaresEachFinishedFileOnce) {
  // The display ids are given the session and turn under which the declarations are read back
  // below.
  context.address.display_session_id = "session-1";
  context.address.display_turn_id = context.address.turn_id;
  write(ws / "report.md", "r");
  write(ws / "run.log", "l");
  write(ws / "node_modules" / "p.js", "j");
  write(ws / "chart.png", "p");
  // Seven paths give one declaration and five rejections. The second path normalizes to report.md
  // and is dropped as a repeat, without a rejection, even though no folder named sub exists. The
  // log, the script and the image are on disk, so they are turned down for their kind and not for
  // being absent.
  Json r = call("deliver_file", {{"paths",
                                  {"report.md", "./sub/../report.md", "missing.md", "run.log", "node_modules/p.js",
                                   "chart.png", "../elsewhere.md"}}});
  EXPECT_EQ(r["declared"], Json::array({"report.md"}));
  // A bad path costs only its own entry and the call still declares the rest. The reason for the
  // outside path therefore lacks the "ValueError: " prefix that a failed call has.
  EXPECT_EQ(r["rejected"],
            (Json::array({
                {{"path", "missing.md"}, {"reason", "File does not exist in the workspace"}},
                {{"path", "run.log"}, {"reason", "Scratch/junk file \xe2\x80\x94 not a deliverable"}},
                {{"path", "node_modules/p.js"}, {"reason", "Scratch/junk file \xe2\x80\x94 not a deliverable"}},
                {{"path", "chart.png"},
                 {"reason", "Media file \xe2\x80\x94 media is surfaced automatically; do not declare it"}},
                {{"path", "../elsewhere.md"}, {"reason", "Path is outside the selected workspace: ../elsewhere.md"}},
            })));
  Json declared = store->turn_declared_paths("session-1", context.address.turn_id);
  ASSERT_EQ(declared.size(), 1u);
  // The store holds the absolute path, while the answer to the model lists the relative one.
  EXPECT_EQ(declared[0]["path"], (ws / "report.md").string());
  // The count stays at 1 because the repeated path was removed before anything was recorded.
  EXPECT_EQ(declared[0]["declareCount"], 1);

  // When every path is accepted the key is absent, not an empty array.
  EXPECT_EQ(call("deliver_file", {{"paths", {"report.md"}}}).contains("rejected"), false);
  // The shape of the list is judged as a whole: one blank or non-string item fails the call even
  // beside a valid path, and a bare string is not taken as a list of one.
  for (const Json& bad : {Json::object(), Json{{"paths", Json::array()}}, Json{{"paths", "report.md"}},
                          Json{{"paths", {"report.md", " "}}}, Json{{"paths", {1}}}}) {
    EXPECT_EQ(call("deliver_file", bad)["error"], "paths must be a non-empty array of path strings") << bad.dump();
  }
}

}  // namespace
}  // namespace tolva::tools
