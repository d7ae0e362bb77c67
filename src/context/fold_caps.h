// Fitting the events of a fold into the summariser's input budget: capping one text
// to head and tail, and the fair allocation of a budget across events by kind and
// recency (low-priority events dropped when even a readable share is out of reach,
// user events never).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::context {

inline constexpr int64_t FOLD_ITEM_CAP_CHARS = 1500;
inline constexpr int64_t FOLD_ITEM_FLOOR_CHARS = 400;
inline constexpr int64_t FOLD_ITEM_MIN_READABLE_CHARS = 150;
inline constexpr double FOLD_TAIL_RATIO = 0.4;

// One event of a fold, oldest first: kind "user", "error", "tool" or "other".
struct FoldEvent {
  std::string kind;
  std::string text;
};

struct FoldCaps {
  std::vector<std::optional<std::string>> texts;  // absent for a dropped event
  std::optional<std::string> note;                // the omission note
};

// At most n characters: the head and tail joined by " …[truncated {k} chars]… ".
std::string cap_fold_text(std::string_view text, int64_t n);

// Without a budget every text is capped at FOLD_ITEM_CAP_CHARS.
FoldCaps allocate_fold_caps(const std::vector<FoldEvent>& events, std::optional<int64_t> budget);

// The lines of a fold: the note first, then one line per kept event.
std::vector<std::string> fold_lines(const FoldCaps& caps, const std::vector<std::string>& prefixes,
                                    const std::vector<bool>& calls);

}  // namespace tolva::context
