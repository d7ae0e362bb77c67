#include "store/connection_pool.h"

#include <unistd.h>

namespace tolva::store::sql {

ConnectionPool::ConnectionPool(std::filesystem::path db) : db_(std::move(db)), owner_pid_(::getpid()) {}

bool ConnectionPool::in_owner_process() const { return ::getpid() == owner_pid_; }

ConnectionPool::Lease ConnectionPool::acquire() {
  // In a forked child the idle connections (and the lock) are the parent's.
  if (!in_owner_process()) return Lease(nullptr, std::make_unique<Connection>(db_));
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // A connection to a file that was removed or replaced since would write where
  // nobody reads; it is closed and the path opened again.
  if (conn && !conn->still_names_file()) conn.reset();
  if (conn) {
    try {
      // An operation may have switched it off; it only takes effect outside a
      // transaction, so it is checked here, before the next BEGIN. Setting it expires
      // every prepared statement of the connection, so it is set only when off.
      bool on = false;
      {
        // The table form: the plain pragma is compiled anew on every run.
        auto check = conn->prepare("SELECT foreign_keys FROM pragma_foreign_keys");
        on = check.next() && check.opt_integer_at(0) == 1;
      }
      if (!on) conn->prepare("PRAGMA foreign_keys=ON").run();
      return Lease(this, std::move(conn));
    } catch (const DatabaseError&) {
      conn.reset();  // a connection that fails this is not worth keeping
    }
  }
  conn = std::make_unique<Connection>(db_);
  {
    std::lock_guard lock(mu_);
    ++opened_;
  }
  return Lease(this, std::move(conn));
}

void ConnectionPool::adopt(std::unique_ptr<Connection> conn) {
  if (conn && in_owner_process()) release(std::move(conn));
}

size_t ConnectionPool::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

void ConnectionPool::release(std::unique_ptr<Connection> conn) {
  // A transaction that neither committed nor rolled back must not leak into the next
  // operation: such a connection is closed, which rolls it back.
  if (conn->in_transaction()) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < MAX_IDLE) idle_.push_back(std::move(conn));
}  // a surplus connection closes here

ConnectionPool::Lease::~Lease() {
  if (!conn_ || !pool_) return;  // a forked child's own connection closes here
  if (!pool_->in_owner_process()) {
    // The parent's connection, lent before a fork: closing it here would release
    // locks the parent holds on the file, so it is left alone.
    (void)conn_.release();
    return;
  }
  pool_->release(std::move(conn_));
}

}  // namespace tolva::store::sql
