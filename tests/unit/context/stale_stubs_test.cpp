// Stale-result stubs at replay and within a run.
#include "context/stale_stubs.h"

#include <gtest/gtest.h>

#include "context_fixture.h"

namespace tolva::context::test {
namespace {

// A persisted assistant step with one call and its tool result.
void add_call(Json& messages, const std::string& turn, const std::string& id, const std::string& name,
              const Json& args, size_t chars) {
  // The arguments are stored as serialized text, not as a nested object, so the stub code has to
  // parse them to find the path or query.
  messages.push_back({{"role", "assistant"}, {"content", ""}, {"turnId", turn},
                      {"toolCalls", Json::array({call_item(id, name, json_text::wire(args))})}});
  // toolCallId repeats the id of the call above, which ties the pair together. The content is
  // exactly chars bytes long, so a stub for a 5000 byte result must report 5000 chars.
  messages.push_back({{"role", "tool"}, {"content", std::string(chars, 'r')}, {"turnId", turn},
                      {"toolCallId", id}, {"toolName", name}});
}

// Four turns, with t4 the latest. A result can be stubbed for its age or because a later call
// touched the same path, and the cases below separate the two reasons.
TEST(StaleStubs, ReplayStubsOlderTurnsAndSupersededReads) {
  Json messages = Json::array();
  add_call(messages, "t1", "old_read", "read_file", {{"path", "a.txt"}}, 5000);
  add_call(messages, "t1", "small_read", "read_file", {{"path", "s.txt"}}, 1000);
  add_call(messages, "t2", "twice", "read_file", {{"path", "b.txt"}}, 5000);
  add_call(messages, "t2", "written", "read_file", {{"path", "w.txt"}}, 5000);
  add_call(messages, "t2", "write", "write_file", {{"path", "w.txt"}, {"content", "x"}}, 10);
  add_call(messages, "t3", "prev_read", "read_file", {{"path", "c.txt"}}, 5000);
  add_call(messages, "t3", "prev_search", "search_files", {{"query", "needle"}}, 5000);
  add_call(messages, "t3", "again", "read_file", {{"path", "b.txt"}}, 5000);
  add_call(messages, "t4", "now_search", "search_files", {{"query", "hay"}}, 5000);
  agent::StaleStubs stubs = compute_stale_tool_stubs(messages);

  // The stub names the tool, target, original length and reason, and gives the call id needed to
  // fetch the full output again.
  EXPECT_EQ(stubs.at("old_read"),
            "[stale tool result elided: read_file of a.txt returned 5000 chars \u2014 from an older turn. Recover the "
            "full output with recall_tool_result(call_id=\"old_read\") or re-run read_file.]");
  // The file b.txt is read in t2 and again in t3, so the reason given is the later read.
  EXPECT_EQ(stubs.at("twice"),
            "[stale tool result elided: read_file of b.txt returned 5000 chars \u2014 superseded by a later "
            "read/write of this path. Recover the full output with recall_tool_result(call_id=\"twice\") or re-run "
            "read_file.]");
  EXPECT_TRUE(stubs.at("written").find("superseded") != std::string::npos);
  // The target of a search is its query. This search and prev_read are both from t3, yet the
  // search is stubbed for age while the read is kept.
  EXPECT_TRUE(stubs.at("prev_search").find("search_files of needle returned 5000 chars \u2014 from an older turn") !=
              std::string::npos);
  // small_read is from the oldest turn but has just 1000 chars, again is the last read of b.txt,
  // and now_search belongs to the latest turn.
  for (const char* kept : {"small_read", "prev_read", "again", "now_search", "write"}) {
    EXPECT_EQ(stubs.count(kept), 0u) << kept;
  }
}

// Calls and outputs alternate, so the output of the nth call sits at index 2n-1: r4 is the fourth
// call and its output is items[7].
TEST(StaleStubs, RunStubsSupersededReadsOnceAndOnlyThose) {
  const std::string big(2000, 'x');
  std::vector<Json> items{
      call_item("r1", "read_file", "{\"path\": \"a.txt\"}"),  output_item("r1", big),
      call_item("r2", "read_file", "{\"path\": \"small\"}"),  output_item("r2", std::string(1000, 's')),
      call_item("r3", "read_file", "{\"path\": \"small\"}"),  output_item("r3", "again"),
      call_item("r4", "read_file", "{\"path\": \"p.txt\"}"),  output_item("r4", big),
      call_item("p1", "patch", "{\"path\": \"p.txt\"}"),      output_item("p1", "patched"),
      call_item("r5", "read_file", "{\"path\": \"p.txt\"}"),  output_item("r5", big),
      call_item("r6", "read_file", "{\"path\": \"a.txt\"}"),  output_item("r6", big),
  };
  // The two are r1, read again by r6, and r4, patched by p1. r2 is also superseded, by r3, but its
  // 1000 chars stay as they are.
  EXPECT_EQ(stub_superseded_tool_outputs(items), 2);
  // The output is replaced in place. Unlike the replay stub, this text offers no recall by call
  // id, just a fresh read.
  EXPECT_EQ(items[1]["output"],
            "[stale tool result elided: read_file of a.txt returned 2000 chars \u2014 superseded by a later "
            "read/write of this path. Re-run read_file if the content is needed again.]");
  EXPECT_EQ(items[3]["output"], std::string(1000, 's'));
  EXPECT_TRUE(items[7]["output"].get<std::string>().starts_with(STALE_STUB_PREFIX));
  EXPECT_EQ(items[11]["output"], big);
  EXPECT_EQ(items[13]["output"], big);
  std::vector<Json> again = items;
  // A second pass must change nothing, or a stub would be rewritten to report its own length
  // instead of 2000.
  EXPECT_EQ(stub_superseded_tool_outputs(again), 0);
  EXPECT_EQ(again, items);
}

TEST(StaleStubs, TargetsComeFromPathQueryOrCallId) {
  // An empty path counts as absent, so the lookup moves on to the query.
  EXPECT_EQ(tool_call_target("{\"path\": \"\", \"query\": \"q\"}"), "q");
  EXPECT_EQ(tool_call_target("{\"call_id\": \"c\"}"), "c");
  // Valid JSON that is not an object, text that does not parse and an object without a usable key
  // all give no target.
  EXPECT_FALSE(tool_call_target("[1]"));
  EXPECT_FALSE(tool_call_target("not json"));
  EXPECT_FALSE(tool_call_target(Json::object()));
}

}  // namespace
}  // namespace tolva::context::test
