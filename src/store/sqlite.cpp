/*
 * Turns SQLite's C interface into objects that clean up after themselves and report failures as
 * DatabaseError. A Connection opens the file and lends out compiled statements; a Statement binds
 * values, steps through rows and reads columns, and its destructor gives the handle back for
 * reuse. A Transaction sends its BEGIN, COMMIT and ROLLBACK through that same path. Statements and
 * transactions point into their connection, so they must be destroyed before it.
 */
#include "store/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace tolva::store::sql {

namespace {

// With a connection, message and code come from its last error and `rc` is ignored, so call this
// before any other SQLite call on that connection.
[[noreturn]] void raise(sqlite3* db, int rc) {
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  throw DatabaseError(code, message);
}

}  // namespace

// --- Statement ------------------------------------------------------------------------

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, Connection* cache, const char* key)
    : db_(db), stmt_(stmt), cache_(cache), key_(key) {}

// Clearing the source's handle makes its destructor do nothing; otherwise one handle would be
// given back twice and later lent to two statements.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), cache_(other.cache_), key_(other.key_), columns_(std::move(other.columns_)) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cache_) {
    cache_->give_back(key_, stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Statement::fail(int rc) const { raise(db_, rc); }

void Statement::bind_value(int index, const Value& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(v)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    const auto& s = std::get<std::string>(v);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's value may go away before the
    // step. The explicit size keeps embedded NUL bytes.
    rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) fail(rc);
}

bool Statement::next() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

void Statement::run() {
  while (next()) {
  }
}

// Ends the current run, and sets the parameters back to NULL so that a rerun can't pick up old
// values.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_index(std::string_view column) const {
  // The name lookup is built on first use and kept for this Statement's later rows.
  if (columns_.empty()) {
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) columns_.emplace(sqlite3_column_name(stmt_, i), i);
  }
  auto it = columns_.find(std::string(column));
  if (it == columns_.end()) throw DatabaseError(SQLITE_ERROR, "no such result column: " + std::string(column));
  return it->second;
}

bool Statement::is_null(std::string_view column) const {
  return sqlite3_column_type(stmt_, column_index(column)) == SQLITE_NULL;
}

std::optional<std::string> Statement::opt_text_at(int i) const {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // Asked for after the text, because fetching the text may convert the value and change its
  // length.
  int n = sqlite3_column_bytes(stmt_, i);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

std::optional<int64_t> Statement::opt_integer_at(int i) const {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_, i);
}

std::optional<double> Statement::opt_real_at(int i) const {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(stmt_, i);
}

// The plain getters fold NULL into "", 0 or 0.0; use the opt_ forms where NULL must be told apart.
std::string Statement::text(std::string_view c) const { return opt_text(c).value_or(""); }
std::optional<std::string> Statement::opt_text(std::string_view c) const { return opt_text_at(column_index(c)); }
int64_t Statement::integer(std::string_view c) const { return opt_integer(c).value_or(0); }
std::optional<int64_t> Statement::opt_integer(std::string_view c) const { return opt_integer_at(column_index(c)); }
double Statement::real(std::string_view c) const { return opt_real(c).value_or(0.0); }
std::optional<double> Statement::opt_real(std::string_view c) const { return opt_real_at(column_index(c)); }

std::optional<bool> Statement::opt_bool(std::string_view c) const {
  auto v = opt_integer(c);
  if (!v) return std::nullopt;
  return *v != 0;
}

// --- Connection -----------------------------------------------------------------------

Connection::Connection(const std::filesystem::path& path) : path_(path) {
  // NOMUTEX turns off SQLite's own locking of the connection, so callers must keep two threads
  // from using it at once.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // A failed open can still leave a handle, and the destructor doesn't run when a constructor
    // throws, so it is closed here, after its message was copied.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(rc, "cannot open " + path.string() + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
  // Closing the last connection would checkpoint the whole log (tens of milliseconds,
  // and a pool closes connections at any time); commits checkpoint as the log grows.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Outside a transaction, or SQLite ignores it silently. secure_delete zeroes freed
  // content so that a value that was replaced does not linger in the file.
  exec("PRAGMA foreign_keys=ON; PRAGMA secure_delete=ON; PRAGMA synchronous=NORMAL;");
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

// A file renamed over the path has another inode, while the open handle still reads the old file.
// A missing file also gives false.
bool Connection::still_names_file() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_ && S_ISREG(st.st_mode);
}

Connection::~Connection() {
  // Idle statements go first, as SQLite keeps a closed connection alive until its last statement
  // is finalized.
  for (auto& [key, statements] : idle_statements_) {
    for (auto* stmt : statements) sqlite3_finalize(stmt);
  }
  if (db_) sqlite3_close_v2(db_);
}

Statement Connection::prepare(Sql sql) {
  auto& idle = idle_statements_[sql.text];
  if (!idle.empty()) {
    sqlite3_stmt* stmt = idle.back();
    // Taken off the list while in use, so two live statements with the same text have separate
    // handles.
    idle.pop_back();
    return Statement(db_, stmt, this, sql.text);
  }
  sqlite3_stmt* stmt = nullptr;
  // Persistent: the statement is expected to be reused many times.
  int rc = sqlite3_prepare_v3(db_, sql.text, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) raise(db_, rc);
  return Statement(db_, stmt, this, sql.text);
}

void Connection::give_back(const char* key, sqlite3_stmt* stmt) {
  // Resetting releases the statement's hold on the read snapshot; an error it reports
  // was already reported by the step that failed.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  constexpr size_t KEEP_PER_TEXT = 2;
  auto& idle = idle_statements_[key];
  // If three statements of one text are alive and none idle, the first two destroyed are kept and
  // the third is finalized.
  if (idle.size() < KEEP_PER_TEXT) {
    idle.push_back(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}

// Runs several statements from one text, stopping at the first failure; the ones before it have
// already run.
void Connection::exec(Sql sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.text, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw DatabaseError(sqlite3_extended_errcode(db_), message);
  }
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// An index with this name counts too.
bool Connection::has_table(std::string_view name) {
  auto stmt = query("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'index') AND name = ?", name);
  return stmt.next();
}

bool Connection::has_column(std::string_view table, std::string_view column) {
  auto stmt = query("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", table, column);
  return stmt.next();
}

// --- Transaction ----------------------------------------------------------------------

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
  if (mode == Mode::Write) {
    // Takes the write lock at once, so what the transaction reads can't be changed by another
    // writer before it writes.
    conn_.prepare("BEGIN IMMEDIATE").run();
  } else {
    conn_.prepare("BEGIN").run();
  }
}

Transaction::~Transaction() {
  // SQLite may have rolled back by itself after an error, and a second ROLLBACK would fail.
  if (done_ || !conn_.in_transaction()) return;
  try {
    conn_.prepare("ROLLBACK").run();
  } catch (...) {
    // A connection still inside a transaction is closed, not reused; closing rolls
    // back whatever is left.
  }
}

void Transaction::commit() {
  conn_.prepare("COMMIT").run();
  // Set only after COMMIT succeeded; if it throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace tolva::store::sql
