// The run's context shaper as the loop sees it: its notes and annotations, the run
// region's start across whole-list folds, and the ledger hook's entropy force.
#include "context/context_hooks.h"

#include <gtest/gtest.h>

#include "agent/workboard.h"
#include "context/pressure.h"
#include "context_fixture.h"

namespace tolva::context::test {
namespace {

class ShaperTest : public ContextTest {
 protected:
  // Each call returns a separate shaper, which stands for a separate run with its own memory of
  // what was already noted. Without with_aux there is no client, so a fold has to be skipped.
  std::shared_ptr<agent::RunContextShaper> shaper(bool with_aux = true,
                                                  std::optional<std::string> board = std::nullopt) {
    agent::ContextShaperSetup setup;
    setup.session_id = session_id;
    setup.model = "test-model";
    setup.auxiliary = with_aux ? auxiliary() : nullptr;
    setup.workboard_rel_path = std::move(board);
    return make_context_shaper(store, setup);
  }
};

TEST_F(ShaperTest, RegionFoldNotesAndTheWorkboardNote) {
  // The region holds 6 * 3000 = 18000 characters, or 4500 tokens, well over this cap. With the
  // last two items protected, four of the six replies are folded.
  store->set_setting("context.run_threshold_tokens", 2000);
  store->set_setting("context.protect_last_n", 2);
  const std::string board = ".tolva/run/t1/workboard.md";
  std::vector<Json> items{user_item("replayed"), user_item("current")};
  for (int i = 0; i < 6; ++i) items.push_back(assistant_item(std::string(3000, 'a')));
  // The region begins after the two user items. Their 15 characters stay out of the 4500 in the
  // note; counting them would give 18015 / 4 = 4503.
  size_t start = 2;
  provider->then_text("run summary");
  auto notes = shaper(true, board)->before_model_call(items, start);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("compacted run context: 4500->")) << notes[0];
  EXPECT_TRUE(notes[0].ends_with(" tokens, folded 4 items"));
  // The summary takes the first slot of the region, so the start stays at 2 and the items before
  // it are untouched.
  EXPECT_EQ(start, 2u);
  EXPECT_EQ(items[0], user_item("replayed"));
  EXPECT_TRUE(json_text::get_string(items[2], "content").starts_with(agent::SUMMARY_PREAMBLE));
  // The workboard note goes in as a user item at the very end, behind the protected replies, so it
  // is the last thing the model reads.
  EXPECT_EQ(items.back(), user_item(agent::workboard_post_fold_note(board)));
}

TEST_F(ShaperTest, EachSkipKindIsNotedOncePerRun) {
  store->set_setting("context.run_threshold_tokens", 2000);
  // 9000 characters are 2250 tokens, just over the cap of 2000, so the shaper wants to fold and
  // has to say why it can't.
  std::vector<Json> items{user_item("current"), assistant_item(std::string(9000, 'a'))};
  size_t start = 1;
  auto run = shaper(false);
  auto first = run->before_model_call(items, start);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "compaction skipped: 2250 tokens over run cap 2000 \u2014 no auxiliary client wired into this "
                      "runner");
  // The region is still over the cap here. The same shaper remembers that it has reported this
  // kind of skip and stays silent.
  EXPECT_TRUE(run->before_model_call(items, start).empty());
  EXPECT_EQ(shaper(false)->before_model_call(items, start).size(), 1u);  // a new run notes it again
}

TEST_F(ShaperTest, EntropyNudgeOnceWithTheSupersededCount) {
  store->set_setting("context.entropy_stale_results", 2);
  const std::string big(2000, 'x');
  std::vector<Json> items{user_item("current")};
  // Three reads of the same path: the last one supersedes the two before it, which gives the count
  // of 2 and just reaches the limit set above.
  for (int i = 0; i < 3; ++i) {
    items.push_back(call_item("r" + std::to_string(i), "read_file", "{\"path\": \"a.txt\"}"));
    items.push_back(output_item("r" + std::to_string(i), big));
  }
  size_t start = 1;
  auto run = shaper();
  auto notes = run->before_model_call(items, start);
  EXPECT_EQ(notes, std::vector<std::string>{"entropy nudge injected (2 superseded reads)"});
  EXPECT_EQ(items.back(),
            user_item("[system note] You have re-read or re-written the same files 2 times this turn \u2014 you may be "
                      "going in circles. State in one line what you have learned and your current hypothesis, then "
                      "pick one concrete next action, or ask the user if you are stuck."));
  // The superseded reads are still in the list, yet the nudge isn't given again, because the run
  // object remembers it.
  EXPECT_TRUE(run->before_model_call(items, start).empty());
}

TEST_F(ShaperTest, PressureAnnotationsAndTheRegionStartAfterAWholeListFold) {
  store->set_setting("context.model_windows", Json{{"test-model", 8000}});
  store->set_setting("context.protect_last_n", 2);
  // The projection is 8000 + 7 characters for the user items plus four steps of 25 for the call
  // text and 5000 for the output: 28107 / 4 rounds down to 7026. That is above three quarters of
  // the window (6000) but below nine tenths (7200), so folding is due and truncation isn't.
  std::vector<Json> items{user_item(std::string(8000, 'h')), user_item("current")};
  for (int i = 0; i < 4; ++i) {
    std::string id = "c" + std::to_string(i);
    items.push_back(call_item(id, "read_file", "{\"path\": \"" + id + "\"}"));
    items.push_back(output_item(id, std::string(5000, 'o')));
  }
  size_t start = 2;
  provider->then_text("folded everything");
  auto run = shaper();
  auto lines = run->enforce_pressure(items, start, 0, 0, "test-model");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("context pressure: projected 7026 of 8000 window -> ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" (folded)"));
  // The fold reached past the region's start: the region now begins after the summary.
  EXPECT_EQ(start, 1u);
  // The list is now the summary followed by the two protected items, the last call and its output.
  // A start left at 2 would point at the output and put its call outside the region.
  EXPECT_EQ(agent::item_type(items[start]), "function_call");
}

TEST_F(ShaperTest, LocalRecoveryTruncatesToHalfOfWhatWasSent) {
  // The 9000 character output lies in the history before the current request, so it can be
  // stubbed. That alone brings the request below half of its former size, and nothing has to be
  // dropped.
  std::vector<Json> items{user_item("old"), call_item("c1"), output_item("c1", std::string(9000, 'o')),
                          user_item("current"), assistant_item("x")};
  size_t start = 4;
  // The instructions are passed along because they count towards the size of what was sent,
  // although they can't be shortened here.
  auto cut = shaper()->truncate_for_local(items, start, std::string(1000, 'i'));
  EXPECT_EQ(cut.stubbed, 1);
  EXPECT_EQ(cut.dropped, 0);
  // A stub replaces the output in place, so no index moves and the start stays valid.
  EXPECT_EQ(start, 4u);
  EXPECT_TRUE(shaper()->looks_like_context_overflow("maximum context length is 8192 tokens"));
}

TEST_F(ShaperTest, LedgerHookForcesTheFoldUnderEntropy) {
  agent::RunHooks hooks;
  install_context_hooks(hooks, store);
  store->set_setting("context.entropy_stale_results", 2);
  // Each turn runs the same search, so the third result supersedes the first two and the count
  // reaches the limit of 2. That sets the force, which the caller of the hook doesn't ask for.
  for (int t = 1; t <= 3; ++t) {
    std::string turn = "t" + std::to_string(t);
    add("user", "q" + turn, turn);
    add("assistant", "", turn, Json::array({call_item("s" + turn, "search_files", "{\"query\": \"q\"}")}));
    add("tool", std::string(3000, 's'), turn, nullptr, "s" + turn, std::string("search_files"));
    add("assistant", "a" + turn, turn);
  }
  provider->then_text("{\"task\": {\"goal\": \"g\"}}");
  auto outcome = hooks.update_ledger({session_id, auxiliary(), std::nullopt, {}});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->forced);
  // Of the three turns the newest two are kept by default, so only the first is folded.
  EXPECT_EQ(outcome->folded_turns, 1);
  EXPECT_EQ(hooks.estimate_tokens("abcdefgh"), 2);
}

}  // namespace
}  // namespace tolva::context::test
