// Skill search (tokens, the score of each kind of match, order and caps) and the
// catalogue of the system prompt.
#include <gtest/gtest.h>

#include "platform/text.h"
#include "tools/skills/search.h"

namespace tolva::tools::skills {
namespace {

SkillManifest skill(std::string name, std::string description = "", std::vector<std::string> tags = {}) {
  SkillManifest s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.tags = std::move(tags);
  s.source = "bundled";
  return s;
}

std::vector<std::string> names(const std::vector<SkillManifest>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

TEST(SkillSearch, TokensDropStopWordsAndNonAlphanumerics) {
  EXPECT_EQ(search_tokens("how do I make a pdf"), std::vector<std::string>{"pdf"});
  EXPECT_EQ(search_tokens("  Three.js  image to 3d!! -- "), (std::vector<std::string>{"threejs", "image", "3d"}));
  EXPECT_TRUE(search_tokens("please help me").empty());
}

TEST(SkillSearch, ScoreOfEachKindOfMatch) {
  struct Case {
    SkillManifest skill;
    const char* query;
    int score;
  };
  const Case cases[] = {
      {skill("pdf"), "pdf", 12},                                    // the whole name
      {skill("pdf-tools"), "tools", 6},                             // a part of the name
      {skill("spreadsheets"), "sheet", 5},                          // inside the name, 5+ characters
      {skill("webapps"), "app", 0},                                 // inside, but too short
      {skill("x", "", {"threejs"}), "Three.js", 4},                 // a whole tag
      {skill("x", "", {"image-to-3d"}), "image to 3d", 8},          // tag parts; "to" is a stop word
      {skill("x", "Edit PDF files"), "pdf", 1},                     // a description part
      {skill("x", "spreadsheet magic"), "heet", 1},                 // inside the description, 4+ characters
      {skill("x", "spreadsheet magic"), "hee", 0},                  // too short to count inside
      {skill("pdf", "pdf forms", {"pdf"}), "pdf", 17},              // name, tag and description add up
      {skill("pdf", "", {}), "pdf pdf", 24},                        // each token counts
      {skill("threejs-builder", "", {"3d"}), "threejs 3d", 10},     // name part plus tag
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skill_score(c.skill, search_tokens(c.query)), c.score) << c.skill.name << " / " << c.query;
  }
}

TEST(SkillSearch, RankedByScoreThenLowerCaseNameAndCapped) {
  std::vector<SkillManifest> skills = {skill("beta-pdf"), skill("Alpha-pdf"), skill("pdf"), skill("unrelated")};
  EXPECT_EQ(names(search_skills(skills, "pdf")), (std::vector<std::string>{"pdf", "Alpha-pdf", "beta-pdf"}));
  EXPECT_TRUE(search_skills(skills, "the and of").empty());

  std::vector<SkillManifest> many;
  for (int i = 0; i < 30; ++i) many.push_back(skill("pdf-" + std::to_string(100 + i)));
  auto found = search_skills(many, "pdf");
  ASSERT_EQ(found.size(), MAX_SEARCH_RESULTS);
  EXPECT_EQ(found.front().name, "pdf-100");
}

TEST(SkillCatalog, LinesDescriptionsAndOverflow) {
  EXPECT_EQ(build_catalog({}), "");
  EXPECT_EQ(build_catalog({skill("a")}, 0), "");

  std::string long_description(130, 'd');
  std::string text = build_catalog({skill("pdf", "  Fill\nforms  "), skill("bare"), skill("long", long_description)});
  EXPECT_EQ(text, std::string(CATALOG_HEADER) + "\n- pdf: Fill forms\n- bare\n- long: " + std::string(117, 'd') +
                      "...");

  std::vector<SkillManifest> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(skill("skill-" + std::to_string(i), std::string(40, 'x')));
  std::string full = build_catalog(hundred);
  size_t last = full.rfind('\n');
  std::string tail = full.substr(last + 1);
  int shown = static_cast<int>(text::split(full, "\n").size()) - 2;
  EXPECT_EQ(tail, "- ...and " + std::to_string(100 - shown) + " more (call skills_list to browse).");
  EXPECT_LE(text::cp_len(full.substr(0, last)), 3000u);
  // The next line ("- {name}: " and 40 characters, plus its line feed) did not fit.
  EXPECT_GT(text::cp_len(full.substr(0, last)) + hundred[shown].name.size() + 45, 3000u);
}

TEST(SkillCatalog, LimitCountsCharactersAndLineFeeds) {
  std::string header(CATALOG_HEADER);
  int64_t exact = static_cast<int64_t>(text::cp_len(header)) + 1 + 7;  // "- é: ab" is 7 characters
  EXPECT_EQ(build_catalog({skill("é", "ab")}, exact), header + "\n- é: ab");
  EXPECT_EQ(build_catalog({skill("é", "ab")}, exact - 1), header + "\n- ...and 1 more (call skills_list to browse).");
}

}  // namespace
}  // namespace tolva::tools::skills
