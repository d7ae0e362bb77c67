// A turn's safety nets: the pre-turn checkpoint of its workspace (recorded so that a
// failed turn can be reverted), the turn's scope, and the scope snapshot and sweep
// around each leaf. All of it is fail-soft: a failure means no checkpoint or no sweep,
// never a failed turn.
// Threading: runs on the turn's thread; the checkpoint manager serialises the git work
// of one key, so concurrent turns of other sessions proceed in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guards/scope.h"
#include "pipeline/turn_services.h"
#include "turn/leaf_runner.h"
#include "turn/run_title.h"

namespace tolva::pipeline {

inline constexpr const char* CHECKPOINT_NODE_ID = "checkpoint";

// The size cap of untracked files in snapshots, from its setting (else the default).
int64_t checkpoint_max_file_bytes(const store::Store& store);

// Snapshots `root` in the session's shadow repository, labelled with the turn id, and
// records it in the store (no commit when the snapshot failed; a failure to record is
// ignored). Returns the run-graph note of the files the snapshot left out ("" when none
// or when there is no root or no checkpoint manager).
std::string take_turn_checkpoint(const TurnServices& services, const std::string& session_id,
                                 const std::string& turn_id, const std::optional<std::string>& root);

// Draws a non-empty checkpoint note as the completed node "checkpoint" of the running
// turn, with the given sequence number.
void draw_checkpoint_note(turn::RunGraphHub& hub, const std::string& session_id, const std::string& turn_id,
                          const turn::TitleHolder& holder, int64_t sequence, const std::string& note);

// The scopes a turn may bring of its own, most specific first; when one is present the
// inferred scope is not asked for. Agora and Ask turns fill theirs when those modes exist.
struct OwnScopes {
  std::optional<guards::ExecutionScope> agora;
  std::optional<guards::ExecutionScope> ask;
};

// The turn's scope: its own scope when it has one, else the scope inferred from the
// model message when the scope-guard setting holds (default on) and `auxiliary` is
// available for the OpenAI key, else the empty scope. Never null.
std::shared_ptr<guards::ExecutionScope> resolve_turn_scope(const TurnServices& services, const OwnScopes& own,
                                                           const std::shared_ptr<providers::AuxiliaryClient>& auxiliary,
                                                           std::string_view model_message,
                                                           const std::optional<std::string>& openai_key);

// Where a leaf runs and under which scope.
struct LeafScope {
  std::string session_id;
  std::string turn_id;
  int64_t depth = 0;
  std::optional<std::string> workspace;
  std::shared_ptr<const guards::ExecutionScope> scope;  // null: no scope
};

// Runs one leaf between a snapshot under the session's scope key and the sweep of
// what it changed out of scope; the sweep's notice ends the leaf's final text. Without
// an active scope, a workspace or a checkpoint manager the leaf runs as it is. An
// error of the leaf passes through unswept.
turn::LeafResult run_scoped_leaf(const TurnServices& services, const LeafScope& where,
                                 const std::function<turn::LeafResult()>& leaf);

}  // namespace tolva::pipeline
