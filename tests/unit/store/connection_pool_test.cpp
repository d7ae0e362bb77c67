// Connections lent by the pool and the statements cached on them: a connection is
// reused but never shared, comes back with the connection rules in force and no
// transaction open, stays with the process that opened it, and leaves no descriptor
// to a child.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "store/connection_pool.h"
#include "store_fixture.h"

namespace tolva::store::testing {
namespace {

using sql::Connection;
using sql::ConnectionPool;

class PoolTest : public ::testing::Test {
 protected:
  PoolTest() {
    Connection setup(db());
    setup.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER PRIMARY KEY, parent INTEGER REFERENCES t(x))");
  }
  std::filesystem::path db() const { return tmp_.path() / "pool.db"; }
  // Borrows a connection, runs `statement` on it and gives it back; the connection.
  static Connection* run_once(ConnectionPool& pool, sql::Sql statement) {
    auto lease = pool.acquire();
    lease->exec(statement);
    return &*lease;
  }
  int64_t single(Connection& conn, sql::Sql query) {
    auto row = conn.query(query);
    return row.next() ? row.opt_integer_at(0).value_or(-1) : -1;
  }

 private:
  tolva::testing::TempDir tmp_{"tolva-pool"};
};

TEST_F(PoolTest, LendsEachConnectionToOneThreadAtATime) {
  ConnectionPool pool(db());
  for (int i = 0; i < 50; ++i) pool.acquire()->run("INSERT INTO t (x) VALUES (?)", i);
  EXPECT_EQ(pool.opened(), 1u);  // one thread, one operation at a time: one connection

  std::mutex mu;
  std::set<Connection*> in_use;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto lease = pool.acquire();
        {
          std::lock_guard lock(mu);
          if (!in_use.insert(&*lease).second) ADD_FAILURE() << "a connection was lent twice at once";
        }
        auto row = lease->query("SELECT count(*) FROM t");
        EXPECT_TRUE(row.next());
        std::lock_guard lock(mu);
        in_use.erase(&*lease);
      }
    });
  }
  for (auto& th : threads) th.join();
}

// The point of lending: what the connection prepared stays prepared. (Switching a
// pragma on each loan would expire every statement and force a fresh compile.)
TEST_F(PoolTest, StatementsStayCompiledAcrossLoans) {
  ConnectionPool pool(db());
  sqlite3* handle = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto lease = pool.acquire();
    handle = lease->handle();
    sql::Transaction tx(*lease, sql::Transaction::Mode::Write);
    lease->run("INSERT INTO t (x) VALUES (?)", i);
    EXPECT_EQ(single(*lease, "SELECT count(*) FROM t"), i + 1);
    tx.commit();
  }
  int statements = 0;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(handle, nullptr); stmt; stmt = sqlite3_next_stmt(handle, stmt)) {
    ++statements;
    EXPECT_EQ(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0), 0) << sqlite3_sql(stmt);
  }
  EXPECT_GE(statements, 4);  // BEGIN IMMEDIATE, INSERT, SELECT, COMMIT at least
}

TEST_F(PoolTest, ConnectionComesBackWithForeignKeysOnAndNoTransaction) {
  ConnectionPool pool(db());
  Connection* first = run_once(pool, "PRAGMA foreign_keys=OFF");
  {
    auto lease = pool.acquire();
    ASSERT_EQ(&*lease, first);
    EXPECT_EQ(single(*lease, "PRAGMA foreign_keys"), 1);
    EXPECT_THROW(lease->run("INSERT INTO t (x, parent) VALUES (1, 99)"), sql::DatabaseError);
    // Left inside a transaction holding the write lock, with a row not committed.
    lease->exec("BEGIN IMMEDIATE");
    lease->run("INSERT INTO t (x) VALUES (7)");
  }
  auto lease = pool.acquire();
  EXPECT_FALSE(lease->in_transaction());
  EXPECT_EQ(single(*lease, "SELECT count(*) FROM t"), 0);
  sql::Transaction writer(*lease, sql::Transaction::Mode::Write);  // the lock went with the closed connection
  writer.commit();
}

// A removed database is not written on through a connection to the unlinked file.
TEST_F(PoolTest, RemovedFileIsOpenedAnew) {
  ConnectionPool pool(db());
  pool.acquire()->run("INSERT INTO t (x) VALUES (1)");
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db().string() + suffix);
  EXPECT_THROW(pool.acquire()->query("SELECT count(*) FROM t").next(), sql::DatabaseError);  // a new, empty file
  EXPECT_TRUE(std::filesystem::exists(db()));
  std::filesystem::remove(db());
  std::filesystem::create_directory(db());
  EXPECT_THROW(pool.acquire(), sql::DatabaseError);
}

TEST_F(PoolTest, ForkedChildNeverUsesTheParentsConnections) {
  ConnectionPool pool(db());
  Connection* parents = run_once(pool, "INSERT INTO t (x) VALUES (1)");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      for (int i = 0; i < 3; ++i) {
        auto lease = pool.acquire();
        if (&*lease == parents) code = 2;
        if (single(*lease, "SELECT count(*) FROM t") != 1) code = 3;
      }
    } catch (...) {
      code = 4;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's connection still works, its locks untouched by the child.
  auto lease = pool.acquire();
  EXPECT_EQ(&*lease, parents);
  sql::Transaction tx(*lease, sql::Transaction::Mode::Write);
  lease->run("INSERT INTO t (x) VALUES (2)");
  tx.commit();
}

TEST_F(PoolTest, CachedStatementsStartAfreshAndMayBeInUseTwice) {
  static constexpr sql::Sql FROM = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  Connection conn(db());
  for (int i = 1; i <= 3; ++i) conn.run("INSERT INTO t (x) VALUES (?)", i);
  {
    auto outer = conn.query(FROM, 1);
    ASSERT_TRUE(outer.next());
    auto inner = conn.query(FROM, 3);  // the same text while the first is still stepping
    ASSERT_TRUE(inner.next());
    EXPECT_EQ(inner.integer("x"), 3);
    ASSERT_TRUE(outer.next());
    EXPECT_EQ(outer.integer("x"), 2);
  }  // both go back half-stepped
  auto again = conn.prepare(FROM);
  EXPECT_TRUE(again.next() == false);  // unbound: x >= NULL matches nothing
  again.reset();
  again.bind(2);
  ASSERT_TRUE(again.next());
  EXPECT_EQ(again.integer("x"), 2);
  again.reset();
  // A statement given back holds no read snapshot: a full checkpoint is not blocked.
  Connection other(db());
  other.run("INSERT INTO t (x) VALUES (4)");
  auto checkpoint = other.query("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint.next());
  EXPECT_EQ(checkpoint.opt_integer_at(0), 0) << "a reader still held the log";
}

// Every descriptor the store holds on its files is closed on exec, so no child the
// backend starts ever holds the database open.
TEST_F(StoreTest, DatabaseDescriptorsAreClosedOnExec) {
  auto s = session();
  message(s.id, "user", "hello");
  store().set_setting("agent.max_iterations", 5);
  EXPECT_EQ(store().get_setting("agent.max_iterations"), 5);
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string().find((data_dir() / "state.db").string()) != 0) continue;
    ++seen;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
  }
  EXPECT_GE(seen, 3);  // the database, its log and its shared-memory index
}

}  // namespace
}  // namespace tolva::store::testing
