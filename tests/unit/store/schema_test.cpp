// Schema creation, the start-up migrations of an older database and the one-time
// branch/fork chip repair.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "store_fixture.h"
#include "support/test_paths.h"

namespace tolva::store::testing {
namespace {

// Collects the first column of each row in query order. The value is dereferenced unchecked, so
// the query must yield a column that is never NULL.
std::vector<std::string> names(sql::Connection& conn, sql::Sql query) {
  std::vector<std::string> out;
  auto row = conn.query(query);
  while (row.next()) out.push_back(*row.opt_text_at(0));
  return out;
}

TEST_F(StoreTest, FreshDatabaseHasEveryTableIndexAndMarker) {
  auto conn = store().connect();
  // The filter leaves out the tables SQLite keeps for itself, and the ordering lets the result be
  // compared with a fixed list. A new table in the schema has to be added to that list in its
  // alphabetical place.
  auto tables = names(*conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::string>{
                        "agent_actions", "agora_groups", "agora_members", "agora_review_snapshots",
                        "agora_review_turns", "cronjobs", "file_access_log", "file_baselines", "memory_items",
                        "messages", "run_graphs", "session_artifacts", "sessions", "settings", "spawned_processes",
                        "state_meta", "todos", "turn_checkpoints", "turn_reasoning"}));
  // The prefix leaves out the indexes SQLite creates by itself for keys and unique columns, which
  // are named sqlite_autoindex_*.
  auto indexes = names(*conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name");
  EXPECT_EQ(indexes.size(), 11u);
  // Added by migration even on a new database.
  EXPECT_TRUE(conn->has_column("sessions", "context_ledger"));
  EXPECT_EQ(store().get_meta("schema_version"), "1");
  // A new database is marked as repaired too, so a later start does not run the repair over
  // sessions made in the meantime.
  EXPECT_EQ(store().get_meta("backfill_branch_fork_turn_state"), "1");
  auto mode = conn->query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.next());
  EXPECT_EQ(*mode.opt_text_at(0), "wal");
}

TEST_F(StoreTest, DataDirectoryIsCreatedPrivate) {
  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  // The mask strips the file type bits that stat puts in the same field, leaving exactly the
  // permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// SQLite keeps the foreign key setting per connection and not in the file, so it has to be in
// force on whichever connection the store hands out.
TEST_F(StoreTest, EveryConnectionEnforcesForeignKeys) {
  auto s = session();
  message(s.id, "user", "hi", "t1");
  store().save_run_graph(s.id, "t1", "Run", "completed", Json::array());
  // A raw delete through a fresh connection cascades only when foreign keys are on.
  {
    auto conn = store().connect();
    conn->run("DELETE FROM sessions WHERE id = ?", s.id);
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM messages WHERE session_id = ?", s.id), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM run_graphs WHERE session_id = ?", s.id), 0);
  auto conn = store().connect();
  EXPECT_THROW(conn->run("INSERT INTO messages (session_id, role, content, created_at) VALUES ('nope', 'user', '', 0)"),
               sql::DatabaseError);
}

class LegacyStoreTest : public ::testing::Test {
 protected:
  // Builds the old database with plain SQLite calls before any Store exists, so that the first
  // Store opened on the folder meets it as an upgrade would. This is SetUp and not a constructor
  // because ASSERT macros need a void function, and a fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    std::filesystem::create_directories(dir());
    std::ifstream in(std::string(tolva::testing::test_data_dir()) + "/store/legacy_v0.sql");
    ASSERT_TRUE(in) << "fixture missing";
    std::stringstream script;
    script << in.rdbuf();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir() / "state.db").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    int rc = sqlite3_exec(db, script.str().c_str(), nullptr, nullptr, &error);
    // The error text is copied before it is freed, and the handle is closed before the result is
    // asserted, because a failing ASSERT returns at once.
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }
  std::filesystem::path dir() const { return tmp_.path() / "data"; }

  tolva::testing::TempDir tmp_{"tolva-legacy"};
};

TEST_F(LegacyStoreTest, OlderDatabaseMigratesAndRepairsChipsOnce) {
  // Opening the store runs the migrations and the repair. It is held by pointer so that a second
  // start can be played out below.
  auto store = std::make_unique<Store>(dir());
  auto conn = store->connect();

  for (const char* column : {"pinned_at", "workspace_path", "branched_at", "forked_at", "end_reason", "context_summary",
                             "compaction_count", "context_ledger", "agora_group_id", "agora_order"}) {
    EXPECT_TRUE(conn->has_column("sessions", column)) << column;
  }
  for (const char* column : {"display_session_id", "display_turn_id", "model_node_id", "group_node_id", "tool_call_id",
                             "tool_call_index", "existed_before"}) {
    EXPECT_TRUE(conn->has_column("file_access_log", column)) << column;
  }
  // Given an index name, has_table answers for it as well.
  EXPECT_TRUE(conn->has_table("idx_file_access_log_display_turn"));
  EXPECT_TRUE(conn->has_column("cronjobs", "last_run_at"));
  EXPECT_TRUE(conn->has_column("turn_checkpoints", "agora_prefix"));
  EXPECT_FALSE(conn->has_table("kanban_tasks"));
  EXPECT_FALSE(conn->has_table("kanban_events"));

  // Old rows read with their defaults and backfills.
  auto memory = store->search_memory();
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0].target, "memory");
  auto fork = store->get_session_row("F");
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->forked_at, 200.0);  // forked_at = created_at when the column arrives
  EXPECT_EQ(store->get_session_row("S")->forked_at, std::nullopt);
  // The path is filled in on the row alone; the next check makes sure that the migration creates
  // no folder for it.
  EXPECT_EQ(fork->workspace_path, store->session_output_path("F").string());
  EXPECT_FALSE(std::filesystem::exists(store->session_output_path("F")));

  // The fork received the chips of the shared turn t1 only, marked with their origin.
  auto fork_actions = store->list_agent_actions("F", "t1");
  ASSERT_EQ(fork_actions.size(), 2u);
  EXPECT_EQ(fork_actions[0].title, "Edited main.py");
  EXPECT_EQ(fork_actions[0].source_session_id, "S");
  EXPECT_EQ(fork_actions[0].source_turn_id, "t1");
  // The copy gets an id of its own, 32 characters long, so it can sit beside the original "a1".
  // The link back is kept in the source session and turn.
  EXPECT_NE(fork_actions[0].id, "a1");
  EXPECT_EQ(fork_actions[0].id->size(), 32u);
  EXPECT_TRUE(store->list_agent_actions("F", "t2").empty());
  ASSERT_EQ(store->list_session_artifacts("F").size(), 1u);
  EXPECT_EQ(store->get_turn_reasoning("F"), Json::parse(R"({"t1": {"llm-1": "thinking"}})"));
  // The branch of the fork was repaired after the fork, so it got them too.
  auto branch_actions = store->list_agent_actions("B", "t1");
  ASSERT_EQ(branch_actions.size(), 2u);
  // B's chips name S, where they were first made, and not the fork F they reached B through:
  // copying a copy keeps the first origin.
  EXPECT_EQ(branch_actions[1].source_session_id, "S");
  EXPECT_EQ(store->get_meta("backfill_branch_fork_turn_state"), "1");

  // A second start does not repair again: chips removed since stay removed.
  conn->run("DELETE FROM agent_actions WHERE session_id = 'B'");
  // Counted after the delete. If the repair ran again it would put B's chips back and the total
  // would rise.
  int64_t actions_before = 0;
  {
    auto row = conn->query("SELECT COUNT(*) FROM agent_actions");
    row.next();
    actions_before = *row.opt_integer_at(0);
  }
  // The connection belongs to the first store, so it is given back before that store is replaced.
  // The assignment builds the new Store first and only then destroys the old one, so for a moment
  // both have the database open.
  conn.reset();
  store = std::make_unique<Store>(dir());
  conn = store->connect();
  auto row = conn->query("SELECT COUNT(*) FROM agent_actions");
  row.next();
  EXPECT_EQ(*row.opt_integer_at(0), actions_before);
  EXPECT_TRUE(store->list_agent_actions("B", "t1").empty());
  EXPECT_EQ(store->list_session_artifacts("F").size(), 1u);
}

}  // namespace
}  // namespace tolva::store::testing
