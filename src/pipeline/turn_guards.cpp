#include "pipeline/turn_guards.h"

#include <exception>

#include "guards/checkpoints.h"
#include "guards/scope_inference.h"
#include "guards/scope_sweep.h"
#include "platform/log.h"
#include "platform/text.h"
#include "store/store.h"

namespace tolva::pipeline {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::logger("turn_guards"); }

bool scope_guard_enabled(const store::Store& store) {
  try {
    return text::truthy(store.get_setting(guards::SCOPE_GUARD_SETTING, true));
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

int64_t checkpoint_max_file_bytes(const store::Store& store) {
  try {
    return guards::max_file_bytes_from_setting(store.get_setting(guards::MAX_FILE_BYTES_SETTING));
  } catch (const std::exception&) {
    return guards::DEFAULT_MAX_FILE_BYTES;
  }
}

std::string take_turn_checkpoint(const TurnServices& services, const std::string& session_id,
                                 const std::string& turn_id, const std::optional<std::string>& root) {
  if (!services.checkpoints || !root || root->empty()) return "";
  guards::Snapshot snapshot = services.checkpoints->snapshot(session_id, *root, turn_id);
  try {
    services.store->record_turn_checkpoint(session_id, turn_id, snapshot.commit, *root);
  } catch (const std::exception& e) {
    logger()->warn("Could not record the turn checkpoint session_id={} turn_id={}: {}", session_id, turn_id,
                   e.what());
  }
  if (snapshot.left_out.empty()) return "";
  return guards::left_out_note(snapshot.left_out, checkpoint_max_file_bytes(*services.store));
}

void draw_checkpoint_note(turn::RunGraphHub& hub, const std::string& session_id, const std::string& turn_id,
                          const turn::TitleHolder& holder, int64_t sequence, const std::string& note) {
  if (note.empty()) return;
  Json node = hub.make_run_node(CHECKPOINT_NODE_ID, std::nullopt, sequence, "checkpoint",
                                std::string("files left out"), "checkpoint");
  hub.emit_run_event("node_started", session_id, turn_id, holder.title(), "running", node);
  node["detail"] = note;
  hub.complete_run_node(node);
  hub.emit_run_event("node_completed", session_id, turn_id, holder.title(), "running", node);
}

std::shared_ptr<guards::ExecutionScope> resolve_turn_scope(const TurnServices& services, const OwnScopes& own,
                                                           const std::shared_ptr<providers::AuxiliaryClient>& auxiliary,
                                                           std::string_view model_message,
                                                           const std::optional<std::string>& openai_key) {
  if (own.agora) return std::make_shared<guards::ExecutionScope>(*own.agora);
  if (own.ask) return std::make_shared<guards::ExecutionScope>(*own.ask);
  bool enabled = services.store && scope_guard_enabled(*services.store);
  return std::make_shared<guards::ExecutionScope>(
      guards::inferred_turn_scope(enabled, auxiliary, model_message, openai_key));
}

turn::LeafResult run_scoped_leaf(const TurnServices& services, const LeafScope& where,
                                 const std::function<turn::LeafResult()>& leaf) {
  if (!services.checkpoints || !where.scope || !where.scope->active()) return leaf();
  std::optional<std::string> snapshot = guards::snapshot_before_leaf(
      *services.checkpoints, *where.scope, where.session_id, where.turn_id, where.depth, where.workspace);
  turn::LeafResult result = leaf();
  guards::sweep_leaf_scope(*services.checkpoints, guards::scope_key(where.session_id), where.workspace, snapshot,
                           *where.scope, result.final_text);
  return result;
}

}  // namespace tolva::pipeline
