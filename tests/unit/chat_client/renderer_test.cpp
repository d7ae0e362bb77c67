/*
 * Checks how backend updates, fed in as JSON, become the text a user sees. A Renderer keeps state
 * from one update to the next: whether a line is open, what part of the reply has been written,
 * which actions and titles were shown. Tests therefore send updates in the order of a real turn,
 * starting with begin_turn where a turn's limits matter, and compare the whole output. The
 * formatting of single action and run-graph lines is also tested directly through action_line and
 * run_graph_line, which need no renderer.
 */
#include "renderer.h"

#include <gtest/gtest.h>

namespace tolva::chat {
namespace {

Json chunk(const std::string& d) { return {{"type", "agent_message_chunk"}, {"delta", d}}; }
Json reasoning(const std::string& d) {
  return {{"type", "reasoning_delta"}, {"turnId", "t"}, {"nodeId", "n"}, {"delta", d}};
}
Json actions(const Json& list) {
  return {{"type", "actions_updated"}, {"event", {{"sessionId", "s"}, {"turnId", "t"}, {"actions", list}}}};
}
// The tool's own row of a read_file call, as the backend records it.
Json read_action(const std::string& status, const std::string& preview) {
  // With a null category this row stands for the call itself and yields the "[tool]" line; the
  // duration is read out of the preview text.
  return {{"id", "a1"},           {"category", nullptr},         {"status", status},
          {"title", "Used read file"}, {"toolName", "read_file"}, {"subtitle", "notes.txt"},
          {"displayPath", nullptr}, {"resultPreview", preview},  {"errorPreview", nullptr}};
}
// The per-file row that follows it.
Json read_file_row() {
  // This row prints nothing of its own: the read is already told by the tool line before it.
  return {{"id", "a2"}, {"category", "read_file"}, {"status", "completed"}, {"title", "Read file"},
          {"toolName", "read_file"}, {"subtitle", "notes.txt"}, {"displayPath", "notes.txt"}};
}

// Collects what a renderer writes, reply and notes apart.
struct Capture {
  // With a shared stream the notes are appended to the reply string, so a test can check how the
  // two interleave. The callbacks hold a pointer to this object, which must stay in place for as
  // long as the renderer is used; the shared flag is copied because config ends with the call.
  std::string reply, notes;
  Renderer make(Renderer::Config config) {
    return Renderer(
        config, [this](std::string_view s) { reply += s; },
        [this, shared = config.shared_stream](std::string_view s) { (shared ? reply : notes) += s; });
  }
};

TEST(ChatRenderer, TerminalInterleavesReasoningReplyAndProgress) {
  Capture out;
  Renderer r = out.make({.color = false, .stream_reply = true, .shared_stream = true});
  r.begin_turn();
  r.update(reasoning("Looking"));
  r.update(reasoning(" at it"));
  r.update(chunk("Hel"));
  Json batch = Json::array(
      {read_action("completed", R"({"success": true, "content": "hi", "durationMs": 12})"), read_file_row()});
  // The reply stands in the middle of a line after "Hel", so the renderer ends that line before
  // the tool line, and "lo" then starts a new one.
  r.update(actions(batch));
  r.update(actions(batch));  // a repeated record is not shown again
  r.update(chunk("lo"));
  r.update({{"type", "session_title"}, {"title", "Greeting"}});
  // The streamed pieces "Hel" and "lo" add up to the final message, so neither this update nor
  // finish_reply writes it again.
  r.update({{"type", "final"}, {"message", "Hello"}, {"interrupted", false}, {"outputFailureKind", nullptr}});
  r.finish_reply("Hello");  // the turn's answer repeats the final text
  EXPECT_EQ(out.reply,
            "thinking: Looking at it\n"
            "Hel\n"
            "[tool] read_file notes.txt (completed, 12 ms)\n"
            "lo\n"
            "[title] Greeting\n");
  EXPECT_TRUE(r.reply_finished());

  // The next turn names the session again: nothing new to show.
  out.reply.clear();
  // A new turn resets the reply but not the known title, which is why the same title gives no
  // second line.
  r.begin_turn();
  r.update({{"type", "session_title"}, {"title", "Greeting"}});
  r.update(chunk("Again"));
  r.update({{"type", "final"}, {"message", "Again"}});
  EXPECT_EQ(out.reply, "Again\n");
}

TEST(ChatRenderer, ColourDimsReasoningAndEndsEverySequence) {
  Capture out;
  Renderer r = out.make({.color = true, .stream_reply = true, .shared_stream = true});
  r.update(reasoning("Plan"));
  r.update(chunk("Done."));
  r.update({{"type", "error"}, {"message", "boom"}, {"turnId", "t"}});
  // Each colour sequence is closed before the line feed, so no colour runs into the next line. The
  // error also ends the open reply line first.
  EXPECT_EQ(out.reply, "\x1b[2mPlan\x1b[0m\nDone.\n\x1b[31mError: boom\x1b[0m\n");
  EXPECT_EQ(r.turn_error(), "boom");
}

TEST(ChatRenderer, PipeGetsOnlyTheFinalReplyAndNotesGoApart) {
  Capture out;
  Renderer r = out.make({.color = false, .stream_reply = false, .shared_stream = false});
  r.update(reasoning("Thinking"));
  r.update(chunk("Partial"));
  // The reset discards "Partial". Without streaming, the reply is held back until the final
  // update, so nothing of the discarded text has reached the output.
  r.update({{"type", "agent_message_reset"}});
  r.update(chunk("Final answer"));
  r.update({{"type", "final"}, {"message", "Final answer"}, {"interrupted", false}});
  EXPECT_EQ(out.reply, "Final answer\n");
  EXPECT_EQ(out.notes, "thinking: Thinking\n");
}

TEST(ChatRenderer, FinalTextThatDidNotStreamIsWritten) {
  Capture out;
  Renderer r = out.make({.stream_reply = true, .shared_stream = true});
  // No chunk came before this, so the whole text has to be written here.
  r.finish_reply("Stopped by user before the turn completed.");
  EXPECT_EQ(out.reply, "Stopped by user before the turn completed.\n");

  Capture phased;
  Renderer p = phased.make({.stream_reply = true, .shared_stream = true});
  p.update(chunk("chapter one output"));
  // The final message differs from what was streamed, so it is written in full, set off by a blank
  // line.
  p.update({{"type", "final"}, {"message", "The written-up answer"}});
  EXPECT_EQ(phased.reply, "chapter one output\n\nThe written-up answer\n");
}

TEST(ChatRenderer, ActionLines) {
  // A duration counts only when the text shows where the number ends: "15" at the very end of a
  // cut preview could be the start of 1500, while "7," is complete. Texts of several lines are cut
  // to the first, marked with " ...". The shown path is displayPath, or path when that is absent.
  struct Case {
    Json action;
    std::string line;
  } cases[] = {
      {read_action("completed", R"({"success": true, "durationMs": 1500})"),
       "[tool] read_file notes.txt (completed, 1.5 s)"},
      // The preview was cut inside the number, or before it: no duration.
      {read_action("completed", R"({"success": true, "content": "abc", "durationMs": 15)"),
       "[tool] read_file notes.txt (completed)"},
      {read_action("completed", R"({"success": true, "content": "ab)"), "[tool] read_file notes.txt (completed)"},
      {read_action("completed", R"({"success": true, "content": "a", "durationMs": 7, "conte)"),
       "[tool] read_file notes.txt (completed, 7 ms)"},
      {{{"category", "shell"}, {"status", "failed"}, {"toolName", "terminal"}, {"subtitle", "make test\nmore"},
        {"errorPreview", "exit status 2\nlong log"}},
       "[tool] terminal make test ... (failed: exit status 2 ...)"},
      {{{"category", "create_file"}, {"status", "completed"}, {"toolName", "write_file"}, {"displayPath", "out/a.md"},
        {"path", "/ws/out/a.md"}},
       "[file] created out/a.md"},
      {{{"category", "delete_file"}, {"toolName", "patch"}, {"path", "/ws/b.txt"}}, "[file] deleted /ws/b.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(action_line(c.action), c.line) << c.action.dump();
}

// A model call's completed node listing its tool calls, as the run graph sends it.
Json model_node_with_calls(const Json& calls) {
  // The id m1 is what the action rows name as modelNodeId; together with toolCallIndex it leads
  // from a row to the arguments and result of its call.
  return {{"type", "run_graph"},
          {"event",
           {{"type", "node_completed"},
            {"node", {{"id", "m1"}, {"kind", "llm"}, {"title", "model"}, {"status", "completed"}, {"toolCalls", calls}}}}}};
}
Json call_row(const std::string& id, const std::string& category, const std::string& tool, int index,
              const Json& more = Json::object()) {
  Json row = {{"id", id}, {"category", category}, {"status", "completed"}, {"title", tool}, {"toolName", tool},
              {"subtitle", nullptr}, {"displayPath", nullptr}, {"modelNodeId", "m1"}, {"toolCallIndex", index},
              {"resultPreview", nullptr}, {"errorPreview", nullptr}};
  // Fields in more replace the defaults above, so a test states only what matters to its row.
  for (auto& [k, v] : more.items()) row[k] = v;
  return row;
}

TEST(ChatRenderer, ToolActivityShowsCommandOutputAndLineCounts) {
  std::string out_text;
  // Eight lines of stdout and one of stderr make nine; the short form keeps the last five, out 5
  // to out 8 and warn.
  for (int i = 1; i <= 8; ++i) out_text += "out " + std::to_string(i) + (i == 8 ? " is a rather long last line" : "") + "\n";
  // The result is later cut at 300 characters, inside the long stdout. The exit code stands before
  // that point, so it can still be read from the broken JSON.
  std::string long_result = json_text::text(Json{{"command", "make"}, {"exitCode", 2}, {"stdout", std::string(3000, 'x')}});
  Json calls = Json::array({
      {{"name", "terminal"}, {"arguments", R"({"command": "make"})"},
       {"result", json_text::text(Json{{"command", "make"}, {"exitCode", 2}, {"stdout", out_text}, {"stderr", "warn\n"},
                                       {"durationMs", 40}})}},
      {{"name", "write_file"}, {"arguments", R"({"path": "a.txt", "content": "1\n2\n3\n"})"}, {"result", "{}"}},
      {{"name", "patch"}, {"arguments", "{}"},
       {"result", json_text::text(Json{{"success", true},
                                       {"diff", "--- a/b.txt\n+++ b/b.txt\n@@ -1,2 +1,2 @@\n-old\n+new\n+more\n ctx\n"
                                                "--- a/c.txt\n+++ b/c.txt\n@@ -1 +1 @@\n-gone\n"}})}},
      // Cut by the backend: the exit code still reads, and the cut is said.
      {{"name", "run_shell"}, {"arguments", "{}"}, {"result", long_result.substr(0, 300) + "\n\u2026(+2750 more chars)"}},
      {{"name", "write_file"}, {"arguments", R"({"path": "d.txt", "content": "x\n"})"}, {"result", "{}"}},
  });
  // Rows with the same index belong to one call. The write_file and patch rows of category "tool"
  // give no line, as their per-file rows tell the same with line counts. One patch call yields two
  // file rows, and each takes its counts from its own part of the diff: two added and one removed
  // for b.txt, none and one for c.txt.
  Json rows = Json::array({
      call_row("t0", "shell", "terminal", 0, {{"subtitle", "make"}, {"resultPreview", R"({"durationMs": 40})"}}),
      call_row("w0", "tool", "write_file", 1),
      call_row("w1", "create_file", "write_file", 1, {{"displayPath", "a.txt"}, {"fileExistedBefore", false}}),
      call_row("p0", "tool", "patch", 2),
      call_row("p1", "write_file", "patch", 2, {{"displayPath", "b.txt"}, {"fileExistedBefore", true}}),
      call_row("p2", "write_file", "patch", 2, {{"displayPath", "c.txt"}, {"fileExistedBefore", true}}),
      call_row("r0", "shell", "run_shell", 3, {{"subtitle", "make all"}}),
      call_row("d1", "write_file", "write_file", 4, {{"displayPath", "d.txt"}, {"fileExistedBefore", true}}),
  });
  // Cut to the terminal's 24 columns: four of indent, twenty of text.
  Capture out_short;
  Renderer r_short = out_short.make({.color = false, .stream_reply = true, .shared_stream = true, .width = 24});
  r_short.begin_turn();
  // The node goes in before the rows, since the exit code, the output and the line counts come
  // from its calls and not from the rows.
  r_short.update(model_node_with_calls(calls));
  r_short.update(actions(rows));
  // The last line of stdout keeps 19 characters plus the ellipsis, which makes the 20 columns of
  // text. For d.txt the old content is not known, so only the added line is counted and the
  // rewrite is said in words.
  EXPECT_EQ(out_short.reply,
            "[tool] terminal make (exit 2, 40 ms)\n"
            "    out 5\n    out 6\n    out 7\n    out 8 is a rather l\u2026\n    warn\n"
            "[file] created a.txt (+3 -0)\n"
            "[file] modified b.txt (+2 -1)\n"
            "[file] modified c.txt (+0 -1)\n"
            "[tool] run_shell make all (exit 2)\n"
            "    " + std::string(19, 'x') + "\u2026\n"
            "    (the backend reported only the start of the output)\n"
            "[file] modified d.txt (+1, whole file rewritten)\n");

  // --verbose: every line, whole.
  Capture out;
  // The width is the same 24 as before, yet verbose output is neither cut to it nor limited to the
  // last lines.
  Renderer r = out.make({.color = false, .stream_reply = true, .shared_stream = true, .width = 24, .verbose = true});
  r.begin_turn();
  r.update(model_node_with_calls(calls));
  r.update(actions(Json::array({rows[0]})));
  EXPECT_EQ(out.reply, "[tool] terminal make (exit 2, 40 ms)\n    out 1\n    out 2\n    out 3\n    out 4\n    out 5\n"
                       "    out 6\n    out 7\n    out 8 is a rather long last line\n    warn\n");
}

TEST(ChatRenderer, RunGraphShowsStepsAndFailuresOnly) {
  auto node = [](const std::string& kind, const std::string& title, const std::string& status, Json extra = {}) {
    Json n = {{"id", kind + "-1"}, {"kind", kind}, {"title", title}, {"subtitle", nullptr}, {"status", status},
              {"durationMs", nullptr}};
    // The default for extra is a null value, over which this loop runs zero times.
    for (auto& [k, v] : extra.items()) n[k] = v;
    return n;
  };
  // An empty line means that the event shows nothing. Durations change unit with size: 3000 ms
  // reads 3.0 s, and 61000 ms reads 1 min 1 s.
  struct Case {
    std::string type;
    Json node;
    std::optional<std::string> line;
  } cases[] = {
      // Chapters and evaluations: one line each, when they end, with how they ended.
      {"node_started", node("chapter", "Write tests", "running"), std::nullopt},
      {"node_completed", node("chapter", "Write tests", "completed", {{"durationMs", 61000}}),
       "[chapter] Write tests: completed (1 min 1 s)"},
      {"node_completed", node("chapter", "Write tests", "stopped"), "[chapter] Write tests: stopped"},
      {"node_failed", node("eval", "Check the API", "failed", {{"detail", "2 of 5 checks failed"}, {"durationMs", 3000}}),
       "[eval] Check the API: failed: 2 of 5 checks failed (3.0 s)"},
      // Other steps: started and done.
      {"node_started", node("subagent", "Explore", "running"), "[step] Explore started"},
      {"node_completed", node("subagent", "Explore", "completed", {{"durationMs", 61000}}),
       "[step] Explore done (1 min 1 s)"},
      {"node_started", node("subagent", "Explore", "pending"), std::nullopt},
      // Model calls only when they fail, the title call never.
      {"node_failed", node("llm", "gpt-6-astra", "failed", {{"detail", "HTTP 500"}}), "[step] gpt-6-astra failed: HTTP 500"},
      {"node_completed", node("llm", "gpt-6-astra", "completed"), std::nullopt},
      {"node_failed", node("llm", "title", "failed", {{"id", "inline-title"}}), std::nullopt},
      {"run_started", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto line = run_graph_line({{"type", c.type}, {"node", c.node}});
    // Only the text of the result is compared; wrapping it in an optional lets one check cover
    // both a wrong line and a missing one.
    EXPECT_EQ(line ? std::optional<std::string>(line->first) : std::nullopt, c.line) << c.type << " " << c.node;
  }
}

}  // namespace
}  // namespace tolva::chat
