// The scope guard's backstop for writes that no file tool saw (shell commands,
// in-place editors): a snapshot before each leaf run and, after it, the reversion of
// every out-of-scope change made since, with a notice for the leaf's final text.
// Fail-soft: a git failure at any step means no sweep.
// Threading: runs on the turn's thread between leaves; the checkpoint manager
// serialises the git work per key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guards/checkpoints.h"
#include "guards/scope.h"

namespace tolva::guards {

// (workspace-relative path, the rule it broke), in the order found.
using RevertedPaths = std::vector<std::pair<std::string, ScopeRule>>;

// The shadow key of a session's leaf snapshots, and a leaf snapshot's label.
std::string scope_key(const std::string& session_id);
std::string leaf_snapshot_label(const std::string& turn_id, int64_t depth);

// The snapshot taken before a leaf when the scope is active and there is a workspace;
// nullopt otherwise or when it failed.
std::optional<std::string> snapshot_before_leaf(CheckpointManager& checkpoints, const ExecutionScope& scope,
                                                const std::string& session_id, const std::string& turn_id,
                                                int64_t depth, const std::optional<std::string>& workspace);

// Reverts the out-of-scope changes made in `work_tree` since `snapshot` and returns
// those actually reverted. Created Markdown files with one of `exempt_new_prefixes`
// stay (default: the Agora group's prefixes when the scope carries Agora state).
RevertedPaths sweep_out_of_scope(CheckpointManager& checkpoints, const std::string& key,
                                 const std::string& work_tree, const std::optional<std::string>& snapshot,
                                 const ExecutionScope& scope,
                                 const std::optional<std::vector<std::string>>& exempt_new_prefixes = std::nullopt);

// The text appended to a leaf's final text; "" when nothing was reverted.
std::string sweep_notice(const RevertedPaths& reverted);

// The per-leaf wrapper: sweeps the workspace under `key` and appends the notice to
// `final_text` when something was reverted. Returns whether it did; never throws.
bool sweep_leaf_scope(CheckpointManager& checkpoints, const std::string& key,
                      const std::optional<std::string>& workspace, const std::optional<std::string>& snapshot,
                      const ExecutionScope& scope, std::string& final_text);

}  // namespace tolva::guards
