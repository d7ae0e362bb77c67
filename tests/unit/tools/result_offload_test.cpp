// Tool-result offload: per-result thresholds, the offload block and its file, the
// per-step budget, previews, and recall of stored results.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "tools/recall_tool.h"
#include "tools/result_offload.h"
#include "tools/tool_registry.h"

namespace tolva::tools {
namespace {

namespace stdfs = std::filesystem;

// Follows an oversized tool result from limit to replacement: threshold_for picks the limit,
// maybe_persist moves longer text into a file and leaves a JSON block with a preview, and
// enforce_turn_budget applies the same replacement across a list of records. The recall tests go
// another way and page results out of the message store, not out of those files. Both fixtures
// work below one temporary directory per test, so the files and the store share a data folder that
// no other test sees.
Json parsed(const std::string& text) {
  auto value = json_text::parse(text);
  EXPECT_TRUE(value) << text.substr(0, 200);
  // A failed parse is only recorded by the EXPECT above, so the test carries on with a null Json
  // instead of reading an empty result.
  return value.value_or(Json());
}

// The text is held twice, in message.content and in input_item["output"], and the id three times.
// Code that replaces a result has to change both copies of the text, which the budget test checks.
TurnResultRecord record(const std::string& tool, const std::string& id, const std::string& text) {
  TurnResultRecord r;
  r.tool_name = tool;
  r.ref_id = id;
  r.message.role = "tool";
  r.message.content = text;
  r.message.tool_call_id = id;
  r.input_item = {{"type", "function_call_output"}, {"call_id", id}, {"output", text}};
  return r;
}

class OffloadTest : public ::testing::Test {
 protected:
  std::string data_dir() const { return (tmp_.path() / "data").string(); }
  std::string results_dir(const std::string& session) const {
    // Resolved first because the tests compare paths as strings; a temporary directory reached
    // through a link would otherwise differ from the path the code reports.
    return *fs::resolve(data_dir()) + "/results/" + session;
  }
  // Lives in the base class so that it exists before RecallTest opens its store below it, and is
  // removed only after that store member is gone.
  testing::TempDir tmp_;
};

TEST(OffloadThresholds, PinnedToolsAreNeverOffloaded) {
  // A pinned tool ignores even an explicit limit: the 10 given here has no effect.
  EXPECT_EQ(threshold_for("read_file", 10), UNLIMITED_THRESHOLD);
  EXPECT_EQ(threshold_for("recall_tool_result", std::nullopt), UNLIMITED_THRESHOLD);
  EXPECT_EQ(threshold_for("web_extract", 5000), 5000u);
  // Zero counts as "not set" and gives the default, not a limit that would offload everything.
  EXPECT_EQ(threshold_for("web_extract", 0), DEFAULT_PER_RESULT_THRESHOLD);
  EXPECT_EQ(threshold_for("web_extract", std::nullopt), DEFAULT_PER_RESULT_THRESHOLD);
}

TEST(OffloadPreview, CutsAtALateLineFeedOnly) {
  struct Case {
    size_t line_feed_at;  // index of the only line feed; npos for none
    size_t preview_chars;
  };
  // The preview limit is 1500 characters, and a line feed is used as the cut only when it lies
  // past the middle: index 750 is ignored and the full 1500 are kept, while 751 cuts there. The
  // line feed itself is not part of the preview.
  const Case cases[] = {{1200, 1200}, {400, 1500}, {750, 1500}, {751, 751}, {std::string::npos, 1500}};
  for (const auto& c : cases) {
    std::string value;
    // A two-byte character, so a preview measured in bytes would come out at 750 characters and
    // fail.
    for (int i = 0; i < 3000; ++i) value += "ä";
    if (c.line_feed_at != std::string::npos) value = text::cp_slice(value, 0, c.line_feed_at) + "\n" + value;
    auto [preview, more] = generate_preview(value);
    EXPECT_EQ(text::cp_len(preview), c.preview_chars) << c.line_feed_at;
    EXPECT_TRUE(more);
  }
  EXPECT_EQ(generate_preview("short"), (std::pair<std::string, bool>{"short", false}));
}

TEST_F(OffloadTest, AResultOverItsThresholdIsWrittenAndReplacedByABlock) {
  std::string at_limit(100000, 'a');
  // Exactly at the limit is still allowed; only a longer text is moved.
  auto kept = maybe_persist(at_limit, "web_extract", "call_1", data_dir(), "s1", 100000);
  EXPECT_EQ(kept.text, at_limit);
  EXPECT_FALSE(kept.meta);

  // This is 100001 characters but 100002 bytes, so the originalChars check below fails if bytes
  // are counted.
  std::string over = std::string(100000, 'b') + "é";
  auto moved = maybe_persist(over, "web_extract", "call_1", data_dir(), "s1", 100000);
  ASSERT_TRUE(moved.meta);
  Json block = parsed(moved.text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : block.items()) keys.push_back(key);
  // Comparing vectors fixes the order of the block's fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "persisted", "tool", "resultId", "resultPath", "originalChars",
                                            "preview", "previewTruncated", "note"}));
  EXPECT_EQ(block["tool"], "web_extract");
  EXPECT_EQ(block["resultId"], "call_1");
  EXPECT_EQ(block["originalChars"], 100001);
  // With no line feed in the text, the preview runs to its full 1500 characters.
  EXPECT_EQ(block["preview"], std::string(1500, 'b'));
  EXPECT_EQ(block["previewTruncated"], true);
  EXPECT_EQ(block["note"],
            "Full output (100001 chars) saved to disk to protect the context window. Read more with read_file on "
            "resultPath using offset/limit.");
  std::string path = block["resultPath"];
  EXPECT_EQ(path, moved.meta->path);
  EXPECT_EQ(stdfs::path(path).parent_path().string(), results_dir("s1"));
  // The file holds the complete text, including the last character that the preview leaves out.
  EXPECT_EQ(fs::read_file(path), over);
  EXPECT_EQ(moved.meta->to_json(),
            (Json{{"path", path}, {"originalChars", 100001}, {"toolName", "web_extract"}, {"refId", "call_1"}}));
}

TEST_F(OffloadTest, ReusedCallIdsNeverOverwriteAnEarlierFile) {
  auto first = maybe_persist(std::string(20, '1'), "terminal", "call_0", data_dir(), "s1", 10);
  auto second = maybe_persist(std::string(20, '2'), "terminal", "call_0", data_dir(), "s1", 10);
  // Both must be present before the paths are read below, hence ASSERT and not EXPECT.
  ASSERT_TRUE(first.meta && second.meta);
  EXPECT_NE(first.meta->path, second.meta->path);
  EXPECT_EQ(fs::read_file(first.meta->path), std::string(20, '1'));
  EXPECT_EQ(fs::read_file(second.meta->path), std::string(20, '2'));
  // Only the file path is made unique; the block still carries the call id as it was given.
  EXPECT_EQ(parsed(second.text)["resultId"], "call_0");
}

TEST_F(OffloadTest, NamesAreSanitisedIntoTheSessionFolder) {
  // Both the call id and the session name try to climb out of the results folder. The session
  // "../../etc" becomes the plain folder "etc", and the id "../a/b:c" becomes the start of the
  // file name, "a_b_c-".
  auto moved = maybe_persist(std::string(20, 'x'), "terminal", "../a/b:c", data_dir(), "../../etc", 10);
  ASSERT_TRUE(moved.meta);
  stdfs::path path(moved.meta->path);
  EXPECT_EQ(path.parent_path().string(), results_dir("etc"));
  EXPECT_TRUE(text::starts_with(path.filename().string(), "a_b_c-")) << path;
  EXPECT_EQ(path.extension(), ".txt");

  // An id made only of separators is still stored, and an empty session name falls back to the
  // folder "session".
  auto fallback = maybe_persist(std::string(20, 'x'), "terminal", "///", data_dir(), "", 10);
  ASSERT_TRUE(fallback.meta);
  EXPECT_EQ(stdfs::path(fallback.meta->path).parent_path().string(), results_dir("session"));
}

TEST_F(OffloadTest, WithoutADataDirectoryTheResultIsTruncatedInline) {
  std::string value(30, 'z');
  auto out = maybe_persist(value, "terminal", "c", std::nullopt, "s1", 10);
  EXPECT_FALSE(out.meta);
  // Compared as raw text, so spacing and key order count too. The content is cut to the threshold,
  // 10 of the 30 characters, while originalChars keeps the full length.
  EXPECT_EQ(out.text,
            R"({"success": false, "error": "Tool result exceeded the size limit and could not be offloaded.", )"
            R"("truncated": true, "originalChars": 30, "content": "zzzzzzzzzz"})");
  // A data directory that cannot hold the folder behaves the same.
  ASSERT_TRUE(fs::write_file_nofollow((tmp_.path() / "file").string(), "x"));
  // A regular file stands where the data directory should be, so no folder can be created below
  // it.
  EXPECT_FALSE(maybe_persist(value, "terminal", "c", (tmp_.path() / "file").string(), "s1", 10).meta);
}

TEST_F(OffloadTest, TheTurnBudgetSpillsLongestFirstUntilItFits) {
  std::vector<TurnResultRecord> records = {
      record("web_extract", "a", std::string(90000, 'a')),
      record("web_extract", "b", std::string(90000, 'b')),
      record("web_extract", "c", std::string(90000, 'c')),
  };
  // The three results add up to 270000 characters. Replacing one leaves 180000 plus a short block,
  // which fits, so the loop must stop after one. All are equally long, and the tie goes to the
  // first record.
  EXPECT_EQ(enforce_turn_budget(records, data_dir(), "s1"), 1u);
  EXPECT_TRUE(records[0].persisted);
  EXPECT_FALSE(records[1].persisted);
  EXPECT_EQ(parsed(records[0].text())["resultId"], "a");
  // The copy sent as an input item must match the message, or the long text would still go out
  // through it.
  EXPECT_EQ(records[0].input_item["output"], records[0].text());
  size_t total = 0;
  for (const auto& r : records) total += text::cp_len(r.text());
  EXPECT_LT(total, DEFAULT_TURN_BUDGET);

  // Pinned tools, already persisted results, and a missing data directory are skipped.
  std::vector<TurnResultRecord> pinned = {
      record("read_file", "r", std::string(150000, 'r')),
      record("web_extract", "w", std::string(60000, 'w')),
  };
  // Set by hand while the text stays at 60000 characters, to show that the flag alone keeps a
  // record from being offloaded again.
  pinned[1].persisted = true;
  EXPECT_EQ(enforce_turn_budget(pinned, data_dir(), "s1"), 0u);
  EXPECT_EQ(pinned[0].text().size(), 150000u);
  std::vector<TurnResultRecord> nowhere = {record("web_extract", "x", std::string(250000, 'x'))};
  // Without a folder to write to, the budget pass leaves the text whole, unlike maybe_persist,
  // which truncates it inline.
  EXPECT_EQ(enforce_turn_budget(nowhere, std::nullopt, "s1"), 0u);
  EXPECT_EQ(nowhere[0].text().size(), 250000u);
  EXPECT_FALSE(nowhere[0].persisted);
}

class RecallTest : public OffloadTest {
 protected:
  // The session has to be created in the store before its id can go into the context, because
  // recall looks only at results of the context's session.
  RecallTest() : store_(std::make_shared<store::Store>(data_dir())) {
    register_recall_tool(registry_);
    session_ = store_->create_session(store::NewSession{}).id;
    context_.address.session_id = session_;
    context_.services.store = store_;
  }
  void store_result(const std::string& call_id, const std::string& content) {
    store::NewMessage m;
    m.role = "tool";
    m.content = content;
    m.tool_call_id = call_id;
    m.tool_name = "web_extract";
    store_->append_message(session_, m);
  }
  // Goes through the registry's dispatch, so argument parsing and the turning of errors into JSON
  // are tested along with the handler.
  Json recall(const std::string& arguments) { return parsed(registry_.dispatch("recall_tool_result", arguments, context_)); }

  std::shared_ptr<store::Store> store_;
  ToolRegistry registry_;
  ToolContext context_;
  std::string session_;
};

TEST_F(RecallTest, PagesTheNewestStoredResultOfTheSession) {
  store_result("call_7", "old");
  std::string long_output;
  // The repeating alphabet makes a shifted page visible: offset 20000 starts at 'g', not at 'a'.
  for (int i = 0; i < 45000; ++i) long_output += static_cast<char>('a' + i % 26);
  store_result("call_7", long_output);

  // No offset means the start. The page holds 20000 of the 45000 characters, and the older result
  // "old" with the same call id must not be picked.
  Json first = recall(R"({"call_id": "call_7"})");
  EXPECT_EQ(first["success"], true);
  EXPECT_EQ(first["toolName"], "web_extract");
  EXPECT_EQ(first["totalChars"], 45000);
  EXPECT_EQ(first["offset"], 0);
  EXPECT_EQ(first["hasMore"], true);
  EXPECT_EQ(first["content"], long_output.substr(0, 20000));
  EXPECT_EQ(first["note"], "Call recall_tool_result again with offset=20000 for the next chunk.");

  // Only 5000 characters remain from offset 40000, so this is the last page and the hint for a
  // next call is absent.
  Json third = recall(R"({"call_id": "call_7", "offset": 40000})");
  EXPECT_EQ(third["content"], long_output.substr(40000));
  EXPECT_EQ(third["hasMore"], false);
  EXPECT_FALSE(third.contains("note"));
  // A negative offset is raised to 0 rather than refused.
  EXPECT_EQ(recall(R"({"call_id": "call_7", "offset": -5})")["offset"], 0);
}

TEST_F(RecallTest, UnknownCallsAndOtherSessionsFindNothing) {
  store_result("call_1", "x");
  EXPECT_EQ(recall(R"({"call_id": "missing"})")["error"],
            "No stored tool result for call_id 'missing' in this session.");
  // The same store still holds call_1, so the miss below comes from the session alone.
  context_.address.session_id = "other";
  EXPECT_EQ(recall(R"({"call_id": "call_1"})")["error"], "No stored tool result for call_id 'call_1' in this session.");
  // A missing argument comes back as an error in the JSON; dispatch does not throw.
  EXPECT_EQ(recall("{}")["error"], "ValueError: call_id is required");
  EXPECT_FALSE(registry_.is_mutating("recall_tool_result"));
  EXPECT_EQ(registry_.entry("recall_tool_result")->category, "memory");
}

}  // namespace
}  // namespace tolva::tools
