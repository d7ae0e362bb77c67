#include "core/skill_handlers.h"

#include "core/backend.h"
#include "host/jsonrpc.h"
#include "platform/text.h"
#include "tools/skills/config.h"
#include "tools/skills/discovery.h"
#include "tools/skills/search.h"

namespace tolva::core {

namespace skills = tools::skills;

namespace {

const Json& param(const Json& params, std::string_view key) {
  static const Json absent;
  const Json* value = json_text::find(params, key);
  return value ? *value : absent;
}

std::string required_id(const Json& params) {
  auto id = text::optional_string(json_text::find(params, "id"));
  if (!id) throw host::invalid_params("skill id is required");
  return *id;
}

// A skill that is not there is an internal failure for create and import (the
// operation just made it) and a refused argument for the methods that name one.
Handler with_not_found_code(int code, std::function<Json(const Json&)> operation) {
  return [code, operation = std::move(operation)](const Json& params) {
    try {
      return operation(params);
    } catch (const store::NotFoundError& e) {
      throw host::RpcError(code, e.what());
    }
  };
}

turn::SlashSkill slash_skill(const skills::SkillManifest& skill) {
  return {skill.name, skill.source, skill.skill_md.string()};
}

}  // namespace

void register_skill_handlers(TolvaBackend& backend) {
  const std::filesystem::path data_dir = backend.data_dir();
  backend.register_method("skills/list-config", [data_dir](const Json&) {
    return Json{{"skills", skills::discover_skills_for_config(data_dir)}};
  });
  backend.register_method("skills/create-config", with_not_found_code(host::INTERNAL_ERROR, [data_dir](const Json& p) {
    return skills::create_skill_config(data_dir, param(p, "name"), param(p, "description"));
  }));
  backend.register_method("skills/import-config", with_not_found_code(host::INTERNAL_ERROR, [data_dir](const Json& p) {
    return skills::import_skill_config(data_dir, param(p, "path"));
  }));
  backend.register_method("skills/update-config", with_not_found_code(host::INVALID_PARAMS, [data_dir](const Json& p) {
    return skills::update_skill_config(data_dir, required_id(p), param(p, "enabled"), param(p, "content"));
  }));
  backend.register_method("skills/delete-config", with_not_found_code(host::INVALID_PARAMS, [data_dir](const Json& p) {
    return skills::delete_skill_config(data_dir, required_id(p));
  }));
  backend.register_method("skills/restore-default",
                          with_not_found_code(host::INVALID_PARAMS, [data_dir](const Json& p) {
                            return skills::restore_default_skill(data_dir, required_id(p));
                          }));
}

void wire_skill_services(const std::filesystem::path& data_dir, store::Store& store, pipeline::TurnServices& services) {
  store.set_skills_catalog([data_dir](int64_t limit) {
    return skills::build_catalog(skills::discover_enabled_skills(data_dir), limit);
  });
  services.enabled_skills = [data_dir] {
    std::vector<turn::SlashSkill> out;
    for (const auto& skill : skills::discover_enabled_skills(data_dir)) out.push_back(slash_skill(skill));
    return out;
  };
  services.skill_lookup = [data_dir](const std::string& name) -> std::optional<turn::SlashSkill> {
    auto skill = skills::find_skill(data_dir, name);
    if (!skill) return std::nullopt;
    return slash_skill(*skill);
  };
}

}  // namespace tolva::core
