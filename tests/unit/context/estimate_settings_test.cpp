// Token estimates, the setting readers with their floors and the model-window table.
#include <gtest/gtest.h>

#include "context/context_settings.h"
#include "context/estimate.h"
#include "context_fixture.h"

namespace tolva::context::test {
namespace {

// A Hangul character weighs 2 and other characters 1, and four units make a token. Ten syllables
// weigh 20, which is 5 tokens, although they take 30 bytes in UTF-8.
TEST(Estimate, HangulCountsDoubleAndTokensRoundDown) {
  std::string hangul;
  for (int i = 0; i < 10; ++i) hangul += "\xea\xb0\x80";  // U+AC00
  EXPECT_EQ(weighted_char_len(hangul), 20);
  EXPECT_EQ(estimate_tokens(hangul), 5);
  // The literal is split before the "a" because a hex escape takes in every hex digit that
  // follows; joined up, the "a" would become part of the last escape. The weights are 2 + 2 + 1.
  EXPECT_EQ(weighted_char_len("\xe1\x84\x80\xe3\x84\xb1" "a"), 5);  // jamo, compatibility jamo, ASCII
  EXPECT_EQ(estimate_tokens("abcdefg"), 1);
  EXPECT_EQ(weighted_char_len("\xc3\xa9\xe2\x9c\x93"), 2);  // other scripts count once
}

// The lengths are added first and divided once: 72 / 4 = 18. Rounding each item by itself would
// give 12 + 3 + 1 + 1 = 17. The list also shows two fallbacks: a call without a name counts as
// "tool", and a content part without "text" uses its "output".
TEST(Estimate, InputItemsCountReasoningRawAndOthersByText) {
  Json reasoning = {{"type", "reasoning"},
                    {"encrypted_content", std::string(40, 'x')},
                    {"summary", Json::array({{{"type", "summary_text"}, {"text", std::string(8, 'y')}}})}};
  std::vector<Json> items{
      reasoning,                                          // 48 raw
      agent::function_call_item("c1", "", "{\"a\":1}"),  // "tool({"a":1})" = 13
      agent::function_call_output_item("c1", "12345"),    // 5
      agent::role_message("user", Json::array({{{"type", "input_text"}, {"text", "abc"}}, {{"output", "de"}}})),
  };  // "abc\nde" = 6
  EXPECT_EQ(estimate_input_items_tokens(items), (48 + 13 + 5 + 6) / 4);
}

TEST(Estimate, ErrorMarkersAreReadAtTheEndsOfLongTexts) {
  EXPECT_TRUE(looks_like_error("Permission DENIED"));
  EXPECT_FALSE(looks_like_error("all good"));
  // The marker starts at character 1600 of 3209, where neither the part read from the head nor the
  // part read from the tail covers it. The same amount of filler with the marker at the very end
  // is recognised.
  std::string middle = std::string(1600, 'a') + "traceback" + std::string(1600, 'b');
  EXPECT_FALSE(looks_like_error(middle));
  EXPECT_TRUE(looks_like_error(std::string(1600, 'a') + std::string(1600, 'b') + "fatal"));
}

class SettingsTest : public ContextTest {};

// The readers share one signature, so a table can hold them as function pointers. A number below
// the floor is raised to it, numeric text is converted, and text that isn't a number gives the
// default instead of the floor.
TEST_F(SettingsTest, ReadersApplyDefaultsAndFloors) {
  struct Case {
    const char* key;
    Json value;
    int64_t (*reader)(const store::Store*);
    int64_t expected;
  };
  const Case cases[] = {
      {"context.threshold_tokens", 100, threshold_tokens, 2000},
      {"context.threshold_tokens", "not a number", threshold_tokens, 30000},
      {"context.threshold_tokens", "5000", threshold_tokens, 5000},
      {"context.run_threshold_tokens", 10, run_threshold_tokens, 2000},
      {"context.reasoning_keep_last", 0, reasoning_keep_last, 1},
      {"context.model_window_tokens", 100, model_window_tokens, 8000},
      {"context.protect_last_n", 1, protect_last_n, 2},
      {"context.ledger_keep_turns", 0, ledger_keep_turns, 1},
      {"context.ledger_start_tokens", 5, ledger_start_tokens, 2000},
      {"context.entropy_stale_results", 1, entropy_stale_limit, 2},
      {"context.entropy_stale_results", "many", entropy_stale_limit, 8},
  };
  for (const auto& c : cases) {
    // Each case overwrites its key before reading, so several cases for one key don't affect each
    // other.
    store->set_setting(c.key, c.value);
    EXPECT_EQ(c.reader(store.get()), c.expected) << c.key << " = " << c.value.dump();
  }
  // A null store is allowed and gives the default.
  EXPECT_EQ(threshold_tokens(nullptr), DEFAULT_THRESHOLD_TOKENS);
}

TEST_F(SettingsTest, ModelWindowsFromOverridesPrefixesAndSetting) {
  struct Case {
    const char* model;
    int64_t expected;
  };
  // The fallback for models that no table entry matches. It differs from the built-in sizes
  // expected below, so a result of 50000 shows that the lookup found nothing.
  store->set_setting("context.model_window_tokens", 50000);
  // Names are matched by prefix after clean-up: surrounding blanks, leading tildes, upper case and
  // a vendor prefix such as "anthropic." don't prevent a match. An empty name is treated like an
  // unknown one.
  for (const Case& c : {Case{"claude-fable-5-2", 1000000}, Case{"claude-3", 200000}, Case{" ~~GPT-7 ", 400000},
                        Case{"anthropic.claude-opus-5", 1000000}, Case{"unknown-model", 50000}, Case{"", 50000}}) {
    EXPECT_EQ(resolve_model_window_tokens(std::string(c.model), store.get()), c.expected) << c.model;
  }
  EXPECT_EQ(resolve_model_window_tokens(std::nullopt, store.get()), 50000);

  store->set_setting("context.model_windows", Json{{"gpt-6", 50000}, {"GPT-6-ASTRA-X", 100}, {"test", 9000}});
  // Only "gpt-6" is a prefix of this name, since the other override is longer than the name
  // itself. The override wins over the built-in 1000000.
  EXPECT_EQ(resolve_model_window_tokens(std::string("gpt-6-astra"), store.get()), 50000);
  // Both gpt-6 overrides match here in spite of the upper case key, and the longer one wins. Its
  // 100 is then raised to 2000, a lower floor than the 8000 of context.model_window_tokens.
  EXPECT_EQ(resolve_model_window_tokens(std::string("gpt-6-astra-x1"), store.get()), 2000);
  EXPECT_EQ(resolve_model_window_tokens(std::string("test-model"), store.get()), 9000);
  // A value that does not convert skips the overrides.
  store->set_setting("context.model_windows", Json{{"gpt-6", "big"}});
  // The lookup goes on to the built-in table, which knows this model, and so doesn't reach the
  // 50000 of the setting.
  EXPECT_EQ(resolve_model_window_tokens(std::string("gpt-6-astra"), store.get()), 1000000);
}

TEST_F(SettingsTest, FoldBudgetIsFortyPercentOfTheSummarisersWindow) {
  // Without a client the budget is 192000 characters, which is 40% of 120000 tokens at four
  // characters each.
  EXPECT_EQ(fold_input_budget_chars(nullptr, store.get()), 192000);
  store->set_setting("context.model_windows", Json{{"test-model", 10000}});
  // The client's own model decides the window: 40% of 10000 tokens is 4000, or 16000 characters.
  EXPECT_EQ(fold_input_budget_chars(auxiliary(), store.get()), 16000);
}

}  // namespace
}  // namespace tolva::context::test
