// PermissionPolicy: remembers the user's answers to tool-approval questions. Permanent
// decisions live in the setting `permissions.policy` (tool name -> "allow" | "deny");
// session allowances live in memory until the process ends. Safe from any thread:
// session allowances have their own mutex, and every change of the stored policy is
// one read-modify-write transaction of the store, so concurrent changes (from any
// connection) are never lost.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/json_text.h"

namespace tolva::store {
class Store;
}

namespace tolva::tools {

inline constexpr const char* PERMISSION_POLICY_SETTING_KEY = "permissions.policy";

// "ask", "deny", "allow".
bool is_valid_decision(const std::string& decision);

class PermissionPolicy {
 public:
  // Without a store there are no permanent decisions.
  explicit PermissionPolicy(std::shared_ptr<store::Store> store);

  // "allow" or "deny" from a permanent decision, else "allow" when the session allows
  // the tool, else "ask".
  std::string decide(const std::string& session_id, const std::string& tool_name) const;
  // "session" allows the tool for the session, "always" sets a permanent allow,
  // "always_deny" a permanent deny; any other scope does nothing.
  void remember(const std::string& session_id, const std::string& tool_name, const std::string& scope);
  // "ask" removes the permanent entry, "allow"/"deny" sets it; anything else throws
  // store::InvalidArgumentError "Invalid permission decision: {decision}". Returns the
  // permanent decisions after the change ({} without a store).
  Json set_permanent(const std::string& tool_name, const std::string& decision);
  // {permanent: {...}, session: {session id: [tools, sorted]}}.
  Json snapshot() const;
  // The valid permanent decisions as stored.
  Json permanent() const;

 private:
  std::shared_ptr<store::Store> store_;
  mutable std::mutex session_mu_;
  std::map<std::string, std::set<std::string>> session_allow_;
};

}  // namespace tolva::tools
