// Session compaction, reasoning stubs, the safe cut, the run-surface fold and its
// refusals, and the context status.
#include "context/compaction.h"

#include <gtest/gtest.h>

#include "context/context_settings.h"
#include "agent/replay.h"
#include "context_fixture.h"
#include "platform/text.h"

namespace tolva::context::test {
namespace {

using testing::ScriptedProvider;

class SessionCompactionTest : public ContextTest {
 protected:
  // `count` messages alternating user/assistant, one turn per pair, each `chars` long.
  void add_conversation(int count, size_t chars) {
    for (int i = 0; i < count; ++i) {
      // The number in front makes each message recognisable in the text sent to the summarizer,
      // and i / 2 puts a user message and its answer into the same turn.
      add(i % 2 == 0 ? "user" : "assistant", std::to_string(i) + std::string(chars, 'm'), "t" + std::to_string(i / 2));
    }
  }
  // The text to summarize is the last item of the latest provider call. Without any call this
  // gives an empty string, so a test fails on its comparison and not on an access past the end.
  std::string last_user_text() {
    auto calls = provider->calls();
    if (calls.empty()) return "";
    return json_text::get_string(calls.back().items.back(), "content");
  }
};

TEST_F(SessionCompactionTest, FoldsAllButTheProtectedTailIntoTheSummary) {
  // At about four characters a token, 21 messages of 7000 characters come to some 36750 tokens,
  // over the threshold of 30000. The newest 12 are protected, which leaves 9 to fold, numbers 0 to
  // 8.
  add_conversation(21, 7000);
  provider->then_text("## Active Task\nkeep going");
  auto done = maybe_compact(*store, session_id, access());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->summarized_messages, 9);
  EXPECT_EQ(done->threshold_tokens, 30000);
  auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].instructions, std::string(SUMMARY_SYSTEM));
  std::string sent = last_user_text();
  EXPECT_TRUE(sent.starts_with("Summarize this conversation so far:\n\nuser: 0mmm")) << sent.substr(0, 80);
  EXPECT_NE(sent.find("\nassistant: 7m"), std::string::npos);
  EXPECT_NE(sent.find("\nuser: 8m"), std::string::npos);
  // Message 9 is the first protected one. The pattern would also match message 19, which must not
  // be sent either.
  EXPECT_EQ(sent.find("9mmm"), std::string::npos);

  auto messages = store->get_session(session_id).messages;
  auto stored = store->get_context_summary(session_id);
  EXPECT_EQ(stored.summary, "## Active Task\nkeep going");
  // The stored id is that of the last folded message, and the replay starts after it: 21 less 9
  // gives the 12 below.
  EXPECT_EQ(stored.compacted_through_id, messages[8].id);
  EXPECT_EQ(store->replay_messages(session_id).messages.size(), 12u);

  // The next fold updates the stored summary.
  add_conversation(10, 7000);
  // The 12 kept messages and 10 new ones are over the threshold again. This time the request
  // carries the stored summary along with the new messages, so older content survives without
  // being sent again in full.
  provider->then_text("second");
  ASSERT_TRUE(maybe_compact(*store, session_id, access()));
  EXPECT_TRUE(last_user_text().starts_with(
      "Update the existing summary by folding in the new messages below. Keep everything still relevant; drop nothing "
      "important.\n\n=== EXISTING SUMMARY ===\n## Active Task\nkeep going\n\n=== NEW MESSAGES TO FOLD IN ===\n"));
}

// The history has 21 messages, so protecting 12 would cut after the ninth, between the call at
// index 8 and its result at index 9. The cut moves back to 8, and the replay holds 13 messages
// beginning with the call. A result without its call would leave a broken pair in the replay.
TEST_F(SessionCompactionTest, ToolResultsAtTheCutStayWithTheirStep) {
  add_conversation(8, 7000);
  add("assistant", "", "t4", Json::array({call_item("c1")}));
  add("tool", std::string(7000, 'r'), "t4", nullptr, std::string("c1"), std::string("read_file"));
  add_conversation(11, 7000);
  provider->then_text("summary");
  auto done = maybe_compact(*store, session_id, access());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->summarized_messages, 8);
  auto replay = store->replay_messages(session_id).messages;
  ASSERT_EQ(replay.size(), 13u);
  EXPECT_EQ(replay[0].role, "assistant");
  EXPECT_EQ(replay[1].tool_call_id, "c1");
}

TEST_F(SessionCompactionTest, DoesNothingBelowItsGates) {
  struct Case {
    const char* name;
    int messages;
    size_t chars;
    bool with_ledger;
  };
  // Each case fails one condition only. Thirty messages of 3990 characters stay just under 30000
  // tokens; 13 messages of 20000 are far over it but too few; the last would be folded if the
  // session had no ledger.
  for (const Case& c : {Case{"under threshold", 30, 3990, false}, Case{"13 messages", 13, 20000, false},
                        Case{"ledger owns the summary", 30, 7000, true}}) {
    SCOPED_TRACE(c.name);
    // A new session for each case keeps the messages of the case before out of the count.
    session_id = store->create_session({}).id;
    add_conversation(c.messages, c.chars);
    if (c.with_ledger) store->set_context_ledger(session_id, "{}", "## Active Task", std::nullopt);
    EXPECT_FALSE(maybe_compact(*store, session_id, access()));
  }
  // The conditions are checked before the model is asked, so a refused compaction costs no call.
  EXPECT_EQ(provider->call_count(), 0u);
  EXPECT_FALSE(maybe_compact(*store, session_id, AuxAccess{}));
}

TEST_F(SessionCompactionTest, AFailedEmptyOrStoppedSummaryLeavesTheSessionAsItWas) {
  add_conversation(21, 7000);
  provider->then_text("earlier");
  ASSERT_TRUE(maybe_compact(*store, session_id, access()));
  // With the 12 messages kept by the first fold there are now 24, about 42000 tokens. The attempts
  // below thus get past the threshold and fail on the summary itself.
  add_conversation(12, 7000);
  const std::string before = session_state();
  const auto replay_before = agent::build_replay_input_items(store->replay_messages(session_id));

  // No scripted answer: every attempt fails.
  EXPECT_FALSE(maybe_compact(*store, session_id, access()));
  // A summary of blanks counts as empty; storing it would replace the earlier one with nothing.
  provider->then_text("   ");
  EXPECT_FALSE(maybe_compact(*store, session_id, access()));
  AuxAccess stopped = access();
  stopped.interrupt_check = [] { return true; };
  // An answer is ready, so a stop that was ignored would show up as a successful fold.
  provider->then_text("never used");
  EXPECT_FALSE(maybe_compact(*store, session_id, stopped));

  // Both the stored state and the replay built from it must be unchanged, with the earlier summary
  // still in force.
  EXPECT_EQ(session_state(), before);
  EXPECT_EQ(agent::build_replay_input_items(store->replay_messages(session_id)), replay_before);
}

TEST(ReasoningStubs, StaleReasoningBecomesStubsAndEarlierCallsLoseTheirIds) {
  auto reasoning = [](const std::string& summary) {
    Json parts = Json::array();
    if (!summary.empty()) parts.push_back({{"type", "summary_text"}, {"text", summary}});
    return Json{{"type", "reasoning"}, {"encrypted_content", "enc"}, {"summary", parts}};
  };
  std::vector<Json> five;
  for (int i = 0; i < 5; ++i) five.push_back(reasoning("r"));
  // Five reasoning items are within the limit of six, so there is nothing to do and the result is
  // empty.
  EXPECT_FALSE(stub_stale_reasoning(five, 6));

  std::vector<Json> items;
  Json call = call_item("c1");
  call["id"] = "fc_1";
  items.push_back(reasoning("first thoughts"));
  items.push_back(call);
  items.push_back(output_item("c1"));
  // Of eight reasoning items the newest six are kept. The oldest has a summary and becomes a stub
  // message; this one has no text to carry over, so it is dropped.
  items.push_back(reasoning(""));
  for (int i = 0; i < 6; ++i) items.push_back(reasoning("kept"));
  Json late = call_item("c2");
  late["id"] = "fc_2";
  items.push_back(late);
  // The caller's index has to follow its item: one dropped item before it moves the anchor from 4
  // to 3, while a stub replaces its item in place and moves nothing.
  size_t anchor = 4;  // the first kept reasoning item
  auto status = stub_stale_reasoning(items, 6, &anchor);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->stubbed, 1);
  EXPECT_EQ(status->dropped, 1);
  EXPECT_EQ(status->stripped_call_ids, 1);
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[0], assistant_item(std::string(REASONING_STUB_PREFIX) + "\nfirst thoughts"));
  // The call before the kept reasoning loses its id, while the later one keeps fc_2.
  EXPECT_FALSE(items[1].contains("id"));
  EXPECT_EQ(items[9]["id"], "fc_2");
  EXPECT_EQ(anchor, 3u);
  EXPECT_EQ(items[anchor]["summary"][0]["text"], "kept");
  // Idempotent once only the kept ones remain.
  EXPECT_FALSE(stub_stale_reasoning(items, 6));
}

TEST(SafeCut, MovesBeforeAnyStraddledPair) {
  std::vector<Json> items{user_item("u"), call_item("a"), call_item("b"), output_item("a"), output_item("b"),
                          assistant_item("x")};
  struct Case {
    size_t desired;
    size_t expected;
  };
  // A desired cut of 4 splits pair b, and moving before call b at index 2 would split pair a, so
  // the cut ends at 1. At 5 both pairs lie whole in front of it. A cut past the end, 9, is brought
  // down to the item count, 6.
  for (const Case& c : {Case{5, 5}, Case{4, 1}, Case{3, 1}, Case{2, 1}, Case{1, 1}, Case{0, 0}, Case{9, 6}}) {
    EXPECT_EQ(safe_fold_cut(items, c.desired), c.expected) << c.desired;
  }
  // The pair begins at the first item, so no cut inside it is possible, and 0 means that nothing
  // can be folded.
  std::vector<Json> led{call_item("a"), user_item("u"), output_item("a")};
  EXPECT_EQ(safe_fold_cut(led, 2), 0u);
}

class RunFoldTest : public ContextTest {
 protected:
  // With the default length each item comes to about 1000 tokens, so three of them exceed the
  // threshold of 2000 used by these tests.
  std::vector<Json> big_items(int count, size_t chars = 4000) {
    std::vector<Json> items;
    for (int i = 0; i < count; ++i) {
      items.push_back(i % 2 == 0 ? user_item(std::to_string(i) + std::string(chars, 'u'))
                                 : assistant_item(std::to_string(i) + std::string(chars, 'a')));
    }
    return items;
  }
  RunFoldOptions options(int64_t keep = 2) { return RunFoldOptions{2000, keep, std::nullopt}; }
};

TEST_F(RunFoldTest, FoldsThePrefixIntoOneSummaryItemAndUpdatesIt) {
  // Six items with two protected leave four to fold. One summary item takes their place, so three
  // remain.
  std::vector<Json> items = big_items(6);
  provider->then_text("first summary").then_text("second summary");
  RunFoldOptions board = options();
  board.workboard_rel_path = ".tolva/run/t1/workboard.md";
  auto fold = fold_input_items_if_needed(items, store.get(), access(), board);
  ASSERT_TRUE(fold && fold->folded);
  EXPECT_EQ(fold->summarized_items, 4);
  EXPECT_EQ(fold->replaced, 4u);
  ASSERT_EQ(items.size(), 3u);
  // The summary goes back into the list as a user message behind a fixed preamble. The next fold
  // finds it there and passes on its text without the preamble.
  EXPECT_EQ(items[0], user_item(std::string(agent::SUMMARY_PREAMBLE) + "\n\nfirst summary"));
  std::string sent = json_text::get_string(provider->calls()[0].items.back(), "content");
  EXPECT_TRUE(sent.starts_with("A working index (done work, known files, open next steps, failed approaches) is "
                               "maintained separately on disk at `.tolva/run/t1/workboard.md`."));
  EXPECT_NE(sent.find("\n\nSummarize this conversation so far:\n\nuser: 0uuu"), std::string::npos);

  for (auto& item : big_items(4)) items.push_back(item);
  fold = fold_input_items_if_needed(items, store.get(), access(), options());
  ASSERT_TRUE(fold && fold->folded);
  EXPECT_EQ(fold->replaced, 5u);  // the prior summary and four items
  sent = json_text::get_string(provider->calls()[1].items.back(), "content");
  EXPECT_NE(sent.find("=== EXISTING SUMMARY ===\nfirst summary\n\n"), std::string::npos);
}

TEST_F(RunFoldTest, BelowThresholdNothingHappens) {
  std::vector<Json> items = big_items(2, 10);
  // An empty result means that no fold was due. A fold that was due but refused returns a value
  // with folded false and a reason.
  EXPECT_FALSE(fold_input_items_if_needed(items, store.get(), access(), options()));
}

TEST_F(RunFoldTest, EveryRefusalLeavesTheItemsAndSaysWhy) {
  struct Case {
    const char* kind;
    std::vector<Json> items;
    bool aux;
    const char* reason_start;
  };
  const std::string big(9000, 'x');
  // Encrypted reasoning counts towards the size but yields no text for the summarizer, so a prefix
  // made only of it cannot be summarized.
  std::vector<Json> reasoning_only{Json{{"type", "reasoning"}, {"encrypted_content", big}},
                                   Json{{"type", "reasoning"}, {"encrypted_content", big}}, user_item("a"),
                                   user_item("b")};
  // Every case is over the threshold, so each gets as far as its own refusal. In the no-safe-cut
  // case the desired cut of 2 lies between call a and its output, and the only place before the
  // pair is 0.
  const Case cases[] = {
      {"no-auxiliary", big_items(6), false, "no auxiliary client wired into this runner"},
      {"nothing-to-fold", big_items(3), true,
       "nothing to fold: 3 foldable items <= protect_last_n(2)+1 yet 3000 tokens over threshold 2000 \u2014 tail "
       "items are individually huge"},
      {"no-safe-cut", {call_item("a", "read_file", big), user_item("x"), output_item("a", big), user_item("y")}, true,
       "no safe cut point: desired cut 2 of 4 items was pulled to 0 avoiding a function_call/function_call_output "
       "straddle"},
      {"empty-serialization", reasoning_only, true,
       "fold prefix (2 items, kinds=['reasoning']) serialized to empty text"},
      {"summarizer-empty", big_items(6), true, "summarizer returned empty text (model=test-model, "
                                               "resolved_api_key=no, explicit_key_arg=no, ambient_oauth=no)"},
      {"summarizer-error:RuntimeError", big_items(6), true,
       "summarizer call failed: RuntimeError: Scripted provider has no step left ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<Json> items = c.items;
    // The empty answer is used up by its own case. The error case after it finds no scripted step,
    // which makes the provider fail, so their order matters.
    if (std::string(c.kind) == "summarizer-empty") provider->then_text("");
    AuxAccess a = c.aux ? access() : AuxAccess{};
    auto fold = fold_input_items_if_needed(items, store.get(), a, options());
    ASSERT_TRUE(fold);
    EXPECT_FALSE(fold->folded);
    EXPECT_EQ(fold->skip_kind, c.kind);
    EXPECT_TRUE(fold->skip_reason.starts_with(c.reason_start)) << fold->skip_reason;
    // A refusal must leave the caller's list exactly as it was, because the run goes on with it.
    EXPECT_EQ(items, c.items);
  }
}

TEST_F(RunFoldTest, UnavailableAuxiliaryNamesTheCredentialsButNeverAKey) {
  providers::AuxiliaryOptions o;
  o.store = store;
  // The lookup finds no variable whatever the name, so credentials set on the machine running the
  // test cannot change the result.
  o.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto keyless = std::make_shared<providers::AuxiliaryClient>(o);
  std::vector<Json> items = big_items(6);
  auto fold = fold_input_items_if_needed(items, store.get(), AuxAccess{keyless, std::string(""), {}}, options());
  ASSERT_TRUE(fold);
  // Here a client exists but cannot be used, which is reported apart from having no client at all.
  EXPECT_EQ(fold->skip_kind, "aux-unavailable");
  EXPECT_TRUE(fold->skip_reason.starts_with("auxiliary unavailable: model=")) << fold->skip_reason;
  EXPECT_NE(fold->skip_reason.find(", resolved_api_key=no, explicit_key_arg=no, ambient_oauth=no"),
            std::string::npos);
}

TEST_F(ContextTest, StatusReportsTheReplayAgainstTheThreshold) {
  EXPECT_EQ(context_status(*store, session_id),
            (Json{{"replayTokens", 0}, {"thresholdTokens", 30000}, {"usagePercent", 0.0}, {"hasSummary", false},
                  {"compactedThroughId", nullptr}, {"replayMessageCount", 0}}));
  // The percentage stays a floating-point number on the wire even at zero, so a reader does not
  // see its type change.
  EXPECT_EQ(json_text::wire(context_status(*store, session_id)["usagePercent"]), "0.0");
  // A setting of 100 is raised to the minimum of 2000, as the status below shows.
  store->set_setting("context.threshold_tokens", 100);
  auto first = add("user", "abcdefghijklmnopqrst", "t1");
  // The summary text is empty, but its id still takes the first message out of the replay. Only
  // the 20 characters of the second count: 5 tokens, or 0.25 percent of 2000, reported as 0.2.
  store->set_context_summary(session_id, "", first.id);
  add("assistant", "12345678901234567890", "t1");
  Json status = context_status(*store, session_id);
  EXPECT_EQ(status["thresholdTokens"], 2000);
  EXPECT_EQ(status["replayTokens"], 5);
  EXPECT_EQ(status["usagePercent"], 0.2);
  EXPECT_EQ(status["compactedThroughId"], first.id);
  EXPECT_EQ(status["replayMessageCount"], 1);
  EXPECT_THROW(context_status(*store, "missing"), std::exception);
}

}  // namespace
}  // namespace tolva::context::test
