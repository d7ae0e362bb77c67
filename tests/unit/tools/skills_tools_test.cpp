// The skill tools through dispatch, where a protocol turn would be costly: the browse cap.
#include "tools/skills/skill_tools.h"
#include "tools/tool_registry.h"
#include "skills_fixture.h"

namespace tolva::tools::skills {
namespace {

TEST_F(SkillsTest, BrowseListsTheFirst200InInventoryOrder) {
  for (int i = 0; i < 205; ++i) add_skill(builtin, "b" + std::to_string(1000 + i));
  add_skill(user, "zz-mine");
  ToolRegistry registry;
  register_skill_tools(registry);
  ToolContext context;
  context.workspace.data_dir = data.string();
  Json out = Json::parse(registry.dispatch("skills_list", "{\"query\": \"  \"}", context));
  ASSERT_EQ(out["skills"].size(), 200u);
  EXPECT_EQ(out["skills"][0]["name"], "zz-mine");  // user skills come first
  EXPECT_EQ(out["skills"][1]["name"], "b1000");
  EXPECT_EQ(out["skills"][199]["name"], "b1198");
  EXPECT_FALSE(out.contains("hint"));
}

}  // namespace
}  // namespace tolva::tools::skills
