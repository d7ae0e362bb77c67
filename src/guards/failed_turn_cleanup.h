// Reverting a failed turn: the workspace goes back to the turn's pre-turn checkpoint
// (the whole tree), or on an Agora member's turn only the prefixed Markdown files the
// turn added go, so the other members' files in the shared folder survive. The
// request handler validates the ids, looks up the checkpoint row and shapes the answer.
// Threading: safe from any thread; the checkpoint manager serialises the git work.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "guards/checkpoints.h"
#include "platform/json_text.h"
#include "store/turn_records.h"

namespace tolva::guards {

inline constexpr int CLEANUP_NOT_FOUND_CODE = -32004;

struct CleanupFailure {
  int code = CLEANUP_NOT_FOUND_CODE;
  std::string message;
};

struct CleanupOutcome {
  std::optional<CleanupFailure> failure;  // set: answer with this error
  Json result = Json::object();           // else: the answer
};

// Discards the preserved outputs of an Agora turn (given by the Agora layer).
using DiscardAgoraOutputs = std::function<void(const std::string& turn_id)>;

// The invalid-parameter text for the ids ("sessionId is required", "turnId is
// required"), or nullopt when both are non-blank.
std::optional<std::string> cleanup_ids_error(std::string_view session_id, std::string_view turn_id);

// Restores the turn's checkpoint `row` (nullopt: none recorded) in the session's
// shadow repository. `restored` in the answer is whether the restore succeeded.
CleanupOutcome cleanup_failed_turn(CheckpointManager& checkpoints, const std::string& session_id,
                                   const std::string& turn_id, const std::optional<store::TurnCheckpoint>& row,
                                   const DiscardAgoraOutputs& discard_agora_outputs = {});

}  // namespace tolva::guards
