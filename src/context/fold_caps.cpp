/*
 * Shares a size budget among the events of a fold. Texts that fit together pass unchanged;
 * otherwise each event gets a weight from its kind and age, the lightest may be dropped, small
 * ones keep their full size and the long ones split what is left. Results stay aligned with the
 * input by index, a dropped event leaving an empty slot, and the line builder relies on that to
 * pair texts with prefixes.
 */
#include "context/fold_caps.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "context/estimate.h"
#include "platform/text.h"

namespace tolva::context {

namespace {

double kind_weight(const std::string& kind) {
  if (kind == "user") return 3.0;
  if (kind == "error") return 1.5;
  if (kind == "tool") return 0.6;
  return 1.0;
}

// Marks the lowest-weighted non-user events as dropped when the budget cannot give
// every event a readable share; returns the omission note.
std::optional<std::string> drop_low_priority(const std::vector<FoldEvent>& events, const std::vector<double>& weights,
                                             int64_t budget, std::vector<bool>& dropped) {
  // Needs at least one event, since the budget is divided by the count; the caller returns early
  // on an empty list.
  const int64_t n = static_cast<int64_t>(events.size());
  if (budget / n >= FOLD_ITEM_MIN_READABLE_CHARS) return std::nullopt;
  std::vector<size_t> droppable;
  int64_t users = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == "user") {
      ++users;
    } else {
      droppable.push_back(i);
    }
  }
  // Lightest first; the stable sort makes the older of two equal weights go first.
  std::stable_sort(droppable.begin(), droppable.end(), [&](size_t a, size_t b) { return weights[a] < weights[b]; });
  // Room for all user events plus one other is kept even on a tiny budget. With 40 events, 5 of
  // them from the user, and a budget of 4000, the share of 100 is below 150, so 10 events stay and
  // 30 are dropped.
  int64_t keep = std::max(users + 1, budget / FOLD_ITEM_FLOOR_CHARS);
  int64_t to_drop = keep >= n ? 0 : std::min<int64_t>(n - keep, static_cast<int64_t>(droppable.size()));
  if (to_drop <= 0) return std::nullopt;
  std::map<std::string, int64_t> by_kind;
  for (int64_t k = 0; k < to_drop; ++k) {
    dropped[droppable[k]] = true;
    ++by_kind[events[droppable[k]].kind];
  }
  std::vector<std::string> detail;
  for (const auto& [kind, count] : by_kind) detail.push_back(std::to_string(count) + " " + kind);
  return "[" + std::to_string(to_drop) + " low-priority event(s) omitted to fit the fold budget: " +
         text::join(detail, ", ") + "]";
}

}  // namespace

std::string cap_fold_text(std::string_view text, int64_t n) {
  int64_t length = static_cast<int64_t>(text::cp_len(text));
  if (length <= n) return std::string(text);
  // For n = 1500 the head gets 900 characters and the tail 600; the marker comes on top of these.
  // Both parts hold at least one character, even for a very small n.
  int64_t head = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(n) * 0.6));
  int64_t tail = std::max<int64_t>(1, n - head);
  return text::cp_cut(text, head) + " \u2026[truncated " + std::to_string(length - n) + " chars]\u2026 " +
         text::cp_tail(text, tail);
}

FoldCaps allocate_fold_caps(const std::vector<FoldEvent>& events, std::optional<int64_t> budget) {
  FoldCaps out;
  if (!budget) {
    for (const auto& e : events) out.texts.push_back(cap_fold_text(e.text, FOLD_ITEM_CAP_CHARS));
    return out;
  }
  if (events.empty()) return out;
  std::vector<int64_t> sizes;
  for (const auto& e : events) sizes.push_back(weighted_char_len(e.text));
  if (std::accumulate(sizes.begin(), sizes.end(), int64_t{0}) <= *budget) {
    for (const auto& e : events) out.texts.push_back(e.text);
    return out;
  }

  const size_t n = events.size();
  std::vector<double> weights(n);
  for (size_t i = 0; i < n; ++i) {
    // Recency rises evenly from 0.5 for the oldest event to 1.5 for the newest, so the oldest user
    // event (3.0 * 0.5 = 1.5) still outweighs the newest tool event (0.6 * 1.5 = 0.9).
    double recency = n == 1 ? 1.0 : 0.5 + static_cast<double>(i) / static_cast<double>(n - 1);
    weights[i] = kind_weight(events[i].kind) * recency;
  }
  std::vector<bool> dropped(n, false);
  out.note = drop_low_priority(events, weights, *budget, dropped);

  std::vector<size_t> remaining;
  for (size_t i = 0; i < n; ++i) {
    if (!dropped[i]) remaining.push_back(i);
  }
  // The floor shrinks when the budget cannot give 400 to each event left: 4000 over 20 events
  // makes it 200.
  const int64_t floor = std::max<int64_t>(
      1, std::min<int64_t>(FOLD_ITEM_FLOOR_CHARS, *budget / static_cast<int64_t>(std::max<size_t>(1, remaining.size()))));

  // Water-filling: events that fit their proportional share keep their full size.
  std::vector<int64_t> caps(n, 0);
  // Each round hands the room unused by small events to the others. Take a budget of 1000, an
  // older user event of size 100 and a newer "other" event of size 2000: both weigh 1.5 and may
  // use 500. The first fits, and the second is then offered the remaining 900.
  double left = static_cast<double>(*budget);
  while (!remaining.empty()) {
    double wsum = 0;
    for (size_t i : remaining) wsum += weights[i];
    if (wsum <= 0) break;
    std::vector<size_t> fits, rest;
    for (size_t i : remaining) {
      (static_cast<double>(sizes[i]) <= left * weights[i] / wsum ? fits : rest).push_back(i);
    }
    // Without a new fit the shares can no longer change, so the loop must end here.
    if (fits.empty()) break;
    for (size_t i : fits) {
      caps[i] = sizes[i];
      left -= static_cast<double>(sizes[i]);
    }
    remaining = std::move(rest);
  }
  double wsum = 0;
  for (size_t i : remaining) wsum += weights[i];
  for (size_t i : remaining) {
    int64_t share = wsum > 0 ? static_cast<int64_t>(left * weights[i] / wsum) : 0;
    caps[i] = std::max(floor, share);
  }

  for (size_t i = 0; i < n; ++i) {
    if (dropped[i]) {
      out.texts.emplace_back(std::nullopt);
    } else if (sizes[i] <= caps[i]) {
      out.texts.push_back(events[i].text);
    } else {
      int64_t chars = static_cast<int64_t>(text::cp_len(events[i].text));
      // Caps are in weighted units but the cut counts code points, so the cap is scaled: 1000
      // Hangul characters have size 2000, and a cap of 900 becomes 450 characters.
      int64_t limit = std::max(floor, sizes[i] > 0 ? caps[i] * chars / sizes[i] : caps[i]);
      out.texts.push_back(cap_fold_text(events[i].text, limit));
    }
  }
  return out;
}

std::vector<std::string> fold_lines(const FoldCaps& caps, const std::vector<std::string>& prefixes,
                                    const std::vector<bool>& calls) {
  std::vector<std::string> lines;
  if (caps.note) lines.push_back(*caps.note);
  // Stops at the shorter of texts and prefixes; an event without a call flag is written as plain
  // text.
  for (size_t i = 0; i < caps.texts.size() && i < prefixes.size(); ++i) {
    if (!caps.texts[i]) continue;
    bool call = i < calls.size() && calls[i];
    lines.push_back(call ? prefixes[i] + "(" + *caps.texts[i] + ")" : prefixes[i] + ": " + *caps.texts[i]);
  }
  return lines;
}

}  // namespace tolva::context
