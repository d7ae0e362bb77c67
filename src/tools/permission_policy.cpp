#include "tools/permission_policy.h"

#include "store/errors.h"
#include "store/store.h"

namespace tolva::tools {

namespace {

// The stored policy with anything but definite decisions left out.
Json clean_policy(const Json& stored) {
  Json out = Json::object();
  if (!stored.is_object()) return out;
  for (const auto& [tool, decision] : stored.items())
    if (decision == "allow" || decision == "deny") out[tool] = decision;
  return out;
}

}  // namespace

bool is_valid_decision(const std::string& decision) {
  return decision == "ask" || decision == "deny" || decision == "allow";
}

PermissionPolicy::PermissionPolicy(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

Json PermissionPolicy::permanent() const {
  if (!store_) return Json::object();
  return clean_policy(store_->get_setting(PERMISSION_POLICY_SETTING_KEY, Json::object()));
}

std::string PermissionPolicy::decide(const std::string& session_id, const std::string& tool_name) const {
  Json policy = permanent();
  if (auto it = policy.find(tool_name); it != policy.end()) return it->get<std::string>();
  std::lock_guard<std::mutex> lock(session_mu_);
  auto it = session_allow_.find(session_id);
  if (it != session_allow_.end() && it->second.count(tool_name)) return "allow";
  return "ask";
}

void PermissionPolicy::remember(const std::string& session_id, const std::string& tool_name,
                                const std::string& scope) {
  if (scope == "session") {
    std::lock_guard<std::mutex> lock(session_mu_);
    session_allow_[session_id].insert(tool_name);
  } else if (scope == "always") {
    set_permanent(tool_name, "allow");
  } else if (scope == "always_deny") {
    set_permanent(tool_name, "deny");
  }
}

Json PermissionPolicy::set_permanent(const std::string& tool_name, const std::string& decision) {
  if (!is_valid_decision(decision)) throw store::InvalidArgumentError("Invalid permission decision: " + decision);
  if (!store_) return Json::object();
  Json stored = store_->update_setting(PERMISSION_POLICY_SETTING_KEY, [&](const std::optional<Json>& current) {
    Json policy = current ? clean_policy(*current) : Json::object();
    if (decision == "ask") {
      policy.erase(tool_name);
    } else {
      policy[tool_name] = decision;
    }
    return policy;
  });
  return stored["value"];
}

Json PermissionPolicy::snapshot() const {
  Json sessions = Json::object();
  {
    std::lock_guard<std::mutex> lock(session_mu_);
    for (const auto& [sid, tools] : session_allow_)
      if (!tools.empty()) sessions[sid] = Json(std::vector<std::string>(tools.begin(), tools.end()));
  }
  Json out = Json::object();
  out["permanent"] = permanent();
  out["session"] = std::move(sessions);
  return out;
}

}  // namespace tolva::tools
