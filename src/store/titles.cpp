/*
 * Makes short display titles for sessions out of free text. A new title is built by cutting the
 * input into words, keeping the first few that carry meaning, and topping up from the skipped
 * words and then from fixed fillers when too few remain. A branch title is the base title with its
 * spacing normalised and a suffix added once. The functions keep no state, so the same input gives
 * the same title.
 */
#include "store/titles.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/text.h"
#include "platform/unicode.h"
#include "store/internal.h"

namespace tolva::store {

namespace {

// Entries must be lower case, since words are lowered before the lookup.
constexpr std::array<std::string_view, 20> STOP_WORDS = {
    "a",  "an", "be", "in",  "is",  "it",  "me",  "of",  "on",   "or",
    "to", "we", "and", "are", "can", "for", "the", "you", "with", "please"};

constexpr size_t MAX_CONTENT_WORDS = 5;
constexpr size_t MIN_WORDS = 3;
constexpr size_t MAX_WORDS = 7;

bool is_word_char(char32_t cp) { return cp == U'_' || cp == U'\'' || cp == U'-' || unicode::is_alnum(cp); }

// Runs that begin with a letter or digit and go on with word characters,
// apostrophes and hyphens.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> words;
  std::u32string cps = text::to_u32(s);
  size_t i = 0;
  while (i < cps.size()) {
    // A word cannot start with punctuation: "--dry-run" yields "dry-run".
    if (!unicode::is_alnum(cps[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < cps.size() && is_word_char(cps[i])) ++i;
    words.push_back(text::from_u32(std::u32string_view(cps).substr(start, i - start)));
  }
  return words;
}

}  // namespace

std::string next_branch_title(std::string_view base) {
  std::string title = text::join(text::split(base), " ");
  if (title.empty()) title = "branch";
  // Keeps the suffix from piling up: "Fix login branch" is returned as it is.
  if (text::ends_with(text::lower(title), " branch")) return title;
  return title + " branch";
}

std::string make_session_title(std::string_view input) {
  auto words = words_of(text::strip(input));
  if (words.empty()) return "Untitled Work Session";
  std::vector<std::string> picked;
  for (const auto& w : words) {
    if (picked.size() == MAX_CONTENT_WORDS) break;
    std::string lowered = text::lower(w);
    if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), lowered) == STOP_WORDS.end()) picked.push_back(w);
  }
  // Skipped words go after the picked ones, not back in their old place: "is it ready" gives
  // "ready is it".
  for (const auto& w : words) {
    if (picked.size() >= MIN_WORDS) break;
    if (std::find(picked.begin(), picked.end(), w) == picked.end()) picked.push_back(w);
  }
  // At least one word is picked by now, so two fillers always reach the minimum: "fix it" becomes
  // "fix it work".
  for (const char* filler : {"work", "session"}) {
    if (picked.size() < MIN_WORDS) picked.emplace_back(filler);
  }
  if (picked.size() > MAX_WORDS) picked.resize(MAX_WORDS);
  return text::join(picked, " ");
}

}  // namespace tolva::store
