// To-dos, scheduled jobs and the journal of detached child processes.
#include "platform/ids.h"
#include "store/internal.h"
#include "store/store.h"

namespace tolva::store {

using detail::read_tx;
using detail::write_tx;

namespace {

Todo read_todo(const sql::Statement& row) {
  return Todo{row.text("id"),     row.opt_text("session_id"), row.text("title"),
              row.text("status"), row.real("created_at"),     row.real("updated_at")};
}

CronJob read_cronjob(const sql::Statement& row) {
  return CronJob{row.text("id"),         row.text("name"),       row.text("prompt"),
                 row.text("schedule"),   row.text("status"),     row.real("created_at"),
                 row.real("updated_at"), row.opt_real("last_run_at")};
}

}  // namespace

Todo Store::add_todo(const std::optional<std::string>& session_id, std::string_view title) {
  Todo todo{ids::uuid4(), session_id, std::string(title), "open", detail::now(), 0};
  todo.updated_at = todo.created_at;
  write_tx(*pool_, [&](sql::Connection& conn) {
    conn.run("INSERT INTO todos (id, session_id, title, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
             todo.id, todo.session_id, todo.title, todo.status, todo.created_at, todo.updated_at);
  });
  return todo;
}

std::vector<Todo> Store::list_todos(const std::optional<std::string>& session_id) const {
  std::optional<std::string> filter = session_id && !session_id->empty() ? session_id : std::nullopt;
  return read_tx(*pool_, [&](sql::Connection& conn) {
    std::vector<Todo> out;
    auto row = conn.query("SELECT * FROM todos WHERE ?1 IS NULL OR session_id = ?1 ORDER BY created_at, rowid",
                          filter);
    while (row.next()) out.push_back(read_todo(row));
    return out;
  });
}

Todo Store::update_todo(std::string_view id, const std::optional<std::string>& title,
                        const std::optional<std::string>& status) {
  return write_tx(*pool_, [&](sql::Connection& conn) {
    conn.run(
        "UPDATE todos SET title = COALESCE(?, title), status = COALESCE(?, status), updated_at = ? WHERE id = ?",
        title, status, detail::now(), id);
    auto row = conn.query("SELECT * FROM todos WHERE id = ?", id);
    if (!row.next()) throw NotFoundError("Todo not found: " + std::string(id));
    return read_todo(row);
  });
}

bool Store::delete_todo(std::string_view id) {
  return write_tx(*pool_, [&](sql::Connection& conn) { return conn.run("DELETE FROM todos WHERE id = ?", id) > 0; });
}

CronJob Store::upsert_cronjob(std::string_view name, std::string_view prompt, std::string_view schedule,
                              std::string_view status, const std::optional<std::string>& id) {
  std::string job_id = id && !id->empty() ? *id : ids::uuid4();
  return write_tx(*pool_, [&](sql::Connection& conn) {
    double now = detail::now();
    // An existing job keeps its creation time and last run.
    conn.run(
        "INSERT INTO cronjobs (id, name, prompt, schedule, status, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
        "prompt = excluded.prompt, schedule = excluded.schedule, status = excluded.status, "
        "updated_at = excluded.updated_at",
        job_id, name, prompt, schedule, status.empty() ? std::string_view("active") : status, now, now);
    auto row = conn.query("SELECT * FROM cronjobs WHERE id = ?", job_id);
    row.next();
    return read_cronjob(row);
  });
}

std::vector<CronJob> Store::list_cronjobs() const {
  return read_tx(*pool_, [&](sql::Connection& conn) {
    std::vector<CronJob> out;
    auto row = conn.query("SELECT * FROM cronjobs ORDER BY updated_at DESC, id");
    while (row.next()) out.push_back(read_cronjob(row));
    return out;
  });
}

void Store::mark_cronjob_run(std::string_view id, std::optional<double> at) {
  double when = at.value_or(detail::now());
  write_tx(*pool_, [&](sql::Connection& conn) {
    conn.run("UPDATE cronjobs SET last_run_at = ?, updated_at = ? WHERE id = ?", when, when, id);
  });
}

bool Store::delete_cronjob(std::string_view id) {
  return write_tx(*pool_,
                  [&](sql::Connection& conn) { return conn.run("DELETE FROM cronjobs WHERE id = ?", id) > 0; });
}

void Store::record_spawned_process(int64_t pid, std::string_view command, std::string_view lstart,
                                   const std::optional<std::string>& session_id) {
  write_tx(*pool_, [&](sql::Connection& conn) {
    conn.run(
        "INSERT OR REPLACE INTO spawned_processes (pid, command, lstart, session_id, created_at) "
        "VALUES (?, ?, ?, ?, ?)",
        pid, command, lstart, session_id, detail::now());
  });
}

std::vector<SpawnedProcess> Store::list_spawned_processes() const {
  return read_tx(*pool_, [&](sql::Connection& conn) {
    std::vector<SpawnedProcess> out;
    auto row = conn.query("SELECT * FROM spawned_processes ORDER BY created_at, pid");
    while (row.next()) {
      out.push_back(SpawnedProcess{row.integer("pid"), row.text("command"), row.text("lstart"),
                                   row.opt_text("session_id"), row.real("created_at")});
    }
    return out;
  });
}

void Store::clear_spawned_processes() {
  write_tx(*pool_, [&](sql::Connection& conn) { conn.run("DELETE FROM spawned_processes"); });
}

}  // namespace tolva::store
