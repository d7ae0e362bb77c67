// The database shape and the start-up sequence that brings any older database up to
// it: journal mode, schema, column migrations, workspace backfill and the one-time
// branch/fork chip repair.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "store/internal.h"
#include "store/store.h"

namespace tolva::store {

namespace {

using sql::Connection;
using sql::Sql;

// Creation never alters an existing table; columns added later come from the
// migrations below (context_ledger among them, even on a new database).
constexpr Sql SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS state_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  title TEXT,
  model TEXT,
  provider TEXT,
  workspace_path TEXT,
  parent_session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  forked_from TEXT,
  forked_at REAL,
  system_prompt TEXT,
  cached_system_prompt TEXT,
  context_summary TEXT,
  compacted_through_id INTEGER,
  compaction_count INTEGER NOT NULL DEFAULT 0,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  branched_at REAL,
  end_reason TEXT,
  pinned_at REAL,
  archived_at REAL,
  message_count INTEGER NOT NULL DEFAULT 0,
  agora_group_id TEXT,
  agora_label TEXT,
  agora_order INTEGER
);
CREATE TABLE IF NOT EXISTS agora_groups (
  id TEXT PRIMARY KEY,
  anchor_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  turn_index INTEGER NOT NULL,
  created_at REAL NOT NULL,
  docs_dir TEXT
);
CREATE TABLE IF NOT EXISTS agora_members (
  group_id TEXT NOT NULL REFERENCES agora_groups(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  member_order INTEGER NOT NULL,
  provider TEXT,
  model TEXT,
  PRIMARY KEY (group_id, session_id)
);
CREATE TABLE IF NOT EXISTS agora_review_snapshots (
  id TEXT PRIMARY KEY,
  group_id TEXT NOT NULL REFERENCES agora_groups(id) ON DELETE CASCADE,
  created_at REAL NOT NULL,
  manifest_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS agora_review_turns (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  turn_id TEXT NOT NULL,
  group_id TEXT NOT NULL REFERENCES agora_groups(id) ON DELETE CASCADE,
  snapshot_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  created_at REAL NOT NULL,
  PRIMARY KEY (session_id, turn_id)
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  tool_call_id TEXT,
  tool_calls TEXT,
  tool_name TEXT,
  created_at REAL NOT NULL,
  token_count INTEGER,
  finish_reason TEXT,
  turn_id TEXT
);
CREATE TABLE IF NOT EXISTS run_graphs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  turn_id TEXT NOT NULL,
  title TEXT,
  status TEXT,
  nodes TEXT NOT NULL,
  updated_at REAL NOT NULL,
  UNIQUE (session_id, turn_id)
);
CREATE TABLE IF NOT EXISTS turn_reasoning (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  turn_id TEXT NOT NULL,
  reasoning TEXT NOT NULL,
  updated_at REAL NOT NULL,
  UNIQUE (session_id, turn_id)
);
CREATE TABLE IF NOT EXISTS agent_actions (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  source_session_id TEXT,
  source_turn_id TEXT,
  category TEXT NOT NULL,
  status TEXT NOT NULL,
  title TEXT NOT NULL,
  subtitle TEXT,
  tool_name TEXT,
  arguments_preview TEXT,
  result_preview TEXT,
  error_preview TEXT,
  model_node_id TEXT,
  group_node_id TEXT,
  tool_call_id TEXT,
  tool_call_index INTEGER,
  sequence INTEGER NOT NULL,
  path TEXT,
  display_path TEXT,
  file_existed_before INTEGER,
  open_available INTEGER,
  diff_available INTEGER,
  show_created_content_as_green INTEGER,
  created_at REAL NOT NULL,
  completed_at REAL
);
CREATE TABLE IF NOT EXISTS memory_items (
  id TEXT PRIMARY KEY,
  target TEXT NOT NULL DEFAULT 'memory',
  content TEXT NOT NULL,
  tags TEXT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS file_access_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  turn_id TEXT,
  display_session_id TEXT,
  display_turn_id TEXT,
  model_node_id TEXT,
  group_node_id TEXT,
  tool_call_id TEXT,
  tool_call_index INTEGER,
  tool_name TEXT NOT NULL,
  action TEXT NOT NULL,
  path TEXT NOT NULL,
  existed_before INTEGER,
  content_hash TEXT,
  mtime_ns INTEGER,
  size INTEGER,
  created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS session_artifacts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  turn_id TEXT NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  mime_type TEXT,
  origin TEXT NOT NULL,
  size INTEGER,
  created_at REAL NOT NULL,
  UNIQUE (session_id, turn_id, path)
);
CREATE TABLE IF NOT EXISTS file_baselines (
  session_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  path TEXT NOT NULL,
  content TEXT NOT NULL,
  existed INTEGER NOT NULL,
  created_at REAL NOT NULL,
  PRIMARY KEY (session_id, turn_id, path)
);
CREATE TABLE IF NOT EXISTS turn_checkpoints (
  session_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  pre_sha TEXT,
  root_path TEXT NOT NULL,
  created_at REAL NOT NULL,
  agora_prefix TEXT,
  PRIMARY KEY (session_id, turn_id)
);
CREATE TABLE IF NOT EXISTS todos (
  id TEXT PRIMARY KEY,
  session_id TEXT,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS cronjobs (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  prompt TEXT NOT NULL,
  schedule TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  last_run_at REAL
);
CREATE TABLE IF NOT EXISTS spawned_processes (
  pid INTEGER PRIMARY KEY,
  command TEXT NOT NULL,
  lstart TEXT NOT NULL,
  session_id TEXT,
  created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agora_groups_anchor ON agora_groups(anchor_session_id);
CREATE INDEX IF NOT EXISTS idx_agora_members_session ON agora_members(session_id);
CREATE INDEX IF NOT EXISTS idx_run_graphs_session ON run_graphs(session_id, updated_at);
CREATE INDEX IF NOT EXISTS idx_agent_actions_session_turn ON agent_actions(session_id, turn_id, sequence, created_at);
CREATE INDEX IF NOT EXISTS idx_agent_actions_source_turn ON agent_actions(source_session_id, source_turn_id, sequence, created_at);
CREATE INDEX IF NOT EXISTS idx_agent_actions_path ON agent_actions(path, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_updated_at ON sessions(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_messages_session_id ON messages(session_id, id);
CREATE INDEX IF NOT EXISTS idx_file_access_log_session_path ON file_access_log(session_id, path, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_file_access_log_display_turn ON file_access_log(display_session_id, display_turn_id, created_at ASC);
CREATE INDEX IF NOT EXISTS idx_session_artifacts_session ON session_artifacts(session_id, turn_id, created_at);
)SQL";

// A column that older databases may lack, with the statement that adds it.
struct ColumnMigration {
  // Must name the same table and column as the statement in `add`: add_missing decides by these
  // two fields and then runs the statement without comparing them.
  const char* table;
  // Compared letter for letter with the name SQLite reports. SQLite itself ignores case in column
  // names, so a spelling that differs only in case would look missing here and the ALTER would
  // then fail as a duplicate.
  const char* column;
  Sql add;
};

// Columns file_access_log gained after its first release. They must exist before the
// schema creates idx_file_access_log_display_turn, which names two of them.
constexpr ColumnMigration FILE_ACCESS_COLUMNS[] = {
    {"file_access_log", "display_session_id", "ALTER TABLE file_access_log ADD COLUMN display_session_id TEXT"},
    {"file_access_log", "display_turn_id", "ALTER TABLE file_access_log ADD COLUMN display_turn_id TEXT"},
    {"file_access_log", "model_node_id", "ALTER TABLE file_access_log ADD COLUMN model_node_id TEXT"},
    {"file_access_log", "group_node_id", "ALTER TABLE file_access_log ADD COLUMN group_node_id TEXT"},
    {"file_access_log", "tool_call_id", "ALTER TABLE file_access_log ADD COLUMN tool_call_id TEXT"},
    {"file_access_log", "tool_call_index", "ALTER TABLE file_access_log ADD COLUMN tool_call_index INTEGER"},
    {"file_access_log", "existed_before", "ALTER TABLE file_access_log ADD COLUMN existed_before INTEGER"},
};

// The names added from this list matter to init_db, which fills forked_at when that column has
// just appeared. forked_from stands in the same list, so both columns exist by the time that
// update runs.
constexpr ColumnMigration SESSION_COLUMNS[] = {
    {"sessions", "pinned_at", "ALTER TABLE sessions ADD COLUMN pinned_at REAL"},
    {"sessions", "workspace_path", "ALTER TABLE sessions ADD COLUMN workspace_path TEXT"},
    // Added without a foreign key, as older builds had it; deletes walk the
    // descendants themselves, so nothing relies on the key.
    {"sessions", "parent_session_id", "ALTER TABLE sessions ADD COLUMN parent_session_id TEXT"},
    {"sessions", "branched_at", "ALTER TABLE sessions ADD COLUMN branched_at REAL"},
    {"sessions", "forked_from", "ALTER TABLE sessions ADD COLUMN forked_from TEXT"},
    {"sessions", "forked_at", "ALTER TABLE sessions ADD COLUMN forked_at REAL"},
    {"sessions", "end_reason", "ALTER TABLE sessions ADD COLUMN end_reason TEXT"},
};

// messages.turn_id has to be in place before the chip repair, which matches turns between two
// sessions by that column.
constexpr ColumnMigration LATER_COLUMNS[] = {
    {"cronjobs", "last_run_at", "ALTER TABLE cronjobs ADD COLUMN last_run_at REAL"},
    {"messages", "turn_id", "ALTER TABLE messages ADD COLUMN turn_id TEXT"},
};

// SQLite accepts a new NOT NULL column only with a default that is not NULL, because existing rows
// need a value at once. That is why compaction_count and target carry one here; a further NOT NULL
// column needs the same.
constexpr ColumnMigration CONTEXT_COLUMNS[] = {
    {"sessions", "context_summary", "ALTER TABLE sessions ADD COLUMN context_summary TEXT"},
    {"sessions", "compacted_through_id", "ALTER TABLE sessions ADD COLUMN compacted_through_id INTEGER"},
    {"sessions", "compaction_count",
     "ALTER TABLE sessions ADD COLUMN compaction_count INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "context_ledger", "ALTER TABLE sessions ADD COLUMN context_ledger TEXT"},
    {"sessions", "agora_group_id", "ALTER TABLE sessions ADD COLUMN agora_group_id TEXT"},
    {"sessions", "agora_label", "ALTER TABLE sessions ADD COLUMN agora_label TEXT"},
    {"sessions", "agora_order", "ALTER TABLE sessions ADD COLUMN agora_order INTEGER"},
    {"turn_checkpoints", "agora_prefix", "ALTER TABLE turn_checkpoints ADD COLUMN agora_prefix TEXT"},
    {"agora_groups", "docs_dir", "ALTER TABLE agora_groups ADD COLUMN docs_dir TEXT"},
    {"memory_items", "target", "ALTER TABLE memory_items ADD COLUMN target TEXT NOT NULL DEFAULT 'memory'"},
};

// Tables of a feature that was removed.
constexpr Sql DROP_OBSOLETE = R"SQL(
DROP TABLE IF EXISTS kanban_tasks;
DROP TABLE IF EXISTS kanban_links;
DROP TABLE IF EXISTS kanban_comments;
DROP TABLE IF EXISTS kanban_events;
DROP TABLE IF EXISTS kanban_runs;
)SQL";

// Key in state_meta whose mere presence means the repair has run; the value beside it is not
// looked at. Changing this text would make the repair run once more on every database.
constexpr const char* CHIP_REPAIR_MARKER = "backfill_branch_fork_turn_state";

// The table's column names; nullopt when there is no such table (a table has at
// least one column).
std::optional<std::set<std::string>> table_columns(Connection& conn, std::string_view table) {
  std::set<std::string> names;
  auto row = conn.query("SELECT name FROM pragma_table_info(?)", table);
  while (row.next()) names.insert(row.text("name"));
  // Keeps "no such table" apart from "column missing", so that add_missing can skip the table
  // instead of running an ALTER that would fail.
  if (names.empty()) return std::nullopt;
  return names;
}

// Adds each missing column of a table that exists; returns the columns it added. Each
// table's columns are read once, and what is added is noted as it goes.
template <size_t N>
std::vector<std::string> add_missing(Connection& conn, const ColumnMigration (&migrations)[N]) {
  // Holds bare column names without their table, in the order of the list. A caller that looks a
  // name up in it has to know that the name belongs to one table of that list.
  std::vector<std::string> added;
  // The keys are views of the string literals in the migration arrays, which live as long as the
  // program. An absent table is remembered too, as nullopt, so it is not asked about again.
  std::map<std::string_view, std::optional<std::set<std::string>>> tables;
  for (const auto& m : migrations) {
    auto it = tables.find(m.table);
    if (it == tables.end()) it = tables.emplace(m.table, table_columns(conn, m.table)).first;
    auto& columns = it->second;
    // Two reasons to pass on: the table does not exist, or it already has the column. The second
    // makes the whole pass repeatable: on a database that is up to date nothing is executed and
    // the returned list is empty.
    if (!columns || columns->count(m.column)) continue;
    conn.exec(m.add);
    // Keeps the remembered set in step with the table, so a column listed twice would be added
    // once and then skipped.
    columns->insert(m.column);
    added.push_back(m.column);
  }
  return added;
}

// Tries WAL first and falls back to a rollback journal. It has to run outside a transaction,
// because SQLite does not switch into or out of WAL within one; init_db therefore calls it before
// opening its own.
void set_journal_mode(Connection& conn) {
  try {
    auto stmt = conn.prepare("PRAGMA journal_mode=WAL");
    if (stmt.next() && stmt.text("journal_mode") == "wal") return;
  } catch (const sql::DatabaseError&) {
  }
  // A file system that cannot hold the shared-memory index refuses WAL.
  conn.exec("PRAGMA journal_mode=DELETE");
}

// Goes through the sessions that came from another one and hands each the chips of the turns it
// shares with its source. The parent is preferred as source and forked_from is used when the
// parent is NULL or empty: parent '' with forked_from 'a' gives 'a', while parent 'p' with
// forked_from 'a' gives 'p'. It needs the migrated session columns and messages.turn_id, so it
// must follow the migrations.
void run_chip_repair(Connection& conn) {
  auto has_marker = conn.query("SELECT 1 FROM state_meta WHERE key = ?", CHIP_REPAIR_MARKER);
  // The marker is written by the same transaction as the copies, so finding it means that an
  // earlier run was committed as a whole.
  if (has_marker.next()) return;
  // Oldest first, so a branch of a branch receives what its own parent has just got.
  auto rows = conn.query(
      "SELECT id, COALESCE(NULLIF(parent_session_id, ''), forked_from) AS source_id FROM sessions "
      "WHERE COALESCE(parent_session_id, '') <> '' OR COALESCE(forked_from, '') <> '' "
      "ORDER BY created_at, id");
  // The pairs are read to the end before the first copy, so the walk over sessions is finished
  // when writing starts. Their order is kept, since the copying depends on it.
  std::vector<std::pair<std::string, std::string>> pairs;
  while (rows.next()) pairs.emplace_back(rows.text("id"), rows.text("source_id"));
  for (const auto& [target, source] : pairs) {
    // Only turn ids found in the messages of both sessions qualify. If the source has turns t1, t2
    // and t3 and the branch has t1, t2 and t9, the set is t1 and t2; t9 arose in the branch and is
    // left alone. Messages without a turn id do not take part.
    std::set<std::string> shared;
    auto turns = conn.query(
        "SELECT DISTINCT turn_id FROM messages WHERE session_id = ? AND COALESCE(turn_id, '') <> '' "
        "AND turn_id IN (SELECT turn_id FROM messages WHERE session_id = ?)",
        target, source);
    while (turns.next()) shared.insert(turns.text("turn_id"));
    detail::copy_turn_chips(conn, source, target, shared);
  }
  // Written even when no session needed a repair, so a new database is marked on its first start
  // and later branches are not revisited.
  conn.run("INSERT OR REPLACE INTO state_meta (key, value) VALUES (?, '1')", CHIP_REPAIR_MARKER);
}

}  // namespace

// The order of the steps is the contract here. The journal mode comes before the transaction; the
// file_access_log columns come before the schema, whose index names them; the other migrations
// follow the schema, so that the tables they alter exist; the backfill and the chip repair come
// last because they read migrated columns. Apart from the journal mode, all of it is one write
// transaction. Each step may meet a database that is already up to date, as this sequence does not
// test a version first.
void Store::init_db() {
  auto opened = std::make_unique<sql::Connection>(db_path_);
  sql::Connection& conn = *opened;
  // Takes effect directly on the database file and is not part of the transaction below.
  set_journal_mode(conn);
  sql::Transaction tx(conn, sql::Transaction::Mode::Write);
  // CREATE TABLE IF NOT EXISTS leaves an old file_access_log as it is, and the CREATE INDEX in the
  // same script would then fail on display_session_id or display_turn_id. On a new database the
  // table is not there yet and the script creates it complete.
  if (conn.has_table("file_access_log")) add_missing(conn, FILE_ACCESS_COLUMNS);
  conn.exec(SCHEMA);

  auto added = add_missing(conn, SESSION_COLUMNS);
  // Fills forked_at only on the start that adds the column; afterwards it is no longer in the
  // list. Older forks take their creation time, so a fork created at 100 gets forked_at 100. A new
  // database has the column from the schema and skips this, which keeps values written later from
  // being overwritten.
  if (std::find(added.begin(), added.end(), "forked_at") != added.end()) {
    conn.run("UPDATE sessions SET forked_at = created_at WHERE forked_from IS NOT NULL");
  }
  add_missing(conn, LATER_COLUMNS);
  add_missing(conn, FILE_ACCESS_COLUMNS);
  add_missing(conn, CONTEXT_COLUMNS);
  conn.exec(DROP_OBSOLETE);

  // Every session works somewhere: older rows get their managed output folder. The
  // folder itself is made when something is written there.
  std::vector<std::string> bare;
  auto rows = conn.query("SELECT id FROM sessions WHERE workspace_path IS NULL OR workspace_path = ''");
  while (rows.next()) bare.push_back(rows.text("id"));
  // The ids were collected first, so no row changes while the query is still walking the table. A
  // row that has its path no longer matches that query, so the next start finds only rows that are
  // still without one.
  for (const auto& id : bare) {
    conn.run("UPDATE sessions SET workspace_path = ? WHERE id = ?", session_output_path(id).string(), id);
  }

  run_chip_repair(conn);
  // Rewritten with the same value on each start; nothing in this sequence reads it to choose a
  // step.
  conn.run("INSERT OR REPLACE INTO state_meta (key, value) VALUES ('schema_version', '1')");
  tx.commit();
  // The pool receives the connection only after the commit. If an earlier step throws, the
  // connection is closed with this function's locals and does not reach the pool.
  pool_->adopt(std::move(opened));
}

}  // namespace tolva::store
