/*
 * Undoes forbidden changes after a leaf run by comparing the work tree with a snapshot taken
 * before it. The caller takes the snapshot with snapshot_before_leaf, runs the leaf, then passes
 * the commit to sweep_leaf_scope under the same scope_key, as that key names the store the
 * snapshot went into. The sweep lists the changed paths, sets aside the spared ones, matches the
 * rest against the rules and restores the offenders in one call. What was really restored is
 * described in a notice on the leaf's final text.
 */
#include "guards/scope_sweep.h"

#include <algorithm>
#include <exception>

#include "platform/fs.h"
#include "platform/text.h"

namespace tolva::guards {

namespace {

constexpr size_t NOTICE_PATHS = 5;

// Why a change is left alone rather than judged by the rules.
bool spared(const ChangedPath& change, const std::string& work_tree, const ExecutionScope& scope,
            const std::vector<std::string>& exempt) {
  if (text::starts_with(change.path, HARNESS_PREFIX)) return true;
  // The exemption covers new files only; editing or deleting an existing prefixed Markdown file is
  // still judged.
  if (change.status == 'A' && !exempt.empty() && is_prefixed_md(change.path, exempt)) return true;
  // A later leaf may rewrite what an earlier leaf of the same Agora turn created.
  if (scope.agora() && change.status != 'D') {
    auto real = fs::resolve(work_tree + "/" + change.path);
    if (real && scope.agora()->was_created(*real)) return true;
  }
  return false;
}

}  // namespace

std::string scope_key(const std::string& session_id) { return session_id + "-scope"; }

// The depth keeps the labels of several leaves in one turn apart: turn "t1" at depth 2 gives
// "t1-leaf-2".
std::string leaf_snapshot_label(const std::string& turn_id, int64_t depth) {
  return turn_id + "-leaf-" + std::to_string(depth);
}

std::optional<std::string> snapshot_before_leaf(CheckpointManager& checkpoints, const ExecutionScope& scope,
                                                const std::string& session_id, const std::string& turn_id,
                                                int64_t depth, const std::optional<std::string>& workspace) {
  if (!scope.active() || !workspace || workspace->empty()) return std::nullopt;
  return checkpoints.snapshot(scope_key(session_id), *workspace, leaf_snapshot_label(turn_id, depth)).commit;
}

RevertedPaths sweep_out_of_scope(CheckpointManager& checkpoints, const std::string& key,
                                 const std::string& work_tree, const std::optional<std::string>& snapshot,
                                 const ExecutionScope& scope,
                                 const std::optional<std::vector<std::string>>& exempt_new_prefixes) {
  if (!scope.active() || !snapshot || snapshot->empty()) return {};
  std::vector<std::string> exempt;
  // An empty list is not the same as nullopt: it exempts nothing, while nullopt falls back to the
  // Agora group's prefixes.
  if (exempt_new_prefixes) {
    exempt = *exempt_new_prefixes;
  } else if (scope.agora()) {
    exempt = scope.agora()->group_prefixes();
  }
  auto changes = checkpoints.changed_paths_since(key, work_tree, *snapshot);
  if (!changes || changes->empty()) return {};

  RevertedPaths offenders;
  for (const auto& change : *changes) {
    if (spared(change, work_tree, scope, exempt)) continue;
    // Judged against the snapshot: a path it held counts as modified, a new one as created.
    if (const ScopeRule* rule = scope.matching_rule(change.path, change.status != 'A')) {
      offenders.emplace_back(change.path, *rule);
    }
  }
  if (offenders.empty()) return {};
  std::vector<std::string> paths;
  for (const auto& [path, rule] : offenders) paths.push_back(path);
  auto restored = checkpoints.restore_paths(key, work_tree, *snapshot, paths);
  RevertedPaths reverted;
  for (auto& offender : offenders) {
    // Restoring may succeed for only some paths, so an offender is reported only if its path came
    // back in the result; otherwise the notice would claim a reversion that did not happen.
    if (std::find(restored.begin(), restored.end(), offender.first) != restored.end()) {
      reverted.push_back(std::move(offender));
    }
  }
  return reverted;
}

std::string sweep_notice(const RevertedPaths& reverted) {
  if (reverted.empty()) return "";
  // A vector rather than a map keeps the sentences in the order in which they were first broken.
  // Seven paths under one sentence give a single line with five paths and "and 2 more".
  std::vector<std::pair<std::string, std::vector<std::string>>> by_source;
  for (const auto& [path, rule] : reverted) {
    auto it = std::find_if(by_source.begin(), by_source.end(),
                           [&](const auto& group) { return group.first == rule.source; });
    // Insertion may reallocate and invalidate the old iterator, so the one it returns is used from
    // here on.
    if (it == by_source.end()) it = by_source.insert(by_source.end(), {rule.source, {}});
    it->second.push_back(path);
  }
  std::vector<std::string> lines;
  for (const auto& [source, paths] : by_source) {
    std::vector<std::string> shown(paths.begin(), paths.begin() + std::min(NOTICE_PATHS, paths.size()));
    std::string listed = text::join(shown, ", ");
    if (paths.size() > NOTICE_PATHS) {
      listed += " \xE2\x80\xA6 and " + std::to_string(paths.size() - NOTICE_PATHS) + " more";
    }
    lines.push_back("[scope-guard] Reverted out-of-scope changes to: " + listed +
                    " \xE2\x80\x94 the task instructions say: \"" + source + "\". Redirect the fix to in-scope files.");
  }
  return "\n\n" + text::join(lines, "\n");
}

bool sweep_leaf_scope(CheckpointManager& checkpoints, const std::string& key,
                      const std::optional<std::string>& workspace, const std::optional<std::string>& snapshot,
                      const ExecutionScope& scope, std::string& final_text) {
  if (!scope.active() || !snapshot || !workspace || workspace->empty()) return false;
  // The sweep is a backstop, so an exception must not cost the turn its answer; final_text is left
  // as it was.
  try {
    auto reverted = sweep_out_of_scope(checkpoints, key, *workspace, snapshot, scope);
    if (reverted.empty()) return false;
    final_text += sweep_notice(reverted);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tolva::guards
