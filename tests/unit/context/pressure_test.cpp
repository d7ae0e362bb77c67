// Context pressure at its boundaries, truncation to a budget and the overflow test.
#include "context/pressure.h"

#include <gtest/gtest.h>

#include "context_fixture.h"

namespace tolva::context::test {
namespace {

size_t count_marker(const std::vector<Json>& items) {
  size_t n = 0;
  // Each comparison adds 0 or 1. Items without a text content don't match the marker and add
  // nothing.
  for (const auto& item : items) n += json_text::get_string(item, "content") == LOCAL_TRUNCATION_MARKER;
  return n;
}

// `count` alternating user and assistant items whose texts total `chars` characters.
std::vector<Json> conversation(int count, size_t chars) {
  std::vector<Json> items;
  for (int i = 0; i < count; ++i) {
    // The last item takes the remainder, so the texts add up to exactly the requested length. With
    // 36004 characters in ten items, nine have 3600 and the last has 3604; the boundary tests
    // depend on this.
    size_t size = chars / count + (i == count - 1 ? chars % count : 0);
    items.push_back(i % 2 == 0 ? user_item(std::string(size, 'u')) : assistant_item(std::string(size, 'a')));
  }
  return items;
}

class PressureTest : public ContextTest {};

TEST_F(PressureTest, NothingAtThreeQuartersAFoldOneTokenAbove) {
  store->set_setting("context.protect_last_n", 2);
  std::vector<Json> items = conversation(6, 30000);  // 7500 tokens
  PressureInput input{0, 0, 10000, std::nullopt};
  // 7500 tokens are exactly three quarters of 10000 and the limit itself is still allowed, so
  // there is no status at all.
  EXPECT_FALSE(enforce_context_pressure(items, input, store.get(), access()));

  // A single token of tool definitions tips the projection to 7501, which also shows that tools
  // count as well as items.
  input.tool_tokens = 1;
  provider->then_text("short summary");
  auto status = enforce_context_pressure(items, input, store.get(), access());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->projected_tokens, 7501);
  EXPECT_TRUE(status->folded);
  EXPECT_FALSE(status->truncated);
  EXPECT_LT(status->after_tokens, 7501);
  // The fold covers the whole list from its beginning, so the summary becomes the first item.
  EXPECT_TRUE(json_text::get_string(items[0], "content").starts_with(agent::SUMMARY_PREAMBLE));
}

TEST_F(PressureTest, TruncatesOnlyAboveNineTenthsTowardEightTenths) {
  PressureInput input{0, 0, 10000, std::nullopt};
  std::vector<Json> at_limit = conversation(10, 36000);  // exactly 9000 tokens
  // The empty AuxAccess has no client, so folding is ruled out and truncation is the one measure
  // left. At exactly 9000 tokens there is a status, because three quarters are exceeded, but the
  // list stays as it is.
  auto status = enforce_context_pressure(at_limit, input, store.get(), AuxAccess{});
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->truncated);
  EXPECT_EQ(at_limit.size(), 10u);

  std::vector<Json> over = conversation(10, 36004);
  status = enforce_context_pressure(over, input, store.get(), AuxAccess{});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->projected_tokens, 9001);
  EXPECT_TRUE(status->truncated);
  // Truncation starts above 9000 but goes down to 8000, which leaves some room before the next
  // request reaches the limit again.
  EXPECT_LE(status->after_tokens, 8000);
  EXPECT_EQ(count_marker(over), 1u);
  EXPECT_EQ(json_text::get_string(over.front(), "content"), LOCAL_TRUNCATION_MARKER);
}

TEST_F(PressureTest, ASkippedFoldIsReportedAndTruncationStillRuns) {
  // Three items of about 13333 characters make 10000 tokens, yet the protected tail leaves nothing
  // to fold. A client is present, so the skip isn't caused by a missing one.
  std::vector<Json> items = conversation(3, 40000);
  PressureInput input{0, 0, 10000, std::nullopt};
  auto status = enforce_context_pressure(items, input, store.get(), access());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->folded);
  EXPECT_EQ(status->fold_skip_kind, "nothing-to-fold");
  EXPECT_TRUE(status->truncated);
}

TEST(Truncation, StagesStubDropInPairsAndMarkOnce) {
  const std::string big(2000, 'o');
  std::vector<Json> items{user_item("old question"), call_item("c1"), output_item("c1", big),
                          assistant_item(std::string(3000, 'x')), call_item("c2"), output_item("c2", big),
                          user_item("current"), call_item("c3"), output_item("c3", big), call_item("c4"),
                          output_item("c4", big)};
  // Stage 1 alone: old outputs become the stub.
  std::vector<Json> stubbed = items;
  // The budget is derived from the measured total: 1000 characters too many are covered by
  // replacing a single 2000 character output. The oldest goes first and the second old output
  // stays whole, so stubbing stops as soon as the list fits.
  int64_t total = 0;
  for (const auto& item : items) total += item_chars(item);
  Truncation first = truncate_input_items_for_local(stubbed, total - 1000);
  EXPECT_EQ(first.stubbed, 1);
  EXPECT_EQ(first.dropped, 0);
  EXPECT_EQ(stubbed[2]["output"], LOCAL_TOOL_OUTPUT_STUB);
  EXPECT_EQ(stubbed[5]["output"], big);

  // Stage 2: the oldest items go, a call with its output; the current request stays.
  std::vector<Json> dropped = items;
  // Index of the current request. The truncation moves it along with its item: six items go and
  // the marker comes in front, so 6 becomes 1.
  size_t anchor = 6;
  Truncation second = truncate_input_items_for_local(dropped, 4000, 0, false, &anchor);
  EXPECT_TRUE(second.changed);
  EXPECT_EQ(json_text::get_string(dropped[0], "content"), LOCAL_TRUNCATION_MARKER);
  EXPECT_EQ(json_text::get_string(dropped[anchor], "content"), "current");
  // The marker, the current request and the two steps after it. Those two outputs alone fill the
  // 4000, so the result is still over budget; without aggressive that is accepted.
  EXPECT_EQ(dropped.size(), 1u + 5u);
  EXPECT_EQ(dropped[3]["output"], big);  // without aggressive the current outputs stay

  // Again, aggressive: the marker stays single and only the last output stays whole.
  Truncation third = truncate_input_items_for_local(dropped, 4000, 0, true, &anchor);
  // The existing marker doesn't count as a dropped item and no second one is added. The one change
  // is the stub for the output of c3.
  EXPECT_EQ(third.dropped, 0);
  EXPECT_EQ(third.stubbed, 1);
  EXPECT_EQ(count_marker(dropped), 1u);
  EXPECT_EQ(dropped[3]["output"], LOCAL_TOOL_OUTPUT_STUB);
  EXPECT_EQ(dropped[5]["output"], big);
}

TEST(Truncation, TheCurrentRequestIsNeverDropped) {
  // The only user item is the first, so it is the current request and there is nothing in front of
  // it to stub or drop.
  std::vector<Json> items{user_item("a"), call_item("c"), output_item("c", std::string(5000, 'x'))};
  std::vector<Json> copy = items;
  Truncation t = truncate_input_items_for_local(copy, 100);  // raised to the 4000 floor; still over
  // Being over budget is a possible result. The list then comes back unchanged, and no marker
  // claims that something was removed.
  EXPECT_FALSE(t.changed);  // the current request alone is too large
  EXPECT_EQ(copy, items);
  EXPECT_EQ(t.before_chars, t.after_chars);
}

TEST(Overflow, MarkersInAnyCase) {
  struct Case {
    const char* text;
    bool overflow;
  };
  // The match ignores case and finds the phrase anywhere in the message. An ordinary server error
  // or an empty text must not match, since neither tells anything about the length of the request.
  for (const Case& c : {Case{"This model's MAXIMUM CONTEXT length is 8192 tokens", true},
                        Case{"failed to allocate KV CACHE slot", true}, Case{"prompt is too long: 9000", true},
                        Case{"Request too large for model", true}, Case{"HTTP 500 internal error", false},
                        Case{"", false}}) {
    EXPECT_EQ(looks_like_context_overflow(c.text), c.overflow) << c.text;
  }
}

TEST(Projection, AddsInstructionsToolsAndItems) {
  std::vector<Json> items{user_item(std::string(40, 'x'))};
  // The instructions are passed as a length in characters and rounded down, 403 / 4 = 100, while
  // the tools are already given in tokens. The item adds 40 / 4 = 10.
  EXPECT_EQ(projected_request_tokens(items, 403, 7), 100 + 7 + 10);
}

TEST(ItemChars, ImagesCountAtTheFixedEstimate) {
  Json with_image = agent::role_message(
      "user", Json::array({{{"type", "input_text"}, {"text", "hi"}}, {{"type", "input_image"}, {"image_url", "data:x"}}}));
  // A message with parts counts a base of 64, the JSON text of its text part and 4000 for the
  // image. The length of the image's URL plays no part, so inline data can't inflate the size.
  EXPECT_EQ(item_chars(with_image), 64 + static_cast<int64_t>(json_text::text(with_image["content"][0]).size()) + 4000);
  // Plain content counts by the JSON text of the whole item, in characters and not bytes: the
  // two-byte letter weighs as much as the "x" in the comparison.
  EXPECT_EQ(item_chars(user_item("\xc3\xa9")), static_cast<int64_t>(std::string("{\"role\": \"user\", \"content\": \"x\"}").size()));
}

}  // namespace
}  // namespace tolva::context::test
