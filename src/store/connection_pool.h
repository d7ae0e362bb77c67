// A small pool of open connections to one database file. An operation borrows a
// connection for its one transaction and gives it back, so the next operation finds
// the schema already read and its statements already prepared instead of opening the
// file again. Connections keep the rules of sql::Connection; foreign keys are checked
// each time one is lent and switched on again when off, before the operation's
// BEGIN; one whose file was removed or replaced meanwhile is closed and the path
// opened again.
// Threading: acquire and release from any thread; a lent connection belongs to the
// thread holding its Lease until the Lease goes away, so no two threads ever share
// one. A process made by fork() never touches the pool's connections: it opens its
// own and closes them when done (SQLite forbids carrying a connection across fork).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "store/sqlite.h"

namespace tolva::store::sql {

class ConnectionPool {
 public:
  // Connections kept open while idle; more may be lent at once, the surplus is
  // closed when it comes back.
  static constexpr size_t MAX_IDLE = 4;

  explicit ConnectionPool(std::filesystem::path db);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A borrowed connection; gives it back (or closes it) when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // An idle connection, else a new one; throws DatabaseError when none can be opened.
  Lease acquire();
  // Takes an open connection (the start-up one) as if it had been lent and returned.
  void adopt(std::unique_ptr<Connection> conn);
  // Connections the pool opened so far in this process (a figure for tests).
  size_t opened() const;

 private:
  void release(std::unique_ptr<Connection> conn);
  bool in_owner_process() const;

  const std::filesystem::path db_;
  const pid_t owner_pid_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  size_t opened_ = 0;                              // guarded by mu_
};

}  // namespace tolva::store::sql
