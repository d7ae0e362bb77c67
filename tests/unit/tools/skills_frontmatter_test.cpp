// The SKILL.md header reader: keys, quoting, the tag list forms, and headers that are
// not headers.
#include <gtest/gtest.h>

#include "tools/skills/frontmatter.h"

namespace tolva::tools::skills {
namespace {

using Tags = std::vector<std::string>;

// Feeds header texts to parse_frontmatter and checks the two things it yields, a map of plain
// fields and a list of tags, or nothing when the text has no complete header. Keys count only in
// the first column, are stored in lower case, and a later one replaces an earlier one.
TEST(SkillFrontmatter, FieldsAreFirstColumnKeysUnquotedLaterWins) {
  auto fm = parse_frontmatter(
      "---\n"
      "name: first\n"
      "Name: \"'word'\"\n"
      "  description: indented, skipped\n"
      "\n"
      "description:   'plain text'  \n"
      "9bad: not a key\n"
      "odd line without colon\n"
      "key_with-dash:value\n"
      "---\n"
      "body: not header\n");
  ASSERT_TRUE(fm);
  // "Name" replaces "name", and both layers of quotes are removed.
  EXPECT_EQ(fm->fields.at("name"), "word");
  EXPECT_EQ(fm->fields.at("description"), "plain text");
  EXPECT_EQ(fm->fields.at("key_with-dash"), "value");
  EXPECT_FALSE(fm->fields.count("9bad"));
  EXPECT_FALSE(fm->fields.count("body"));
}

TEST(SkillFrontmatter, TagForms) {
  struct Case {
    const char* header;
    Tags tags;
  };
  // Tags are put in lower case and repeats dropped, so [a, , A, b] gives a and b. A bare value
  // such as "foo" gives none, an indented tags key under metadata still counts, and an item after
  // a closed bracket list is ignored.
  const Case cases[] = {
      {"tags:\n  - threejs\n  - image-to-3d\nname: x", {"threejs", "image-to-3d"}},
      {"tags: [threejs,\n  image-to-3d]", {"threejs", "image-to-3d"}},
      {"tags:\n  [\"ThreeJS\", 'image-to-3d']", {"threejs", "image-to-3d"}},
      {"tags: [\n  threejs,\n  image-to-3d\n]\nname: x", {"threejs", "image-to-3d"}},
      {"tags: [a, , A, b] trailing", {"a", "b"}},
      {"tags: foo", {}},
      {"related_skills:\n  - other\nrelated_skills: [more]", {}},
      {"tags:\n  - a\nmetadata:\n  tags: [b]\n  - c", {"a", "b"}},
      {"tags:\n- one, two\n-three", {"one", "two"}},
  };
  for (const Case& c : cases) {
    auto fm = parse_frontmatter("---\n" + std::string(c.header) + "\n---\nbody");
    ASSERT_TRUE(fm) << c.header;
    EXPECT_EQ(fm->tags, c.tags) << c.header;
  }
}

TEST(SkillFrontmatter, NoHeaderWithoutOpeningOrClosingLine) {
  EXPECT_FALSE(parse_frontmatter("name: x\n---\n"));
  EXPECT_FALSE(parse_frontmatter("---\nname: x\ntags: [a]\n"));
  // Even one space before the opening dashes means there is no header.
  EXPECT_FALSE(parse_frontmatter(" ---\nname: x\n---\n"));
  // The closing line only has to start with "---".
  auto fm = parse_frontmatter("---\nname: x\n-----more\nname: y");
  ASSERT_TRUE(fm);
  // The later "name: y" lies after the closing line and so belongs to the body.
  EXPECT_EQ(fm->fields.at("name"), "x");
}

}  // namespace
}  // namespace tolva::tools::skills
