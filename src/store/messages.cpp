// Messages, the compaction state of a session and the replay view the model gets.
#include "platform/text.h"
#include "store/internal.h"
#include "store/store.h"

namespace tolva::store {

using detail::read_tx;
using detail::write_tx;

namespace {

// A user message kept verbatim beside a ledger is cut to this many characters.
constexpr size_t LEDGER_USER_MESSAGE_CAP = 4000;

MessageRecord insert_message(sql::Connection& conn, std::string_view session_id, const NewMessage& m, double at) {
  conn.run(
      "INSERT INTO messages (session_id, role, content, tool_call_id, tool_calls, tool_name, created_at, "
      "token_count, finish_reason, turn_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      session_id, m.role, m.content, m.tool_call_id, detail::stored_or_null(m.tool_calls), m.tool_name, at,
      m.token_count, m.finish_reason, m.turn_id);
  MessageRecord r;
  r.id = conn.last_insert_rowid();
  r.session_id = std::string(session_id);
  r.role = m.role;
  r.content = m.content;
  r.tool_call_id = m.tool_call_id;
  r.tool_calls = m.tool_calls;
  r.tool_name = m.tool_name;
  r.created_at = at;
  r.token_count = m.token_count;
  r.finish_reason = m.finish_reason;
  r.turn_id = m.turn_id;
  return r;
}

Json compaction_result(std::string_view session_id, std::optional<int64_t> cutoff, double at) {
  return Json{{"sessionId", std::string(session_id)},
              {"compactedThroughId", cutoff ? Json(*cutoff) : Json(nullptr)},
              {"updatedAt", at}};
}

}  // namespace

MessageRecord Store::append_message(std::string_view session_id, const NewMessage& message) {
  return append_messages(session_id, {message}).front();
}

std::vector<MessageRecord> Store::append_messages(std::string_view session_id,
                                                  const std::vector<NewMessage>& messages) {
  if (messages.empty()) return {};
  return write_tx(*pool_, [&](sql::Connection& conn) {
    detail::require_session(conn, session_id);
    double now = detail::now();
    std::vector<MessageRecord> out;
    for (const auto& m : messages) out.push_back(insert_message(conn, session_id, m, now));
    conn.run("UPDATE sessions SET message_count = message_count + ?, updated_at = ? WHERE id = ?",
             static_cast<int64_t>(out.size()), now, session_id);
    return out;
  });
}

ContextSummary Store::get_context_summary(std::string_view session_id) const {
  return read_tx(*pool_, [&](sql::Connection& conn) {
    ContextSummary out;
    auto row = conn.query("SELECT context_summary, compacted_through_id FROM sessions WHERE id = ?", session_id);
    if (row.next()) {
      auto summary = row.opt_text("context_summary");
      if (summary && !summary->empty()) out.summary = summary;
      out.compacted_through_id = row.opt_integer("compacted_through_id");
    }
    return out;
  });
}

Json Store::set_context_summary(std::string_view session_id, std::string_view summary,
                                std::optional<int64_t> compacted_through_id) {
  return write_tx(*pool_, [&](sql::Connection& conn) {
    detail::require_session(conn, session_id);
    double now = detail::now();
    conn.run(
        "UPDATE sessions SET context_summary = ?, compacted_through_id = ?, "
        "compaction_count = compaction_count + 1, updated_at = ? WHERE id = ?",
        summary, compacted_through_id, now, session_id);
    return compaction_result(session_id, compacted_through_id, now);
  });
}

std::optional<std::string> Store::get_context_ledger(std::string_view session_id) const {
  return read_tx(*pool_, [&](sql::Connection& conn) -> std::optional<std::string> {
    auto row = conn.query("SELECT context_ledger FROM sessions WHERE id = ?", session_id);
    if (!row.next()) return std::nullopt;
    auto ledger = row.opt_text("context_ledger");
    if (!ledger || ledger->empty()) return std::nullopt;
    return ledger;
  });
}

Json Store::set_context_ledger(std::string_view session_id, std::string_view ledger_json, std::string_view rendered,
                               std::optional<int64_t> compacted_through_id) {
  return write_tx(*pool_, [&](sql::Connection& conn) {
    detail::require_session(conn, session_id);
    double now = detail::now();
    conn.run(
        "UPDATE sessions SET context_ledger = ?, context_summary = ?, compacted_through_id = ?, "
        "compaction_count = compaction_count + 1, updated_at = ? WHERE id = ?",
        ledger_json, rendered, compacted_through_id, now, session_id);
    return compaction_result(session_id, compacted_through_id, now);
  });
}

ReplayView Store::replay_messages(std::string_view session_id) const {
  return read_tx(*pool_, [&](sql::Connection& conn) {
    ReplayView view;
    std::optional<int64_t> cutoff;
    bool has_ledger = false;
    {
      auto row = conn.query("SELECT context_summary, compacted_through_id, context_ledger FROM sessions WHERE id = ?",
                            session_id);
      if (!row.next()) throw session_not_found(std::string(session_id));
      auto summary = row.opt_text("context_summary");
      if (summary && !summary->empty()) view.summary = summary;
      cutoff = row.opt_integer("compacted_through_id");
      auto ledger = row.opt_text("context_ledger");
      has_ledger = ledger && !ledger->empty();
    }
    for (auto& m : detail::session_messages(conn, session_id)) {
      if (!cutoff || m.id > *cutoff) {
        view.messages.push_back(std::move(m));
      } else if (has_ledger && m.role == "user") {
        // Beside a ledger the user's own words stay in place; only long ones are cut.
        if (text::cp_len(m.content) > LEDGER_USER_MESSAGE_CAP) {
          m.content = text::cp_cut(m.content, LEDGER_USER_MESSAGE_CAP) + " \u2026[truncated]";
        }
        view.messages.push_back(std::move(m));
      }
    }
    return view;
  });
}

std::optional<MessageRecord> Store::get_tool_message_by_call_id(std::string_view session_id,
                                                                std::string_view tool_call_id) const {
  return read_tx(*pool_, [&](sql::Connection& conn) -> std::optional<MessageRecord> {
    auto row = conn.query(
        "SELECT * FROM messages WHERE session_id = ? AND role = 'tool' AND tool_call_id = ? "
        "ORDER BY id DESC LIMIT 1",
        session_id, tool_call_id);
    if (!row.next()) return std::nullopt;
    return detail::read_message(row);
  });
}

}  // namespace tolva::store
