// Session rows: listing, creation, simple updates, recursive delete and search.
#include <sys/stat.h>

#include "platform/ids.h"
#include "platform/log.h"
#include "platform/text.h"
#include "store/internal.h"
#include "store/store.h"

namespace tolva::store {

using detail::read_tx;
using detail::write_tx;

// Leaves out sessions without a title, without messages or from the four listed sources. The first
// sort key is 0 for pinned and 1 for unpinned rows, so pinned ones lead, latest pin first, and the
// rest follow by latest update. The bound flag switches the archive filter off when it is true.
std::vector<SessionRecord> Store::list_sessions(bool include_archived) const {
  return read_tx(*pool_, [&](sql::Connection& conn) {
    std::vector<SessionRecord> out;
    auto row = conn.query(
        "SELECT * FROM sessions s WHERE s.title IS NOT NULL "
        "AND s.source NOT IN ('delegate', 'cron', 'chapter', 'memory-review') "
        "AND EXISTS (SELECT 1 FROM messages m WHERE m.session_id = s.id) "
        "AND (? OR s.archived_at IS NULL) "
        "ORDER BY (s.pinned_at IS NULL), s.pinned_at DESC, s.updated_at DESC",
        include_archived);
    while (row.next()) out.push_back(detail::read_session(row));
    return out;
  });
}

// The folder is made before the row is written and outside the transaction, so the guard has to
// undo it if the insert fails. A workspace path given by the caller is stored as it is; nothing is
// created or removed for it.
SessionRecord Store::create_session(const NewSession& fields) {
  std::string id = ids::uuid4();
  std::string workspace = fields.workspace_path.value_or("");
  bool made_folder = false;
  if (workspace.empty()) {
    auto folder = session_output_path(id);
    std::error_code ec;
    // True only when this call really created the folder. One that already existed, or a failure,
    // gives false and leaves the guard unarmed, so a folder from elsewhere is not removed.
    made_folder = std::filesystem::create_directories(folder, ec);
    // A failure here is logged and no more; the session is still created and keeps this path.
    if (ec) log::logger("store")->warn("cannot create session folder {}: {}", folder.string(), ec.message());
    workspace = folder.string();
  }
  // A refused session (unknown parent, say) leaves no empty folder behind.
  struct FolderGuard {
    // A copy of the path, so the guard does not depend on the workspace variable.
    std::string path;
    bool armed;
    ~FolderGuard() {
      std::error_code ec;
      if (armed) std::filesystem::remove(path, ec);  // only ever an empty folder
    }
  } guard{workspace, made_folder};
  SessionRecord created = write_tx(*pool_, [&](sql::Connection& conn) {
    // Checked explicitly because databases migrated from older builds have no foreign key on this
    // column and would accept an unknown parent.
    if (fields.parent_session_id) detail::require_session(conn, *fields.parent_session_id);
    double now = detail::now();
    conn.run(
        "INSERT INTO sessions (id, source, title, model, provider, workspace_path, parent_session_id, "
        "created_at, updated_at, message_count, agora_group_id, agora_label, agora_order) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)",
        id, fields.source.empty() ? std::string("tolva") : fields.source, fields.title, fields.model,
        fields.provider, workspace, fields.parent_session_id, now, now, fields.agora.group_id, fields.agora.label,
        fields.agora.order);
    // Read back within the transaction, so the caller gets the row with the defaults the database
    // filled in.
    return detail::require_session(conn, id);
  });
  // Reached only when write_tx has returned normally; an exception skips it and lets the guard
  // remove the new folder.
  guard.armed = false;
  return created;
}

std::optional<SessionRecord> Store::get_session_row(std::string_view id) const {
  return read_tx(*pool_, [&](sql::Connection& conn) { return detail::find_session(conn, id); });
}

LoadedSession Store::get_session(std::string_view id) const {
  return read_tx(*pool_, [&](sql::Connection& conn) {
    LoadedSession loaded;
    // Fails for an unknown id before the messages are read, so an empty transcript means a session
    // without messages and not a missing one.
    loaded.session = detail::require_session(conn, id);
    loaded.messages = detail::session_messages(conn, id);
    return loaded;
  });
}

SessionRecord Store::set_session_model_provider(std::string_view id, const std::optional<std::string>& model,
                                                const std::optional<std::string>& provider) {
  return write_tx(*pool_, [&](sql::Connection& conn) {
    detail::require_session(conn, id);
    // Both columns are overwritten together: an absent value clears its column, it does not mean
    // "keep".
    conn.run("UPDATE sessions SET model = ?, provider = ?, updated_at = ? WHERE id = ?", model, provider,
             detail::now(), id);
    return detail::require_session(conn, id);
  });
}

SessionRecord Store::archive_session(std::string_view id) {
  return write_tx(*pool_, [&](sql::Connection& conn) {
    detail::require_session(conn, id);
    double now = detail::now();
    // One timestamp serves both columns. Archiving again moves both forward.
    conn.run("UPDATE sessions SET archived_at = ?, updated_at = ? WHERE id = ?", now, now, id);
    return detail::require_session(conn, id);
  });
}

SessionRecord Store::rename_session(std::string_view id, std::string_view title) {
  return write_tx(*pool_, [&](sql::Connection& conn) {
    detail::require_session(conn, id);
    // updated_at is left alone on purpose of order: list_sessions sorts by it, so a rename does
    // not move the session.
    conn.run("UPDATE sessions SET title = ? WHERE id = ?", title, id);
    return detail::require_session(conn, id);
  });
}

SessionRecord Store::set_session_pinned(std::string_view id, bool pinned) {
  return write_tx(*pool_, [&](sql::Connection& conn) {
    detail::require_session(conn, id);
    // Unpinning stores NULL. Pinning an already pinned session renews the time and so brings it to
    // the front of the pinned ones in list_sessions.
    conn.run("UPDATE sessions SET pinned_at = ? WHERE id = ?",
             pinned ? std::optional<double>(detail::now()) : std::nullopt, id);
    return detail::require_session(conn, id);
  });
}

SessionRecord Store::set_session_title_if_empty(std::string_view id, std::string_view title) {
  return write_tx(*pool_, [&](sql::Connection& conn) {
    detail::require_session(conn, id);
    // Only a NULL title is replaced; an empty string counts as a title and stays. updated_at moves
    // in either case.
    conn.run("UPDATE sessions SET title = COALESCE(title, ?), updated_at = ? WHERE id = ?", title, detail::now(),
             id);
    return detail::require_session(conn, id);
  });
}

void Store::mark_session_branched(std::string_view id) {
  write_tx(*pool_, [&](sql::Connection& conn) {
    // There is no existence check, so an unknown id changes no row and raises no error.
    conn.run("UPDATE sessions SET end_reason = 'branched', branched_at = ? WHERE id = ?", detail::now(), id);
  });
}

namespace {

// The result includes the id itself and is empty when no such session exists; both callers rely on
// that. With B a child of A and C a child of B, asking for A gives all three and asking for B
// gives B and C.
std::vector<std::string> descendants(sql::Connection& conn, std::string_view id) {
  std::vector<std::string> out;
  // UNION (not UNION ALL) stops a parent cycle from looping forever.
  auto row = conn.query(
      "WITH RECURSIVE tree(id) AS (SELECT id FROM sessions WHERE id = ? "
      "UNION SELECT s.id FROM sessions s JOIN tree t ON s.parent_session_id = t.id) "
      "SELECT id FROM tree",
      id);
  while (row.next()) out.push_back(row.text("id"));
  return out;
}

}  // namespace

std::vector<std::string> Store::descendant_session_ids(std::string_view id) const {
  return read_tx(*pool_, [&](sql::Connection& conn) {
    auto ids = descendants(conn, id);
    // The id itself is always part of the answer, as it was asked about.
    if (ids.empty()) ids.emplace_back(id);
    return ids;
  });
}

// Works in phases: copy the hooks, let the planners look at the tree while it still exists, delete
// the rows in one transaction, then run the clean-ups and the planned work. Once the rows are gone
// nothing is rolled back, so the exceptions of later hooks are caught one by one and do not hide
// the deletion from the caller.
SessionRecord Store::delete_session(std::string_view id) {
  auto logger = log::logger("store");
  std::vector<DeletePlanner> planners;
  std::vector<SessionCleanup> cleanups;
  {
    // The lock covers only the copying. The hooks run without it, so a slow one does not block
    // registration. A hook registered after this point is not called for this deletion.
    std::lock_guard lock(hooks_mu_);
    planners = delete_planners_;
    cleanups = session_cleanups_;
  }

  // The planners see the tree as it is now; a missing session fails before them.
  std::vector<std::string> doomed =
      read_tx(*pool_, [&](sql::Connection& conn) { return descendants(conn, id); });
  if (doomed.empty()) throw session_not_found(std::string(id));
  std::vector<std::function<void()>> after;
  for (const auto& plan : planners) {
    try {
      // A planner may return an empty function, meaning it has nothing to do afterwards. One that
      // throws is skipped and does not stop the deletion.
      if (auto work = plan(doomed)) after.push_back(std::move(work));
    } catch (const std::exception& e) {
      log::exception(*logger, "planning the clean-up of a deleted session", e);
    } catch (...) {
    }
  }

  SessionRecord record = write_tx(*pool_, [&](sql::Connection& conn) {
    // Read before the rows go, because this is the record the caller gets back. It also fails if
    // the session was deleted since the plan.
    SessionRecord found = detail::require_session(conn, id);
    // The whole tree as it is inside this transaction, so a child added since the
    // plan above goes too.
    doomed = descendants(conn, id);
    // Each id is deleted by name since the parent link does not cascade: the schema sets it to
    // NULL, and migrated databases have no key there. The list must be complete before the first
    // delete, or children would lose the link that finds them.
    for (const auto& doomed_id : doomed) conn.run("DELETE FROM sessions WHERE id = ?", doomed_id);
    return found;
  });

  // Uses the list from the transaction, so a child that joined after the planning is cleaned up
  // here too, although the planners did not see it.
  for (const auto& doomed_id : doomed) {
    for (const char* prefix : {"xai_cli.acp_session.", "claude_cli.acp_session."}) {
      try {
        set_setting(std::string(prefix) + doomed_id, nullptr);
      } catch (const std::exception& e) {
        log::exception(*logger, "forgetting a deleted session's CLI conversation", e);
      }
    }
    for (const auto& cleanup : cleanups) {
      try {
        cleanup(doomed_id);
      } catch (const std::exception& e) {
        log::exception(*logger, "cleaning up after a deleted session", e);
      } catch (...) {
      }
    }
  }
  for (const auto& work : after) {
    try {
      work();
    } catch (const std::exception& e) {
      log::exception(*logger, "cleaning up after a deleted session", e);
    } catch (...) {
    }
  }
  return record;
}

std::optional<double> Store::last_message_at(const std::vector<std::string>& session_ids, double since) const {
  if (session_ids.empty()) return std::nullopt;
  return read_tx(*pool_, [&](sql::Connection& conn) {
    std::optional<double> newest;
    // Prepared once without values and bound anew for each session in the loop.
    auto row = conn.query("SELECT MAX(created_at) FROM messages WHERE session_id = ? AND created_at >= ?");
    for (const auto& id : session_ids) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // must come before bind.
      row.reset();
      row.bind(id, since);
      if (row.next()) {
        // MAX over no rows still returns one row, holding NULL, so a session without a message
        // since the given time is recognised here. With newest messages at 10 and 25, since 5
        // gives 25 and since 30 gives nullopt.
        auto at = row.opt_real_at(0);
        if (at && (!newest || *at > *newest)) newest = at;
      }
    }
    return newest;
  });
}

Json Store::list_chapter_runs(int64_t limit) const {
  return read_tx(*pool_, [&](sql::Connection& conn) {
    Json runs = Json::array();
    // The LEFT JOIN keeps a run whose parent row no longer exists; its title is then null. The
    // limit is raised to at least 1, as SQLite reads a negative LIMIT as no limit.
    auto row = conn.query(
        "SELECT c.parent_session_id AS run_id, p.title AS run_title, COUNT(*) AS chapter_count, "
        "MAX(c.updated_at) AS last_activity FROM sessions c LEFT JOIN sessions p ON p.id = c.parent_session_id "
        "WHERE c.source = 'chapter' AND COALESCE(c.parent_session_id, '') <> '' "
        "GROUP BY c.parent_session_id ORDER BY last_activity DESC LIMIT ?",
        std::max<int64_t>(1, limit));
    while (row.next()) {
      auto title = row.opt_text("run_title");
      runs.push_back({{"runId", row.text("run_id")},
                      {"runTitle", title ? Json(*title) : Json(nullptr)},
                      {"chapterCount", row.integer("chapter_count")},
                      {"lastActivity", row.real("last_activity")}});
    }
    return runs;
  });
}

Json Store::list_run_chapters(std::string_view run_id) const {
  return read_tx(*pool_, [&](sql::Connection& conn) {
    Json chapters = Json::array();
    // An unknown run gives an empty array. Chapters come in order of creation, with the id
    // deciding between equal times.
    auto row = conn.query(
        "SELECT id, title, created_at, message_count FROM sessions WHERE source = 'chapter' "
        "AND parent_session_id = ? ORDER BY created_at, id",
        run_id);
    while (row.next()) {
      auto title = row.opt_text("title");
      chapters.push_back({{"chapterId", row.text("id")},
                          {"title", title ? Json(*title) : Json(nullptr)},
                          {"createdAt", row.real("created_at")},
                          {"messageCount", row.integer("message_count")}});
    }
    return chapters;
  });
}

namespace {

// The query as a LIKE pattern that matches it literally, anywhere.
std::string like_contains(std::string_view query) {
  std::string pattern = "%";
  for (char c : query) {
    // The backslash is escaped as well because the query names it as the ESCAPE character. The
    // input 50%_a becomes %50\%\_a%, and an empty input becomes %%, which matches every text.
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

}  // namespace

Json Store::search_sessions(std::string_view query, int64_t limit) const {
  std::string pattern = like_contains(text::lower(text::strip(query)));
  return read_tx(*pool_, [&](sql::Connection& conn) {
    Json hits = Json::array();
    // A hit is a message, not a session: when the title matches, all messages of that session
    // qualify. Unlike list_sessions, no source or archive filter applies. ?1 is bound once and
    // used for both comparisons, and a missing title is compared as an empty string.
    auto row = conn.query(
        "SELECT m.id, m.session_id, s.title, m.role, m.content, m.tool_name, m.created_at "
        "FROM messages m JOIN sessions s ON s.id = m.session_id "
        "WHERE m.content LIKE ?1 ESCAPE '\\' OR COALESCE(s.title, '') LIKE ?1 ESCAPE '\\' "
        "ORDER BY m.created_at DESC, m.id DESC LIMIT ?2",
        pattern, std::max<int64_t>(1, limit));
    while (row.next()) {
      auto title = row.opt_text("title");
      auto tool = row.opt_text("tool_name");
      hits.push_back({{"messageId", row.integer("id")},
                      {"sessionId", row.text("session_id")},
                      {"title", title ? Json(*title) : Json(nullptr)},
                      {"role", row.text("role")},
                      {"content", text::cp_cut(row.text("content"), 2000)},
                      {"toolName", tool ? Json(*tool) : Json(nullptr)},
                      {"createdAt", row.real("created_at")}});
    }
    return hits;
  });
}

}  // namespace tolva::store
