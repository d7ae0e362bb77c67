// The Actions timeline (agent_actions) and the file access log.
#include "store/turn_records.h"

#include <sys/stat.h>

#include <map>

#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/ids.h"
#include "store/internal.h"
#include "store/store.h"

namespace tolva::store {

// --- agent actions --------------------------------------------------------------------

AgentAction Store::record_agent_action(const AgentAction& a) {
  std::string id = a.id && !a.id->empty() ? *a.id : ids::hex32();
  std::optional<std::string> path;
  if (a.path && !a.path->empty()) path = detail::resolve_path(*a.path);
  double now = detail::now();
  return detail::write_tx(*pool_, [&](sql::Connection& conn) {
    int64_t sequence = 0;
    if (a.sequence) {
      sequence = *a.sequence;
    } else {
      auto row = conn.query(
          "SELECT COALESCE(MAX(sequence), 0) + 1 FROM agent_actions WHERE session_id = ? AND turn_id = ?",
          a.session_id, a.turn_id);
      if (row.next()) sequence = row.opt_integer_at(0).value_or(1);
    }
    // An update replaces the identity and state columns, keeps what the first
    // record held where the new value is null, and never moves the row in the
    // timeline (sequence) or changes when it started (created_at).
    auto stmt = conn.prepare(
        "INSERT INTO agent_actions (id, session_id, turn_id, source_session_id, source_turn_id, category, "
        "status, title, subtitle, tool_name, arguments_preview, result_preview, error_preview, model_node_id, "
        "group_node_id, tool_call_id, tool_call_index, sequence, path, display_path, file_existed_before, "
        "open_available, diff_available, show_created_content_as_green, created_at, completed_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, turn_id = excluded.turn_id, "
        "source_session_id = excluded.source_session_id, source_turn_id = excluded.source_turn_id, "
        "category = excluded.category, status = excluded.status, title = excluded.title, "
        "tool_name = excluded.tool_name, tool_call_id = excluded.tool_call_id, "
        "completed_at = excluded.completed_at, "
        "subtitle = COALESCE(excluded.subtitle, subtitle), "
        "arguments_preview = COALESCE(excluded.arguments_preview, arguments_preview), "
        "result_preview = COALESCE(excluded.result_preview, result_preview), "
        "error_preview = COALESCE(excluded.error_preview, error_preview), "
        "model_node_id = COALESCE(excluded.model_node_id, model_node_id), "
        "group_node_id = COALESCE(excluded.group_node_id, group_node_id), "
        "tool_call_index = COALESCE(excluded.tool_call_index, tool_call_index), "
        "path = COALESCE(excluded.path, path), display_path = COALESCE(excluded.display_path, display_path), "
        "file_existed_before = COALESCE(excluded.file_existed_before, file_existed_before), "
        "open_available = COALESCE(excluded.open_available, open_available), "
        "diff_available = COALESCE(excluded.diff_available, diff_available), "
        "show_created_content_as_green = COALESCE(excluded.show_created_content_as_green, "
        "show_created_content_as_green)");
    stmt.bind(id, a.session_id, a.turn_id, a.source_session_id, a.source_turn_id, a.category, a.status, a.title,
              a.subtitle, a.tool_name, a.arguments_preview, a.result_preview, a.error_preview, a.model_node_id,
              a.group_node_id, a.tool_call_id, a.tool_call_index, sequence, path, a.display_path,
              a.file_existed_before, a.open_available, a.diff_available, a.show_created_content_as_green,
              a.created_at.value_or(now), a.completed_at.value_or(now));
    stmt.run();
    auto row = conn.query("SELECT * FROM agent_actions WHERE id = ?", id);
    row.next();
    return detail::read_action(row);
  });
}

std::vector<AgentAction> Store::list_agent_actions(std::string_view session_id, std::string_view turn_id) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) {
    std::vector<AgentAction> out;
    auto row = conn.query(
        "SELECT * FROM agent_actions WHERE session_id = ? AND turn_id = ? ORDER BY sequence, created_at, id",
        session_id, turn_id);
    while (row.next()) out.push_back(detail::read_action(row));
    return out;
  });
}

Json detail::actions_by_turn_json(sql::Connection& conn, std::string_view session_id) {
  // Turns appear in the order they started; rows within a turn in timeline order.
  std::vector<std::string> turn_order;
  std::map<std::string, Json> by_turn;
  auto row = conn.query(
      "SELECT a.*, (SELECT MIN(b.created_at) FROM agent_actions b WHERE b.session_id = a.session_id "
      "AND b.turn_id = a.turn_id) AS turn_started FROM agent_actions a WHERE a.session_id = ? "
      "ORDER BY turn_started, a.turn_id, a.sequence, a.created_at, a.id",
      session_id);
  while (row.next()) {
    AgentAction action = read_action(row);
    auto [it, inserted] = by_turn.try_emplace(action.turn_id, Json::array());
    if (inserted) turn_order.push_back(action.turn_id);
    it->second.push_back(action.to_json());
  }
  Json out = Json::object();
  for (const auto& turn : turn_order) out[turn] = std::move(by_turn[turn]);
  return out;
}

Json Store::get_agent_actions_by_turn(std::string_view session_id) const {
  return detail::read_tx(*pool_,
                         [&](sql::Connection& conn) { return detail::actions_by_turn_json(conn, session_id); });
}

// --- file access log --------------------------------------------------------------------

namespace {

FileAccess read_access(const sql::Statement& row) {
  FileAccess f;
  f.id = row.opt_integer("id");
  f.session_id = row.text("session_id");
  f.turn_id = row.opt_text("turn_id");
  f.display_session_id = row.opt_text("display_session_id");
  f.display_turn_id = row.opt_text("display_turn_id");
  f.model_node_id = row.opt_text("model_node_id");
  f.group_node_id = row.opt_text("group_node_id");
  f.tool_call_id = row.opt_text("tool_call_id");
  f.tool_call_index = row.opt_integer("tool_call_index");
  f.tool_name = row.text("tool_name");
  f.action = row.text("action");
  f.path = row.text("path");
  f.existed_before = row.opt_bool("existed_before");
  f.content_hash = row.opt_text("content_hash");
  f.mtime_ns = row.opt_integer("mtime_ns");
  f.size = row.opt_integer("size");
  f.created_at = row.real("created_at");
  return f;
}

// Hash, size and modification time of what is at the path now; all absent when the
// file cannot be read or the path cannot be examined.
void stamp(FileAccess& f) {
  struct stat st {};
  if (::stat(f.path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    auto bytes = tolva::fs::read_file(f.path);
    if (!bytes) return;
    f.content_hash = encoding::sha256_hex(*bytes);
  }
  f.size = static_cast<int64_t>(st.st_size);
  f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Json path_counts(sql::Statement& row, const char* count_key, bool with_existed) {
  Json out = Json::array();
  while (row.next()) {
    Json item = {{"path", row.text("path")}, {"createdAt", row.real("latest")}, {count_key, row.integer("n")}};
    if (with_existed) {
      auto existed = row.opt_bool("existed_before");
      item["existedBefore"] = existed ? Json(*existed) : Json(nullptr);
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

FileAccess Store::record_file_access(const FileAccess& access) {
  FileAccess f = access;
  f.id.reset();
  f.path = detail::resolve_path(access.path);
  f.content_hash.reset();
  f.size.reset();
  f.mtime_ns.reset();
  stamp(f);
  f.created_at = detail::now();
  detail::write_tx(*pool_, [&](sql::Connection& conn) {
    conn.run(
        "INSERT INTO file_access_log (session_id, turn_id, display_session_id, display_turn_id, model_node_id, "
        "group_node_id, tool_call_id, tool_call_index, tool_name, action, path, existed_before, content_hash, "
        "mtime_ns, size, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        f.session_id, f.turn_id, f.display_session_id, f.display_turn_id, f.model_node_id, f.group_node_id,
        f.tool_call_id, f.tool_call_index, f.tool_name, f.action, f.path, f.existed_before, f.content_hash,
        f.mtime_ns, f.size, f.created_at);
  });
  return f;
}

std::vector<FileAccess> Store::list_file_accesses_for_tool_call(std::string_view display_session_id,
                                                                std::string_view display_turn_id,
                                                                const std::optional<std::string>& tool_call_id,
                                                                std::optional<int64_t> tool_call_index) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) {
    std::vector<FileAccess> out;
    auto row = conn.query(
        "SELECT * FROM file_access_log WHERE COALESCE(display_session_id, session_id) = ?1 "
        "AND COALESCE(display_turn_id, turn_id) = ?2 AND tool_call_id IS ?3 "
        "AND (?4 IS NULL OR tool_call_index = ?4) ORDER BY created_at, id",
        display_session_id, display_turn_id, tool_call_id, tool_call_index);
    while (row.next()) out.push_back(read_access(row));
    return out;
  });
}

bool Store::file_touched_in_turn(std::string_view session_id, std::string_view turn_id, std::string_view path,
                                 const std::optional<std::string>& action) const {
  std::string resolved = detail::resolve_path(path);
  return detail::read_tx(*pool_, [&](sql::Connection& conn) {
    auto row = conn.query(
        "SELECT 1 FROM file_access_log WHERE session_id = ?1 AND turn_id = ?2 AND path = ?3 "
        "AND (?4 IS NULL OR action = ?4) LIMIT 1",
        session_id, turn_id, resolved, action);
    return row.next();
  });
}

std::optional<Json> Store::latest_file_read(std::string_view session_id, std::string_view path) const {
  std::string resolved = detail::resolve_path(path);
  return detail::read_tx(*pool_, [&](sql::Connection& conn) -> std::optional<Json> {
    auto row = conn.query(
        "SELECT * FROM file_access_log WHERE session_id = ? AND path = ? "
        "AND action IN ('read', 'search_match', 'write') ORDER BY created_at DESC, id DESC LIMIT 1",
        session_id, resolved);
    if (!row.next()) return std::nullopt;
    Json full = read_access(row).to_json();
    Json out = Json::object();
    for (const char* key :
         {"sessionId", "turnId", "toolName", "action", "path", "contentHash", "mtimeNs", "size", "createdAt"}) {
      out[key] = full[key];
    }
    return out;
  });
}

Json Store::turn_written_paths(std::string_view session_id, std::string_view turn_id) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) {
    auto row = conn.query(
        "SELECT path, MAX(created_at) AS latest, COUNT(*) AS n FROM file_access_log "
        "WHERE session_id = ? AND turn_id = ? AND action = 'write' GROUP BY path ORDER BY latest, path",
        session_id, turn_id);
    return path_counts(row, "writeCount", false);
  });
}

Json Store::turn_declared_paths(std::string_view display_session_id, std::string_view display_turn_id) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) {
    auto row = conn.query(
        "SELECT path, MAX(created_at) AS latest, COUNT(*) AS n FROM file_access_log "
        "WHERE COALESCE(display_session_id, session_id) = ? AND COALESCE(display_turn_id, turn_id) = ? "
        "AND action = 'deliver' GROUP BY path ORDER BY latest, path",
        display_session_id, display_turn_id);
    return path_counts(row, "declareCount", false);
  });
}

Json Store::turn_display_written_paths(std::string_view display_session_id, std::string_view display_turn_id) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) {
    auto row = conn.query(
        "WITH shown AS (SELECT * FROM file_access_log WHERE COALESCE(display_session_id, session_id) = ?1 "
        "AND COALESCE(display_turn_id, turn_id) = ?2 AND action = 'write') "
        "SELECT s.path, MAX(s.created_at) AS latest, COUNT(*) AS n, "
        "(SELECT f.existed_before FROM shown f WHERE f.path = s.path ORDER BY f.created_at, f.id LIMIT 1) "
        "AS existed_before FROM shown s GROUP BY s.path ORDER BY latest, s.path",
        display_session_id, display_turn_id);
    return path_counts(row, "writeCount", true);
  });
}

}  // namespace tolva::store
