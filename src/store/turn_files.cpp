// Registered output files of a turn, pre-edit baselines and pre-turn checkpoints.
#include "store/internal.h"
#include "store/store.h"

namespace tolva::store {

SessionArtifact Store::record_session_artifact(std::string_view session_id, const SessionArtifact& artifact) {
  SessionArtifact out = artifact;
  out.created_at = detail::now();
  if (out.origin.empty()) out.origin = "promoted";
  detail::write_tx(*pool_, [&](sql::Connection& conn) {
    detail::require_session(conn, session_id);
    conn.run(
        "INSERT INTO session_artifacts (session_id, turn_id, path, name, mime_type, origin, size, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(session_id, turn_id, path) DO UPDATE SET "
        "name = excluded.name, mime_type = excluded.mime_type, origin = excluded.origin, size = excluded.size, "
        "created_at = excluded.created_at",
        session_id, out.turn_id, out.path, out.name, out.mime_type, out.origin, out.size, out.created_at);
  });
  return out;
}

bool Store::is_registered_artifact(std::string_view path) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) {
    return conn.query("SELECT 1 FROM session_artifacts WHERE path = ? LIMIT 1", path).next();
  });
}

Json detail::artifacts_json(sql::Connection& conn, std::string_view session_id) {
  Json out = Json::array();
  auto row = conn.query("SELECT * FROM session_artifacts WHERE session_id = ? ORDER BY created_at, id", session_id);
  while (row.next()) out.push_back(read_artifact(row).to_json());
  return out;
}

std::vector<SessionArtifact> Store::list_session_artifacts(std::string_view session_id) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) {
    std::vector<SessionArtifact> out;
    auto row =
        conn.query("SELECT * FROM session_artifacts WHERE session_id = ? ORDER BY created_at, id", session_id);
    while (row.next()) out.push_back(detail::read_artifact(row));
    return out;
  });
}

void Store::capture_file_baseline(std::string_view session_id, std::string_view turn_id, std::string_view path,
                                  std::string_view content, bool existed) {
  detail::write_tx(*pool_, [&](sql::Connection& conn) {
    // Only the turn's first edit of a path is the baseline.
    conn.run(
        "INSERT OR IGNORE INTO file_baselines (session_id, turn_id, path, content, existed, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        session_id, turn_id, path, content, existed, detail::now());
  });
}

std::optional<FileBaseline> Store::get_file_baseline(std::string_view session_id, std::string_view turn_id,
                                                     std::string_view path) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) -> std::optional<FileBaseline> {
    auto row = conn.query("SELECT content, existed FROM file_baselines WHERE session_id = ? AND turn_id = ? AND path = ?",
                          session_id, turn_id, path);
    if (!row.next()) return std::nullopt;
    return FileBaseline{row.text("content"), row.integer("existed") != 0};
  });
}

void Store::record_turn_checkpoint(std::string_view session_id, std::string_view turn_id,
                                   const std::optional<std::string>& pre_sha, std::string_view root_path,
                                   const std::optional<std::string>& agora_prefix) {
  detail::write_tx(*pool_, [&](sql::Connection& conn) {
    conn.run(
        "INSERT OR REPLACE INTO turn_checkpoints (session_id, turn_id, pre_sha, root_path, created_at, "
        "agora_prefix) VALUES (?, ?, ?, ?, ?, ?)",
        session_id, turn_id, pre_sha, root_path, detail::now(), agora_prefix);
  });
}

std::optional<TurnCheckpoint> Store::get_turn_checkpoint(std::string_view session_id, std::string_view turn_id) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) -> std::optional<TurnCheckpoint> {
    auto row = conn.query("SELECT * FROM turn_checkpoints WHERE session_id = ? AND turn_id = ?", session_id, turn_id);
    if (!row.next()) return std::nullopt;
    return TurnCheckpoint{row.opt_text("pre_sha"), row.text("root_path"), row.real("created_at"),
                          row.opt_text("agora_prefix")};
  });
}

}  // namespace tolva::store
