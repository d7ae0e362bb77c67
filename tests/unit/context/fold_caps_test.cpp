// Capping texts and sharing a fold budget across events.
#include "context/fold_caps.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace tolva::context {
namespace {

// The cap is split 60 to 40 between head and tail: 1500 gives 900 and 600, and the marker comes on
// top of the cap. A text exactly as long as the cap is returned unchanged.
TEST(FoldCaps, CapKeepsHeadAndTailAroundTheMarker) {
  std::string text = std::string(1000, 'h') + std::string(1000, 't');
  std::string capped = cap_fold_text(text, 1500);
  EXPECT_EQ(capped, std::string(900, 'h') + " \u2026[truncated 500 chars]\u2026 " + std::string(600, 't'));
  EXPECT_EQ(cap_fold_text("short", 5), "short");
  // Head and tail each keep at least one character, so even a cap of 1 shows both ends.
  EXPECT_EQ(cap_fold_text("abc", 1), "a \u2026[truncated 2 chars]\u2026 c");
}

// No budget means the flat cap of 1500 for each text, whatever the total. Nothing is dropped, so
// there is no note.
TEST(FoldCaps, WithoutBudgetEveryTextIsCappedFlat) {
  FoldCaps caps = allocate_fold_caps({{"user", std::string(2000, 'u')}, {"tool", "small"}}, std::nullopt);
  ASSERT_EQ(caps.texts.size(), 2u);
  EXPECT_EQ(text::cp_len(*caps.texts[0]), 1500u + text::cp_len(" \u2026[truncated 500 chars]\u2026 "));
  EXPECT_EQ(caps.texts[1], "small");
  EXPECT_FALSE(caps.note);
}

TEST(FoldCaps, TightBudgetDropsLowestWeightedNonUserEventsInOneNote) {
  const char* kinds[] = {"user", "tool", "other", "error", "tool", "tool", "other", "tool", "user", "tool"};
  std::vector<FoldEvent> events;
  // The fill letter is the first letter of the kind, so a kept text shows which sort of event it
  // came from.
  for (const char* kind : kinds) events.push_back({kind, std::string(500, kind[0])});
  FoldCaps caps = allocate_fold_caps(events, 1000);
  EXPECT_EQ(caps.note, "[7 low-priority event(s) omitted to fit the fold budget: 2 other, 5 tool]");
  std::vector<size_t> kept;
  for (size_t i = 0; i < caps.texts.size(); ++i) {
    if (caps.texts[i]) kept.push_back(i);
  }
  // Both user events and the error survive. Even the newest event, a tool result at index 9, is
  // dropped before them, so its kind outweighs its position here. The floor below is the budget
  // divided by the events left: 1000 / 3 = 333.
  EXPECT_EQ(kept, (std::vector<size_t>{0, 3, 8}));
  // The newest user event fits its share whole; the others get the floor of 333.
  EXPECT_EQ(*caps.texts[8], std::string(500, 'u'));
  EXPECT_EQ(*caps.texts[0], cap_fold_text(std::string(500, 'u'), 333));
  EXPECT_EQ(*caps.texts[3], cap_fold_text(std::string(500, 'e'), 333));
}

TEST(FoldCaps, FittingEventsStayWholeAndUsersAreNeverDropped) {
  FoldCaps fits = allocate_fold_caps({{"user", "a"}, {"tool", "b"}}, 10);
  EXPECT_EQ(fits.texts, (std::vector<std::optional<std::string>>{"a", "b"}));
  // Ten texts of 300 make 3000 characters against a budget of 500. User events are shortened but
  // never removed, so every slot keeps a text and there is no note.
  std::vector<FoldEvent> users(10, FoldEvent{"user", std::string(300, 'x')});
  FoldCaps tight = allocate_fold_caps(users, 500);
  EXPECT_FALSE(tight.note);
  for (const auto& t : tight.texts) EXPECT_TRUE(t.has_value());
}

TEST(FoldCaps, WaterFillingGivesSmallEventsTheirSizeAndShareTheRest) {
  // One small event fits its share; the two large ones split what it leaves.
  std::vector<FoldEvent> events{{"other", std::string(100, 's')}, {"other", std::string(5000, 'a')},
                                {"other", std::string(5000, 'b')}};
  // The small event is settled first at its full 100 characters, and what it leaves of its share
  // goes to the others. Of the two large events, which are of the same kind, the later one weighs
  // more.
  FoldCaps caps = allocate_fold_caps(events, 3000);
  EXPECT_EQ(*caps.texts[0], std::string(100, 's'));
  // Left 2900 shared 1.0 : 1.5 -> 1160 and 1740.
  EXPECT_EQ(*caps.texts[1], cap_fold_text(std::string(5000, 'a'), 1160));
  EXPECT_EQ(*caps.texts[2], cap_fold_text(std::string(5000, 'b'), 1740));
}

}  // namespace
}  // namespace tolva::context
