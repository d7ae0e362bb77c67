/*
 * Ranks skills by how well their name, tags and description match the words of a query, and
 * separately renders as many skills as a character budget allows into a text catalogue. Query
 * words and skill fields go through the same normalisation, so both sides are compared on a-z and
 * 0-9 alone. A search makes the tokens once, scores each skill against them, then sorts and cuts
 * the hits. The catalogue does no sorting and keeps its caller's order.
 */
#include "tools/skills/search.h"

#include <algorithm>
#include <set>

#include "platform/text.h"
#include "platform/unicode.h"

namespace tolva::tools::skills {

namespace {

constexpr size_t CATALOG_DESCRIPTION_CHARS = 120;
// Three less than the limit, so that the "..." added after the cut brings the line to exactly 120.
constexpr size_t CATALOG_DESCRIPTION_CUT = 117;

const std::set<std::string, std::less<>>& stop_words() {
  // Allocated once and never freed, so the set is still valid for code running at program exit.
  // The transparent std::less<> allows lookup by string_view without building a string.
  static const auto* words = new std::set<std::string, std::less<>>{
      "a",    "an",   "the",   "in",   "on",    "for",   "of",   "to",    "as",     "at",   "with", "this",
      "that", "from", "and",   "or",   "is",    "are",   "be",   "it",    "its",    "my",   "me",   "our",
      "your", "i",    "you",   "we",   "using", "use",   "make", "build", "create", "want", "need", "please",
      "help", "can",  "how",   "do",   "does",  "into",  "out",  "up",    "new",
  };
  return *words;
}

bool is_stop_word(std::string_view word) { return stop_words().count(word) > 0; }

// Lower case, then only a-z and 0-9 kept.
std::string normalise(std::string_view word) {
  // "PDF-Tools" becomes "pdftools"; a word with no a-z or digits becomes empty, and callers drop
  // it or match nothing with it.
  std::string out;
  for (char c : text::lower(word)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// Split at every run of characters other than letters and digits, each part normalised.
std::vector<std::string> parts(std::string_view value) {
  std::vector<std::string> out;
  std::u32string current;
  auto flush = [&] {
    // Empty parts are dropped here, so a run of separators adds nothing: "pdf -- tools" gives
    // "pdf" and "tools".
    if (std::string part = normalise(text::from_u32(current)); !part.empty()) out.push_back(std::move(part));
    current.clear();
  };
  for (char32_t cp : text::to_u32(value)) {
    if (unicode::is_alnum(cp)) {
      current.push_back(cp);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// What a skill is matched on, computed once per skill.
struct SearchFields {
  // Joined without separators, the same form normalise gives a query word, so "pdf-tools" can
  // match as a whole.
  std::string name;
  std::vector<std::string> name_parts;
  std::vector<std::string> tags;  // whole tags and tag parts
  std::string description;
  std::vector<std::string> description_parts;

  explicit SearchFields(const SkillManifest& skill)
      : name(normalise(skill.name)),
        name_parts(parts(skill.name)),
        description(normalise(skill.description)),
        description_parts(parts(skill.description)) {
    for (const std::string& tag : skill.tags) {
      // The tag "data-analysis" adds "dataanalysis", "data" and "analysis". A one-word tag may
      // appear twice, which does not matter because score only asks whether a token is present.
      tags.push_back(normalise(tag));
      for (std::string& part : parts(tag)) {
        if (!is_stop_word(part)) tags.push_back(std::move(part));
      }
    }
  }

  // The name counts once, by its best kind of match; tags and description add to that. For "pdf",
  // a skill named "pdf-tools" with the tag "pdf" and that word in its description scores 6 + 4 + 1
  // = 11.
  int score(const std::string& token) const {
    int out = 0;
    if (token == name) {
      out += 12;
    } else if (contains(name_parts, token)) {
      // The length floor keeps short tokens from matching inside unrelated words, such as "form"
      // in "platform".
      out += 6;
    } else if (text::cp_len(token) >= 5 && name.find(token) != std::string::npos) {
      out += 5;
    }
    if (contains(tags, token)) out += 4;
    // `description` has no separators left, so the substring test can also match across words:
    // "pdftools" is found in "pdf tools".
    if (contains(description_parts, token) ||
        (text::cp_len(token) >= 4 && description.find(token) != std::string::npos)) {
      out += 1;
    }
    return out;
  }
};

// The description as a catalogue line shows it: trimmed, on one line, at most 120 characters.
std::string catalog_description(const std::string& description) {
  // A line break inside a description would split its catalogue entry in two.
  std::string one_line = text::replace_all(text::strip(description), "\n", " ");
  if (text::cp_len(one_line) <= CATALOG_DESCRIPTION_CHARS) return one_line;
  return text::cp_cut(one_line, CATALOG_DESCRIPTION_CUT) + "...";
}

}  // namespace

std::vector<std::string> search_tokens(std::string_view query) {
  std::vector<std::string> out;
  for (const std::string& word : text::split(query)) {
    std::string token = normalise(word);
    // Tested after normalising, so "The," is dropped just like "the". Repeated words stay and
    // count again in skill_score.
    if (!token.empty() && !is_stop_word(token)) out.push_back(std::move(token));
  }
  return out;
}

int skill_score(const SkillManifest& skill, const std::vector<std::string>& tokens) {
  SearchFields fields(skill);
  int total = 0;
  for (const std::string& token : tokens) total += fields.score(token);
  return total;
}

std::vector<SkillManifest> search_skills(const std::vector<SkillManifest>& skills, std::string_view query) {
  std::vector<std::string> tokens = search_tokens(query);
  struct Scored {
    int score;
    std::string key;
    // Points into the caller's vector, which outlives `hits`; only the skills returned are copied.
    const SkillManifest* skill;
  };
  std::vector<Scored> hits;
  for (const SkillManifest& skill : skills) {
    if (int score = skill_score(skill, tokens); score > 0) hits.push_back({score, text::lower(skill.name), &skill});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Scored& a, const Scored& b) {
    // Lower-case names break ties, and the stable sort keeps input order when those are equal too.
    return a.score != b.score ? a.score > b.score : a.key < b.key;
  });
  std::vector<SkillManifest> out;
  for (size_t i = 0; i < hits.size() && i < MAX_SEARCH_RESULTS; ++i) out.push_back(*hits[i].skill);
  return out;
}

std::string build_catalog(const std::vector<SkillManifest>& skills, int64_t char_limit) {
  if (skills.empty() || char_limit <= 0) return "";
  std::vector<std::string> lines{CATALOG_HEADER};
  int64_t used = static_cast<int64_t>(text::cp_len(CATALOG_HEADER));
  size_t shown = 0;
  for (const SkillManifest& skill : skills) {
    std::string description = catalog_description(skill.description);
    std::string line = "- " + skill.name + (description.empty() ? "" : ": " + description);
    // The extra 1 is the newline that join puts before this line.
    int64_t cost = static_cast<int64_t>(text::cp_len(line)) + 1;
    // Stopping here, rather than trying shorter entries further on, keeps the shown skills a
    // prefix of the list.
    if (used + cost > char_limit) break;
    used += cost;
    lines.push_back(std::move(line));
    ++shown;
  }
  // With 12 skills and 9 shown, the closing line says "...and 3 more".
  if (shown < skills.size()) {
    lines.push_back("- ...and " + std::to_string(skills.size() - shown) + " more (call skills_list to browse).");
  }
  return text::join(lines, "\n");
}

}  // namespace tolva::tools::skills
