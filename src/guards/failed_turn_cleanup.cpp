/*
 * Decides how far a failed turn is rolled back and shapes the reply. A missing or incomplete
 * checkpoint row ends in a failure before the checkpoint manager is called; a row with a non-empty
 * agora_prefix takes the selective path, and other rows reset the whole tree. Both paths use the
 * session id as the repository key and build their reply through answer(), so the two replies
 * share the same base fields.
 */
#include "guards/failed_turn_cleanup.h"

#include <exception>

#include "guards/scope.h"
#include "platform/log.h"
#include "platform/text.h"

namespace tolva::guards {

namespace {

spdlog::logger& logger() {
  static auto log = log::logger("cleanup");
  return *log;
}

// row.pre_sha must be set, as it is dereferenced unchecked; cleanup_failed_turn turns away rows
// without it first.
Json answer(bool restored, const std::string& session_id, const std::string& turn_id,
            const store::TurnCheckpoint& row) {
  Json result = Json::object();
  result["restored"] = restored;
  result["sessionId"] = session_id;
  result["turnId"] = turn_id;
  result["rootPath"] = row.root_path;
  result["preSha"] = *row.pre_sha;
  return result;
}

// Only the Markdown files carrying the member's prefix that the turn added go.
Json restore_agora_turn(CheckpointManager& checkpoints, const std::string& session_id, const std::string& turn_id,
                        const store::TurnCheckpoint& row, const DiscardAgoraOutputs& discard) {
  if (discard) {
    // A throwing callback is only logged, so the file removal below still runs.
    try {
      discard(turn_id);
    } catch (...) {
      logger().warn("Failed to discard preserved Agora outputs turn_id={}", turn_id);
    }
  }
  std::vector<std::string> added;
  auto changes = checkpoints.changed_paths_since(session_id, row.root_path, *row.pre_sha);
  for (const auto& change : changes.value_or(std::vector<ChangedPath>{})) {
    // Status 'A' means the commit lacks the path, so restore_paths deletes it instead of checking
    // out an old copy; a prefixed file that was only modified stays as it is.
    if (change.status == 'A' && is_prefixed_md(change.path, {*row.agora_prefix})) added.push_back(change.path);
  }
  Json removed = Json::array();
  if (!added.empty()) {
    for (auto& path : checkpoints.restore_paths(session_id, row.root_path, *row.pre_sha, added)) removed.push_back(path);
  }
  Json result = answer(true, session_id, turn_id, row);
  result["agoraPrefix"] = *row.agora_prefix;
  result["restoredPaths"] = std::move(removed);
  return result;
}

}  // namespace

std::optional<std::string> cleanup_ids_error(std::string_view session_id, std::string_view turn_id) {
  if (text::strip(session_id).empty()) return "sessionId is required";
  if (text::strip(turn_id).empty()) return "turnId is required";
  return std::nullopt;
}

CleanupOutcome cleanup_failed_turn(CheckpointManager& checkpoints, const std::string& session_id,
                                   const std::string& turn_id, const std::optional<store::TurnCheckpoint>& row,
                                   const DiscardAgoraOutputs& discard_agora_outputs) {
  CleanupOutcome outcome;
  if (!row) {
    outcome.failure = CleanupFailure{CLEANUP_NOT_FOUND_CODE, "No cleanup checkpoint recorded for failed turn " + turn_id};
    return outcome;
  }
  if (row->root_path.empty() || !row->pre_sha || row->pre_sha->empty()) {
    outcome.failure = CleanupFailure{CLEANUP_NOT_FOUND_CODE, "Incomplete cleanup checkpoint for failed turn " + turn_id};
    return outcome;
  }
  if (row->agora_prefix && !row->agora_prefix->empty()) {
    outcome.result = restore_agora_turn(checkpoints, session_id, turn_id, *row, discard_agora_outputs);
    return outcome;
  }
  // A failed reset still fills result, with restored false; failure is kept for an unusable row.
  outcome.result = answer(checkpoints.restore(session_id, row->root_path, *row->pre_sha), session_id, turn_id, *row);
  return outcome;
}

}  // namespace tolva::guards
