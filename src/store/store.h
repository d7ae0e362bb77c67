// Store: every durable record of the backend, in the SQLite database `state.db` of
// the data directory. The constructor creates the directory (mode 0700) and brings
// any older database up to the current shape. Each operation borrows a connection
// from a small pool (one thread at a time per connection) and runs as one transaction
// that commits when it returns and rolls back when it throws, so any thread may call
// any operation at any time.
//
// Errors: NotFoundError and InvalidArgumentError (store/errors.h) with the exact
// texts handlers pass on; sql::DatabaseError for database failures.
//
// Credential-valued settings: a value is a credential when its setting key, or the
// name of an object member anywhere inside the value, has a last dotted segment that
// (ignoring case, "-" and "_") ends in "apikey", "token", "secret" or "password";
// every member value of a "headers" object inside the value is one too (remote MCP
// server headers). Such values, when they are non-empty strings, live in the
// credential file `credentials.json` (mode 0600) of the data directory and the row
// keeps {"$credential": "<id>"} in their place. Reads return the values themselves;
// a plain value found in a row (written before this rule) is returned as it is and
// moved to the credential file on the next write of that key.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"
#include "store/collections.h"
#include "store/errors.h"
#include "store/records.h"
#include "store/turn_records.h"

namespace tolva::store {

namespace sql {
class Connection;
class ConnectionPool;
}
class CredentialStore;
class SettingsCache;

// `<data_dir>/<segment>_output`, the managed folder of a session: the segment is the
// session id with every character other than a Unicode letter or digit, "-" or "_"
// replaced by "_", outer "_" stripped, "session" when nothing is left (so no id can
// name a folder elsewhere). `data_dir` is joined as given; callers pass it resolved.
std::filesystem::path session_output_path_in(const std::filesystem::path& data_dir, std::string_view session_id);

class Store {
 public:
  // Opens (creating when missing) `<data_dir>/state.db` and runs the start-up
  // migrations; throws on any failure.
  explicit Store(std::filesystem::path data_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  // `<resolved data dir>/<segment>_output`: the managed folder of a session.
  std::filesystem::path session_output_path(std::string_view session_id) const;
  std::filesystem::path memories_dir() const { return data_dir_ / "memories"; }

  // A new connection of its own (not from the pool) with the connection rules applied,
  // for callers that need a statement the store does not offer, such as tests and
  // maintenance.
  std::unique_ptr<sql::Connection> connect() const;

  // --- settings and markers ---------------------------------------------------------
  // The stored value, or nullopt when the key has no row (a stored JSON null is a value).
  std::optional<Json> find_setting(std::string_view key) const;
  // The stored value, or `fallback` when the key has no row.
  Json get_setting(std::string_view key, const Json& fallback = nullptr) const;
  // Stores any JSON value (null included); returns {key, value, updatedAt}.
  Json set_setting(std::string_view key, const Json& value);
  // Read-modify-write in one transaction: `change` gets the stored value (nullopt when
  // there is no row) and returns the value to store. Returns {key, value, updatedAt}.
  using SettingChange = std::function<Json(const std::optional<Json>& current)>;
  Json update_setting(std::string_view key, const SettingChange& change);
  // Every setting, key order, as one object.
  Json list_settings() const;
  std::optional<std::string> get_meta(std::string_view key) const;
  void set_meta(std::string_view key, std::string_view value);

  // --- sessions ---------------------------------------------------------------------
  // Sidebar rows: titled, with messages, not a child run; pinned first (newest pin
  // first), then newest update first.
  std::vector<SessionRecord> list_sessions(bool include_archived = false) const;
  // NotFoundError when parent_session_id names no session.
  SessionRecord create_session(const NewSession& fields);
  std::optional<SessionRecord> get_session_row(std::string_view id) const;
  LoadedSession get_session(std::string_view id) const;
  SessionRecord set_session_model_provider(std::string_view id, const std::optional<std::string>& model,
                                           const std::optional<std::string>& provider);
  SessionRecord archive_session(std::string_view id);
  // Does not touch updated_at.
  SessionRecord rename_session(std::string_view id, std::string_view title);
  SessionRecord set_session_pinned(std::string_view id, bool pinned);
  // Sets the title only when it is NULL; always bumps updated_at.
  SessionRecord set_session_title_if_empty(std::string_view id, std::string_view title);
  // No error when the session is missing.
  void mark_session_branched(std::string_view id);
  // The id itself and every session below it through parent_session_id.
  std::vector<std::string> descendant_session_ids(std::string_view id) const;
  // Deletes the session and every descendant (forks are kept: they are not children),
  // then runs the clean-ups below for each deleted id, each failing silently. Returns
  // the record as it was.
  SessionRecord delete_session(std::string_view id);
  // Newest message time of those sessions at or after `since`; nullopt for no ids.
  std::optional<double> last_message_at(const std::vector<std::string>& session_ids, double since) const;
  // [{runId, runTitle, chapterCount, lastActivity}], newest activity first.
  Json list_chapter_runs(int64_t limit = 20) const;
  // [{chapterId, title, createdAt, messageCount}] in creation order.
  Json list_run_chapters(std::string_view run_id) const;
  // Messages whose content or session title contains the query (LIKE, with % and _
  // taken literally); [{messageId, sessionId, title, role, content, toolName,
  // createdAt}], newest first.
  Json search_sessions(std::string_view query, int64_t limit = 20) const;

  // Branch: a continuation of the parent's history up to `last_message_id` (all when
  // absent). Fork: an independent copy that remembers its origin. Both copy the run
  // graphs, output files, reasoning and actions of the copied turns and return the
  // new session loaded with runGraphs, outputFiles and actionsByTurn.
  // InvalidArgumentError "Cannot branch an empty session" / "Cannot fork an empty
  // session"; NotFoundError for the source.
  Json branch_session(std::string_view id, const std::optional<std::string>& title,
                      std::optional<int64_t> last_message_id, const AgoraMembership& agora = {});
  Json fork_session(std::string_view id, const std::optional<std::string>& title,
                    std::optional<int64_t> last_message_id);
  // The loaded session plus runGraphs (light form), outputFiles, reasoningByTurn and
  // actionsByTurn: what `session/load` shows, less the Agora groups.
  Json load_session_view(std::string_view id) const;

  // --- messages and context ---------------------------------------------------------
  MessageRecord append_message(std::string_view session_id, const NewMessage& message);
  // All or nothing, one shared timestamp; an empty list does nothing.
  std::vector<MessageRecord> append_messages(std::string_view session_id, const std::vector<NewMessage>& messages);
  // The session's frozen system prompt, built from `base_prompt` on first use.
  std::string get_or_create_cached_system_prompt(std::string_view session_id, std::string_view base_prompt);
  // Both absent for a missing session.
  ContextSummary get_context_summary(std::string_view session_id) const;
  // Returns {sessionId, compactedThroughId, updatedAt}.
  Json set_context_summary(std::string_view session_id, std::string_view summary,
                           std::optional<int64_t> compacted_through_id);
  // The ledger JSON text; nullopt when empty or the session is missing.
  std::optional<std::string> get_context_ledger(std::string_view session_id) const;
  // Sets the ledger, the rendered text as summary and the cutoff; same result as
  // set_context_summary.
  Json set_context_ledger(std::string_view session_id, std::string_view ledger_json, std::string_view rendered,
                          std::optional<int64_t> compacted_through_id);
  ReplayView replay_messages(std::string_view session_id) const;
  std::optional<MessageRecord> get_tool_message_by_call_id(std::string_view session_id,
                                                           std::string_view tool_call_id) const;

  // --- run graphs and reasoning -----------------------------------------------------
  void save_run_graph(std::string_view session_id, std::string_view turn_id, const std::optional<std::string>& title,
                      const std::optional<std::string>& status, const Json& nodes);
  // [{turnId, title, status, nodes}], oldest first; the light form strips the heavy
  // members of every graph but the last `keep_recent`.
  Json get_run_graphs(std::string_view session_id, bool light = false, int keep_recent = 5) const;
  std::optional<std::string> get_run_graph_status(std::string_view session_id, std::string_view turn_id) const;
  // The turn's nodes, [] when none or undecodable.
  Json get_run_graph_nodes(std::string_view session_id, std::string_view turn_id) const;
  // `reasoning` maps node id to text; nothing is written for an empty turn id or map.
  void save_turn_reasoning(std::string_view session_id, std::string_view turn_id, const Json& reasoning);
  // {turnId: {nodeId: text}}.
  Json get_turn_reasoning(std::string_view session_id) const;

  // --- agent actions and file accesses ----------------------------------------------
  // Inserts the action, or updates the row with the same id: identity, status, title,
  // tool name, call id and completion time are replaced; every other field keeps its
  // stored value where the new one is null; sequence and created_at never change.
  // Returns the row as stored.
  AgentAction record_agent_action(const AgentAction& action);
  std::vector<AgentAction> list_agent_actions(std::string_view session_id, std::string_view turn_id) const;
  // {turnId: [action json, ...]}.
  Json get_agent_actions_by_turn(std::string_view session_id) const;

  // Resolves the path, hashes the file and appends the row; returns it without id.
  FileAccess record_file_access(const FileAccess& access);
  // Rows shown under that turn for one tool call (absent id: rows without one).
  std::vector<FileAccess> list_file_accesses_for_tool_call(std::string_view display_session_id,
                                                           std::string_view display_turn_id,
                                                           const std::optional<std::string>& tool_call_id,
                                                           std::optional<int64_t> tool_call_index) const;
  bool file_touched_in_turn(std::string_view session_id, std::string_view turn_id, std::string_view path,
                            const std::optional<std::string>& action = std::nullopt) const;
  // {sessionId, turnId, toolName, action, path, contentHash, mtimeNs, size, createdAt}
  // of the newest read, search match or write; nullopt when none.
  std::optional<Json> latest_file_read(std::string_view session_id, std::string_view path) const;
  // [{path, createdAt, writeCount}] written by exactly that session and turn.
  Json turn_written_paths(std::string_view session_id, std::string_view turn_id) const;
  // [{path, createdAt, declareCount}] delivered under that turn.
  Json turn_declared_paths(std::string_view display_session_id, std::string_view display_turn_id) const;
  // [{path, createdAt, writeCount, existedBefore}] written under that turn, children included.
  Json turn_display_written_paths(std::string_view display_session_id, std::string_view display_turn_id) const;

  // --- output files, baselines, checkpoints -----------------------------------------
  SessionArtifact record_session_artifact(std::string_view session_id, const SessionArtifact& artifact);
  bool is_registered_artifact(std::string_view path) const;
  std::vector<SessionArtifact> list_session_artifacts(std::string_view session_id) const;
  // Keeps only a turn's first baseline of a path.
  void capture_file_baseline(std::string_view session_id, std::string_view turn_id, std::string_view path,
                             std::string_view content, bool existed);
  std::optional<FileBaseline> get_file_baseline(std::string_view session_id, std::string_view turn_id,
                                                std::string_view path) const;
  void record_turn_checkpoint(std::string_view session_id, std::string_view turn_id,
                              const std::optional<std::string>& pre_sha, std::string_view root_path,
                              const std::optional<std::string>& agora_prefix = std::nullopt);
  std::optional<TurnCheckpoint> get_turn_checkpoint(std::string_view session_id, std::string_view turn_id) const;

  // --- memory -----------------------------------------------------------------------
  // InvalidArgumentError: "Memory content is required.", the safety scan's reason, or
  // the full-store message. The note is appended to its file; when the file cannot be
  // written the row is rolled back.
  MemoryItem add_memory(std::string_view content, const std::vector<std::string>& tags = {},
                        std::string_view target = "memory");
  std::vector<MemoryItem> search_memory(std::string_view query = "", int64_t limit = 20) const;
  // Removes exactly that note from the database and from its file.
  bool delete_memory(std::string_view id);
  // Creates MEMORY.md, USER.md and SOUL.md when missing.
  void ensure_memory_files() const;
  // The memory part of a new session's system prompt ("" when every file is empty).
  std::string memory_snapshot() const;

  // --- to-dos, scheduled jobs, spawned processes -------------------------------------
  Todo add_todo(const std::optional<std::string>& session_id, std::string_view title);
  // That session's to-dos, or all when absent or empty; oldest first.
  std::vector<Todo> list_todos(const std::optional<std::string>& session_id = std::nullopt) const;
  // NotFoundError "Todo not found: {id}".
  Todo update_todo(std::string_view id, const std::optional<std::string>& title,
                   const std::optional<std::string>& status);
  bool delete_todo(std::string_view id);
  CronJob upsert_cronjob(std::string_view name, std::string_view prompt, std::string_view schedule,
                         std::string_view status = "active", const std::optional<std::string>& id = std::nullopt);
  std::vector<CronJob> list_cronjobs() const;
  void mark_cronjob_run(std::string_view id, std::optional<double> at = std::nullopt);
  bool delete_cronjob(std::string_view id);
  void record_spawned_process(int64_t pid, std::string_view command, std::string_view lstart,
                              const std::optional<std::string>& session_id);
  std::vector<SpawnedProcess> list_spawned_processes() const;
  void clear_spawned_processes();

  // --- hooks filled by upper layers (set at boot; safe to call any time) ------------
  // Builds the skills catalogue within a character limit ("" for none).
  using SkillsCatalog = std::function<std::string(int64_t char_limit)>;
  void set_skills_catalog(SkillsCatalog catalog);
  // Runs for each deleted session id after the delete (shadow repositories, CLI
  // sessions, preserved copies). A throw is swallowed.
  using SessionCleanup = std::function<void(const std::string& session_id)>;
  void add_session_cleanup(SessionCleanup cleanup);
  // Runs before the delete with the doomed ids and returns the work to run after it,
  // for clean-up that needs rows the delete removes. A throw only skips that planner.
  using DeletePlanner = std::function<std::function<void()>(const std::vector<std::string>& doomed_ids)>;
  void add_delete_planner(DeletePlanner planner);

 private:
  void init_db();
  std::string skills_catalog_text() const;
  std::string workspace_instructions(const std::optional<std::string>& workspace) const;
  // `plain` (when given) is set to whether the value holds no credential reference.
  Json decode_setting(std::string_view stored, bool* plain = nullptr) const;
  Json write_setting(std::string_view key, const SettingChange& change, bool read_current);

  std::filesystem::path data_dir_;
  std::filesystem::path resolved_data_dir_;
  std::filesystem::path db_path_;
  std::unique_ptr<CredentialStore> credentials_;
  std::unique_ptr<sql::ConnectionPool> pool_;
  std::unique_ptr<SettingsCache> settings_cache_;

  mutable std::mutex hooks_mu_;
  SkillsCatalog skills_catalog_;
  std::vector<SessionCleanup> session_cleanups_;
  std::vector<DeletePlanner> delete_planners_;
};

}  // namespace tolva::store
