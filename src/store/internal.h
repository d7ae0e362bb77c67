// Private helpers shared by the store's source files: one-transaction operation
// runners, row readers and the small pieces several tables need. Not part of the
// store's interface; include only from src/store/*.cpp.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/json_text.h"
#include "store/connection_pool.h"
#include "store/records.h"
#include "store/sqlite.h"
#include "store/turn_records.h"

namespace tolva::store::detail {

// Runs `f(conn)` inside one transaction that commits when `f` returns and rolls back
// when it throws.
template <typename F>
auto in_transaction(sql::Connection& conn, sql::Transaction::Mode mode, F&& f) {
  sql::Transaction tx(conn, mode);
  if constexpr (std::is_void_v<decltype(f(conn))>) {
    f(conn);
    tx.commit();
  } else {
    auto result = f(conn);
    tx.commit();
    return result;
  }
}
// The same on a connection borrowed from the pool.
template <typename F>
auto in_transaction(sql::ConnectionPool& pool, sql::Transaction::Mode mode, F&& f) {
  auto lease = pool.acquire();
  return in_transaction(*lease, mode, std::forward<F>(f));
}
template <typename F>
auto write_tx(sql::ConnectionPool& pool, F&& f) {
  return in_transaction(pool, sql::Transaction::Mode::Write, std::forward<F>(f));
}
template <typename F>
auto read_tx(sql::ConnectionPool& pool, F&& f) {
  return in_transaction(pool, sql::Transaction::Mode::Read, std::forward<F>(f));
}
// A read on a connection opened for it and closed after it, for reads of a whole
// history: what SQLite allocates while reading (buffers of the statements, cached
// pages) goes away with the connection, instead of outliving the rows the caller
// frees and so keeping that heap from shrinking.
template <typename F>
auto read_tx_alone(const std::filesystem::path& db, F&& f) {
  sql::Connection conn(db);
  return in_transaction(conn, sql::Transaction::Mode::Read, std::forward<F>(f));
}

double now();

// JSON text in the stored byte form; a null value gives nullopt (a NULL column).
std::optional<std::string> stored_or_null(const Json& value);
// Decodes a JSON column; NULL, empty or undecodable text gives `fallback`.
Json decode_or(const std::optional<std::string>& text, Json fallback);

// Absolute path with symbolic links followed as far as the path exists.
std::string resolve_path(std::string_view path);

// Row readers over `SELECT *`-style rows.
SessionRecord read_session(const sql::Statement& row);
MessageRecord read_message(const sql::Statement& row);
AgentAction read_action(const sql::Statement& row);
SessionArtifact read_artifact(const sql::Statement& row);

std::optional<SessionRecord> find_session(sql::Connection& conn, std::string_view id);
// The row, or NotFoundError "Session not found: {id}".
SessionRecord require_session(sql::Connection& conn, std::string_view id);
std::vector<MessageRecord> session_messages(sql::Connection& conn, std::string_view session_id);

// Copies the source's output files, reasoning and actions of those turns into the
// target; each step skips what the target already has, so running it twice is safe.
void copy_turn_chips(sql::Connection& conn, std::string_view source_id, std::string_view target_id,
                     const std::set<std::string>& turn_ids);

// Records that the store builds in more than one file.
Json run_graphs_json(sql::Connection& conn, std::string_view session_id, bool light, int keep_recent);
Json actions_by_turn_json(sql::Connection& conn, std::string_view session_id);
Json artifacts_json(sql::Connection& conn, std::string_view session_id);
Json reasoning_json(sql::Connection& conn, std::string_view session_id);

}  // namespace tolva::store::detail
