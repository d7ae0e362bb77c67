// read_file and list_files through dispatch: line windows, the character cap, dedupe,
// the eval thrash guard, refusals and the listing order.
#include "fs_tool_fixture.h"

namespace tolva::tools {
namespace {

// The ellipsis is three bytes in UTF-8 but one code point, so it uses one character of the cap in
// the tests below.
const std::string ELLIPSIS = "\xe2\x80\xa6";

using ReadFileTest = FsToolTest;

TEST_F(ReadFileTest, WindowsOverEveryLineBoundary) {
  // CR LF, form feed, U+2028, an invalid byte, CR, file separator, NEL, VT.
  write(ws / "mixed.txt", "one\r\ntwo\x0cthree\xe2\x80\xa8" "four\xff" "bad\rfive\x1csix\xc2\x85seven\x0b" "eight\n\nlast");
  Json r = call("read_file", {{"path", "mixed.txt"}, {"offset", 2}, {"limit", 4}});
  EXPECT_EQ(r["content"], "2|two\n3|three\n4|four\xef\xbf\xbd" "bad\n5|five");
  EXPECT_EQ(r["totalLines"], 10);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["truncatedByCharCap"], false);
  EXPECT_EQ(r["path"], "mixed.txt");
  EXPECT_EQ(r["absolutePath"], (ws / "mixed.txt").string());
  EXPECT_EQ(r["offset"], 2);
  EXPECT_EQ(r["limit"], 4);
  EXPECT_EQ(r["success"], true);

  Json whole = call("read_file", {{"path", "mixed.txt"}});
  EXPECT_EQ(whole["truncated"], false);
  EXPECT_EQ(whole["limit"], 500);

  Json past = call("read_file", {{"path", "mixed.txt"}, {"offset", 50}});
  EXPECT_EQ(past["content"], "");
  EXPECT_EQ(past["totalLines"], 10);
  // The flag is set although no line follows the window: it also covers lines left out before the
  // window, here all ten.
  EXPECT_EQ(past["truncated"], true);

  // Values out of range are moved to the nearest bound instead of refused: -3 becomes 1, and the
  // limit, accepted even as a string, drops from 99999 to 2000.
  Json clamped = call("read_file", {{"path", "mixed.txt"}, {"offset", -3}, {"limit", "99999"}});
  EXPECT_EQ(clamped["offset"], 1);
  EXPECT_EQ(clamped["limit"], 2000);
}

// A file over the threshold must give the same numbering, line count and flags as a small one, so
// a change to one way of reading has to be matched in the other.
TEST_F(ReadFileTest, LargeFilesAreStreamedWithTheSameWindow) {
  std::string body;
  int lines = 0;
  const char* ends[] = {"\n", "\r\n", "\r"};
  // The loop ends only once the body is strictly larger than the threshold, and the tail added
  // afterwards keeps it there.
  while (body.size() <= static_cast<size_t>(READ_STREAM_THRESHOLD_BYTES)) {
    ++lines;
    body += "line " + std::to_string(lines) + " " + std::string(200, 'x') + ends[lines % 3];
  }
  // Text after the last line break is a line of its own, so the expected count goes up once more.
  body += "tail without end";
  ++lines;
  write(ws / "big.log", body);
  Json r = call("read_file", {{"path", "big.log"}, {"offset", 3}, {"limit", 2}});
  std::string pad(200, 'x');
  EXPECT_EQ(r["content"], "3|line 3 " + pad + "\n4|line 4 " + pad);
  EXPECT_EQ(r["totalLines"], lines);
  Json last = call("read_file", {{"path", "big.log"}, {"offset", lines}, {"limit", 5}});
  EXPECT_EQ(last["content"], std::to_string(lines) + "|tail without end");
  // The window reaches the end of the file, yet the flag is true because the lines before it are
  // missing.
  EXPECT_EQ(last["truncated"], true);
  Json past = call("read_file", {{"path", "big.log"}, {"offset", lines + 10}});
  EXPECT_EQ(past["content"], "");
  EXPECT_EQ(past["totalLines"], lines);
}

TEST_F(ReadFileTest, CharacterCapCutsOnCodePoints) {
  // One line longer than the cap: its numbered form is cut to 99,999 characters.
  write(ws / "long.txt", std::string(150000, 'a'));
  Json one = call("read_file", {{"path", "long.txt"}});
  // The cap covers the number prefix and the ellipsis too: 2 + 99,997 + 1 = 100,000 characters.
  EXPECT_EQ(one["content"], "1|" + std::string(99997, 'a') + ELLIPSIS);
  EXPECT_EQ(one["truncatedByCharCap"], true);
  EXPECT_EQ(one["truncated"], true);

  // The second line gets what room is left, minus one for the ellipsis; multi-byte
  // characters count once.
  write(ws / "two.txt", std::string(99990, 'a') + "\n" + std::string(40, 'b') + "\n" + "third");
  Json two = call("read_file", {{"path", "two.txt"}});
  std::string second = "2|" + std::string(40, 'b');
  EXPECT_EQ(two["content"], "1|" + std::string(99990, 'a') + "\n" + second.substr(0, 100000 - 99992 - 1 - 1) + ELLIPSIS);

  // This makes one line of 120,000 characters in 240,000 bytes. A cap counted in bytes would cut
  // far earlier, and could split a character in two.
  std::string accents;
  for (int i = 0; i < 60000; ++i) accents += "\xc3\xa9";  // é
  write(ws / "accents.txt", accents + accents);
  Json wide = call("read_file", {{"path", "accents.txt"}});
  std::string expected = "1|";
  for (int i = 0; i < 99997; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(wide["content"], expected + ELLIPSIS);

  // One character of room left: the line is dropped rather than shown as a bare "…".
  write(ws / "tight.txt", std::string(99996, 'a') + "\nbbb");
  Json tight = call("read_file", {{"path", "tight.txt"}});
  // The first line and a line break would use 2 + 99,996 + 1 = 99,999 characters, leaving room for
  // the ellipsis alone. The content also ends without that line break, so the cap flag is what
  // tells the caller that something was dropped.
  EXPECT_EQ(tight["content"], "1|" + std::string(99996, 'a'));
  EXPECT_EQ(tight["truncatedByCharCap"], true);
}

TEST_F(ReadFileTest, UnchangedRangeIsDeduplicatedWithinARun) {
  write(ws / "d.txt", "alpha\nbeta\n");
  // The copies made here and below share the read state of the fixture's context, so the second
  // call can find the first one although their call ids differ.
  ToolContext first = context;
  first.call.id = "call_1";
  Json r1 = call_as(first, "read_file", {{"path", "d.txt"}});
  EXPECT_EQ(r1["content"], "1|alpha\n2|beta");

  ToolContext again = context;
  again.call.id = "call_2";
  Json r2 = call_as(again, "read_file", {{"path", "d.txt"}});
  // Comparing the whole object also proves that no content is sent again. The duration varies from
  // run to run, so it is taken from the result itself.
  EXPECT_EQ(r2, (Json{{"path", "d.txt"},
                      {"absolutePath", (ws / "d.txt").string()},
                      {"offset", 1},
                      {"limit", 500},
                      {"deduplicated", true},
                      {"message", "This unchanged file range was already read earlier in this run."},
                      {"originalToolCallId", "call_1"},
                      {"hint", "Use the earlier read_file result from call call_1."},
                      {"durationMs", r2["durationMs"]},
                      {"success", true}}));

  again.workspace.workboard_rel_path = ".tolva/workboard.md";
  // The hint still names call_1: the deduplicated answer to call_2 did not take its place as the
  // original, since it carried no content to refer back to.
  EXPECT_EQ(call_as(again, "read_file", {{"path", "d.txt"}})["hint"],
            "Use the earlier read_file result from call call_1. Update Known map on .tolva/workboard.md instead of "
            "re-reading unchanged ranges.");

  // Another window is a different key; a change to the file ends the dedupe.
  EXPECT_FALSE(call_as(again, "read_file", {{"path", "d.txt"}, {"limit", 1}}).contains("deduplicated"));
  write(ws / "d.txt", "alpha\nbeta\ngamma\n");
  // The time is moved by seven seconds so that the change shows even if both writes fall within
  // one tick of the file system's clock.
  bump_mtime(ws / "d.txt");
  EXPECT_EQ(call_as(again, "read_file", {{"path", "d.txt"}})["content"], "1|alpha\n2|beta\n3|gamma");

  // A new run starts without dedupe; a capped read is never deduplicated.
  next_turn();
  EXPECT_FALSE(call("read_file", {{"path", "d.txt"}}).contains("deduplicated"));
  // At 100,001 characters before the prefix the line is over the cap, so the first read did not
  // deliver all of it and cannot stand in for a later one.
  write(ws / "long.txt", std::string(100001, 'z'));
  call("read_file", {{"path", "long.txt"}});
  EXPECT_FALSE(call("read_file", {{"path", "long.txt"}}).contains("deduplicated"));
}

TEST_F(ReadFileTest, EvalModeStopsTheFourthIdenticalRead) {
  write(ws / "e.txt", "x\n");
  context.modes.eval = true;
  context.modes.eval_identical_read_limit = 3;
  // Only the absence of an error is checked here, so a short deduplicated answer would pass as
  // well as the full content.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(call("read_file", {{"path", "e.txt"}}).contains("error")) << i;
  Json r = call("read_file", {{"path", "e.txt"}});
  // The message names offset 1 and limit 500 although the call gave neither: identical reads are
  // judged after the defaults are filled in.
  EXPECT_EQ(r["error"],
            "Identical read thrash guard: e.txt offset=1 limit=500 already read 3 times in this eval leaf. Update the "
            "checklist and conclude; do not re-read the same window.");
  EXPECT_EQ(r["thrash"], true);
  EXPECT_EQ(r["success"], false);
  EXPECT_FALSE(call("read_file", {{"path", "e.txt"}, {"offset", 2}}).contains("error")) << "another window";
}

TEST_F(ReadFileTest, Refusals) {
  write(ws / "r.docx", "PK");
  write(ws / "p.PNG", "\x89PNG");
  std::filesystem::create_directories(ws / "folder");
  write(root / "outside" / "secret.txt", "s");
  // The link's own path lies inside the workspace and only its target is outside, so the refusal
  // below depends on resolving links before the containment check. The error quotes the path as
  // the caller wrote it.
  std::filesystem::create_directory_symlink(root / "outside", ws / "link");

  Json word = call("read_file", {{"path", "r.docx"}});
  EXPECT_EQ(word["error"], "Cannot read binary file: r.docx");
  EXPECT_EQ(word["hint"], "Extract its text with run_shell: textutil -convert txt -stdout <path> (built into macOS).");
  Json png = call("read_file", {{"path", "p.PNG"}});
  EXPECT_EQ(png["error"], "Cannot read binary file: p.PNG");
  EXPECT_FALSE(png.contains("hint"));
  EXPECT_EQ(call("read_file", {{"path", "folder"}})["error"], "Not a file: folder");
  EXPECT_EQ(call("read_file", {{"path", "link/secret.txt"}})["error"],
            "ValueError: Path is outside the selected workspace: link/secret.txt");
  EXPECT_EQ(call("read_file", Json::object())["error"], "ValueError: path is required");
}

TEST_F(ReadFileTest, ReadIsRecorded) {
  write(ws / "rec.txt", "1\n2\n3\n");
  ToolContext ctx = context;
  ctx.call.id = "c9";
  call_as(ctx, "read_file", {{"path", "rec.txt"}, {"limit", 1}});
  // The log is looked up by session and absolute path. The fixture makes its root canonical first,
  // so the path built here matches a resolved one even when the temporary folder is reached
  // through a link.
  auto latest = store->latest_file_read("session-1", (ws / "rec.txt").string());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ((*latest)["action"], "read");
  EXPECT_EQ((*latest)["toolName"], "read_file");
}

using ListFilesTest = FsToolTest;

TEST_F(ListFilesTest, FoldersFirstThenNamesIgnoringCase) {
  write(ws / "b.txt", "12345");
  write(ws / "A.txt", "1");
  write(ws / "c" / "x", "1");
  write(ws / "B_dir" / "x", "1");
  write(ws / ".tolva" / "w.md", "1");
  Json r = call("list_files", Json::object());
  EXPECT_EQ(r["path"], ".");
  EXPECT_EQ(r["absolutePath"], ws.string());
  std::vector<std::string> names, types;
  for (const auto& e : r["entries"]) {
    names.push_back(e["name"]);
    types.push_back(e["type"]);
  }
  // By name alone A.txt would come before B_dir; the folders come first because type is compared
  // before name. The .tolva folder is left out of the listing.
  EXPECT_EQ(names, (std::vector<std::string>{"B_dir", "c", "A.txt", "b.txt"}));
  EXPECT_EQ(types, (std::vector<std::string>{"directory", "directory", "file", "file"}));
  EXPECT_EQ(r["entries"][3]["size"], 5);
  EXPECT_EQ(r["entries"][3]["path"], "b.txt");
  EXPECT_TRUE(r["entries"][3]["modifiedAt"].is_number_float());
  EXPECT_EQ(r["truncated"], false);

  // The same four entries came back with a false flag under the default limit, so a true flag does
  // not prove that more entries exist.
  Json exact = call("list_files", {{"limit", 4}});
  EXPECT_EQ(exact["entries"].size(), 4u);
  EXPECT_EQ(exact["truncated"], true) << "reaching the limit counts as truncated";
  // Entry paths are relative to the workspace and not to the listed folder, so they can be passed
  // straight to another tool.
  EXPECT_EQ(call("list_files", {{"path", "c"}})["entries"][0]["path"], "c/x");
  EXPECT_EQ(call("list_files", {{"path", "b.txt"}})["error"], "Not a directory: b.txt");
}

using FileToolCatalogueTest = FsToolTest;

TEST_F(FileToolCatalogueTest, RegistersTheFileToolsAndRunShell) {
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"deliver_file", "list_files", "read_file", "run_shell",
                                                        "search_files", "write_file"}));
  Json statuses = registry.statuses();
  for (const auto& s : statuses) {
    // The two tools that change files or run commands are the ones that ask. Listing, reading,
    // searching and declaring a deliverable need no approval.
    bool asks = s["name"] == "write_file" || s["name"] == "run_shell";
    EXPECT_EQ(s["mutating"], asks) << s["name"];
    EXPECT_EQ(s["approval"], asks ? "ask" : "never") << s["name"];
    EXPECT_EQ(s["category"], s["name"] == "run_shell" ? "terminal" : "file") << s["name"];
  }
  // run_shell runs in the foreground through the terminal.
  Json r = call("run_shell", {{"command", "echo hi"}});
  // The tool's approval is "ask", but the fixture's autonomous mode lets it run with no permission
  // requester set.
  EXPECT_EQ(r["exitCode"], 0) << r.dump();
  EXPECT_EQ(r["stdout"], "hi\n");
}

}  // namespace
}  // namespace tolva::tools
