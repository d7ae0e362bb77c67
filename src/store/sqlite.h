// A thin RAII layer over SQLite: one connection, prepared statements with bound
// parameters, rows read by column name, and a transaction guard. SQL text can only be
// a compile-time constant (`Sql` has a consteval constructor), so values always travel
// as bound parameters and never become part of a statement.
// Threading: a Connection and its statements belong to one thread at a time; an
// operation borrows one from the store's ConnectionPool (store/connection_pool.h) and
// gives it back when it ends. A statement never outlives its connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tolva::store::sql {

// A failure reported by SQLite; `code()` is the extended result code.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Statement text fixed in our own source. Building one from a runtime string does not
// compile.
struct Sql {
  consteval Sql(const char* t) : text(t) {}
  const char* text;
};

// One bindable value. `std::nullopt` of any optional binds NULL.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

inline Value value(std::nullptr_t) { return nullptr; }
inline Value value(bool v) { return int64_t{v ? 1 : 0}; }
inline Value value(int v) { return int64_t{v}; }
inline Value value(int64_t v) { return v; }
inline Value value(uint64_t v) { return static_cast<int64_t>(v); }
inline Value value(const Value& v) { return v; }
inline Value value(double v) { return v; }
inline Value value(const char* v) { return std::string(v); }
inline Value value(std::string_view v) { return std::string(v); }
inline Value value(const std::string& v) { return v; }
inline Value value(std::string&& v) { return std::move(v); }
template <typename T>
Value value(const std::optional<T>& v) {
  return v ? value(*v) : Value(nullptr);
}

class Connection;

// A prepared statement. Step through rows with `next()`; read columns of the current
// row by name. Column accessors tolerate NULL: `text` gives "", `integer` 0, `real` 0.0;
// the `opt_` forms give nullopt. One made by Connection::prepare goes back to that
// connection's statement cache, reset and unbound, when it is destroyed.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt, Connection* cache = nullptr, const char* key = nullptr);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds parameters 1..n in order.
  template <typename... Args>
  Statement& bind(Args&&... args) {
    int index = 1;
    (bind_value(index++, value(std::forward<Args>(args))), ...);
    return *this;
  }
  void bind_value(int index, const Value& v);

  // Steps once: true when a row is available, false when the statement is done.
  bool next();
  // Runs to completion (for statements that return no rows).
  void run();
  // Clears bindings and rewinds so the statement can run again.
  void reset();

  bool is_null(std::string_view column) const;
  std::string text(std::string_view column) const;
  std::optional<std::string> opt_text(std::string_view column) const;
  int64_t integer(std::string_view column) const;
  std::optional<int64_t> opt_integer(std::string_view column) const;
  double real(std::string_view column) const;
  std::optional<double> opt_real(std::string_view column) const;
  // A 0/1 column as a boolean; NULL stays nullopt.
  std::optional<bool> opt_bool(std::string_view column) const;
  // Positional access, for aggregate queries.
  std::optional<std::string> opt_text_at(int index) const;
  std::optional<int64_t> opt_integer_at(int index) const;
  std::optional<double> opt_real_at(int index) const;

 private:
  int column_index(std::string_view column) const;
  [[noreturn]] void fail(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  Connection* cache_;  // where the statement goes back to; null: finalized instead
  const char* key_;
  mutable std::unordered_map<std::string, int> columns_;
};

// One open database connection with the store's connection rules applied: busy
// time-out of 5 s and foreign keys on (set outside any transaction, where SQLite
// honours it).
class Connection {
 public:
  static constexpr int BUSY_TIMEOUT_MS = 5000;

  // Opens (creating when missing) the database file; throws DatabaseError.
  explicit Connection(const std::filesystem::path& path);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement for that text, taken from this connection's cache when one is idle
  // there (the same text may be in use twice at once: a second one is prepared).
  Statement prepare(Sql sql);
  // Prepares, binds and runs a statement that returns no rows; returns changes().
  template <typename... Args>
  int run(Sql sql, Args&&... args) {
    auto stmt = prepare(sql);
    stmt.bind(std::forward<Args>(args)...);
    stmt.run();
    return changes();
  }
  // Prepares and binds; the caller steps through the rows.
  template <typename... Args>
  Statement query(Sql sql, Args&&... args) {
    auto stmt = prepare(sql);
    stmt.bind(std::forward<Args>(args)...);
    return stmt;
  }
  // Runs one or more statements without parameters (schema text, pragmas).
  void exec(Sql sql);

  // Whether the path still names the file this connection opened (false once the
  // file was removed, replaced or renamed away).
  bool still_names_file() const;

  int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  // Whether a table (or index) of that name exists.
  bool has_table(std::string_view name);
  bool has_column(std::string_view table, std::string_view column);
  sqlite3* handle() const { return db_; }

 private:
  friend class Statement;
  // Takes back a statement made by prepare(); keeps a few per text, finalizes the rest.
  void give_back(const char* key, sqlite3_stmt* stmt);

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // Idle prepared statements by the address of their (constant) text.
  std::unordered_map<const char*, std::vector<sqlite3_stmt*>> idle_statements_;
};

// Begins a transaction on construction, rolls it back on destruction unless
// `commit()` ran. Writers take the write lock up front (BEGIN IMMEDIATE) so that two
// writers never deadlock on a lock upgrade.
class Transaction {
 public:
  enum class Mode { Read, Write };
  Transaction(Connection& conn, Mode mode);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace tolva::store::sql
