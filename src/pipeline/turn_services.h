// What every turn driver shares for the life of the process: the store, the run-graph
// hub, the interrupt registry, the checkpoint manager, the permission gate, the bridges
// to the desktop application, the base auxiliary client, the skills of the /skill
// command, the environment lookup, and the keys a turn resolved for scheduled jobs.
// Threading: the backend fills TurnServices once at boot and only reads it afterwards;
// every service it points to carries its own lock. HeadlessKeys is locked.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "guards/checkpoints.h"
#include "host/interrupts.h"
#include "providers/auxiliary.h"
#include "providers/env.h"
#include "tools/permission_policy.h"
#include "tools/tool_context.h"
#include "turn/run_graph_hub.h"
#include "turn/slash_commands.h"

namespace tolva::store {
class Store;
}

namespace tolva::pipeline {

// Keys a chat turn resolved, kept for scheduled jobs that run without the application.
class HeadlessKeys {
 public:
  // Blank or absent values leave the remembered ones as they are.
  void remember(const std::optional<std::string>& openai_key, const std::optional<std::string>& exa_key);
  std::optional<std::string> openai_key() const;
  std::optional<std::string> exa_key() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> openai_;
  std::optional<std::string> exa_;
};

// Everything a turn uses that outlives it; the backend builds one at boot.
struct TurnServices {
  std::filesystem::path data_dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<turn::RunGraphHub> hub;
  std::shared_ptr<host::InterruptRegistry> interrupts;
  std::shared_ptr<tools::PermissionPolicy> permissions;
  tools::PermissionRequester request_permission;
  tools::MainRequester request_main;
  // "passive" or "autonomous".
  std::function<std::string()> execution_auth_mode;
  std::shared_ptr<HeadlessKeys> headless_keys;
  // The backend's one checkpoint manager (null: no checkpoints, no scope sweep).
  std::shared_ptr<guards::CheckpointManager> checkpoints;
  // The store-backed auxiliary client every turn derives its own view from.
  std::shared_ptr<providers::AuxiliaryClient> auxiliary;
  // The enabled skills and the skill lookup of the /skill command (none until skills
  // are configured).
  std::function<std::vector<turn::SlashSkill>()> enabled_skills;
  turn::SkillLookup skill_lookup;
  // Environment lookups of the routing rules (tests inject their own).
  providers::EnvLookup env = providers::process_env();
};

}  // namespace tolva::pipeline
