// The skill tools the model calls: skills_list (search or browse), skill_view (a
// skill's text), skill_use (its text and resource files) and skill_manage (create,
// update or delete a user skill, with the user's approval). Stateless; the handlers
// are safe from any thread.
#pragma once

namespace tolva::tools {
class ToolRegistry;
}

namespace tolva::tools::skills {

void register_skill_tools(ToolRegistry& registry);

}  // namespace tolva::tools::skills
