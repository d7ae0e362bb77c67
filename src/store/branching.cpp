// Branches and forks: a new session holding a copy of another's history, with the
// run graphs, output files, reasoning and actions ("turn chips") of the copied turns.
#include <set>

#include "platform/ids.h"
#include "store/internal.h"
#include "store/store.h"
#include "store/titles.h"

namespace tolva::store {

namespace {

struct CopyPlan {
  bool fork = false;
  std::string title;
  AgoraMembership agora;
};

// Inserts the new session row and copies the kept messages, run graphs and chips.
// Runs inside the caller's write transaction; returns the new id.
std::string insert_copy(sql::Connection& conn, const SessionRecord& source, const std::vector<MessageRecord>& kept,
                        const CopyPlan& plan) {
  double now = detail::now();
  std::optional<std::string> cached_prompt;
  {
    auto row = conn.query("SELECT cached_system_prompt FROM sessions WHERE id = ?", source.id);
    if (row.next()) cached_prompt = row.opt_text("cached_system_prompt");
    if (cached_prompt && cached_prompt->empty()) cached_prompt.reset();
  }
  if (!plan.fork) {
    conn.run("UPDATE sessions SET end_reason = 'branched', branched_at = ? WHERE id = ?", now, source.id);
  }
  std::string id = ids::uuid4();
  conn.run(
      "INSERT INTO sessions (id, source, title, model, provider, workspace_path, parent_session_id, forked_from, "
      "forked_at, system_prompt, cached_system_prompt, created_at, updated_at, message_count, agora_group_id, "
      "agora_label, agora_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?)",
      id, source.source.empty() ? std::string("tolva") : source.source, plan.title, source.model, source.provider,
      source.workspace_path, plan.fork ? std::nullopt : std::optional<std::string>(source.id),
      plan.fork ? std::optional<std::string>(source.id) : source.forked_from,
      plan.fork ? std::optional<double>(now) : source.forked_at, cached_prompt, now, now,
      static_cast<int64_t>(kept.size()), plan.agora.group_id, plan.agora.label, plan.agora.order);

  std::set<std::string> turns;
  auto insert = conn.prepare(
      "INSERT INTO messages (session_id, role, content, tool_call_id, tool_calls, tool_name, created_at, "
      "token_count, finish_reason, turn_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& m : kept) {
    insert.reset();
    insert.bind(id, m.role, m.content, m.tool_call_id, detail::stored_or_null(m.tool_calls), m.tool_name,
                m.created_at, m.token_count, m.finish_reason, m.turn_id);
    insert.run();
    if (m.turn_id && !m.turn_id->empty()) turns.insert(*m.turn_id);
  }

  auto graph = conn.prepare(
      "INSERT INTO run_graphs (session_id, turn_id, title, status, nodes, updated_at) "
      "SELECT ?1, turn_id, title, status, nodes, ?2 FROM run_graphs WHERE session_id = ?3 AND turn_id = ?4 "
      "AND NOT EXISTS (SELECT 1 FROM run_graphs WHERE session_id = ?1 AND turn_id = ?4)");
  for (const auto& turn : turns) {
    graph.reset();
    graph.bind(id, now, source.id, turn);
    graph.run();
  }
  detail::copy_turn_chips(conn, source.id, id, turns);
  return id;
}

// The loaded session ({session, messages}) as the first members of a view that the
// caller completes. The texts move from the rows into the view, and the object has
// room for every member from the start: an ordered object that grows copies each
// member it holds, the whole message list among them.
Json session_view(sql::Connection& conn, std::string_view id) {
  constexpr size_t VIEW_MEMBERS = 8;
  Json view = Json::object();
  auto& members = view.get_ref<Json::object_t&>();
  members.reserve(VIEW_MEMBERS);
  Json loaded = LoadedSession{detail::require_session(conn, id), detail::session_messages(conn, id)}.to_json();
  for (auto& [key, value] : loaded.get_ref<Json::object_t&>()) members.emplace_back(key, std::move(value));
  return view;
}

// The new session loaded, with its full run graphs, output files and actions.
Json copied_view(sql::Connection& conn, const std::string& id) {
  Json view = session_view(conn, id);
  view["runGraphs"] = detail::run_graphs_json(conn, id, false, 5);
  view["outputFiles"] = detail::artifacts_json(conn, id);
  view["actionsByTurn"] = detail::actions_by_turn_json(conn, id);
  return view;
}

std::vector<MessageRecord> kept_messages(std::vector<MessageRecord> messages, std::optional<int64_t> last_id) {
  if (last_id) std::erase_if(messages, [&](const MessageRecord& m) { return m.id > *last_id; });
  return messages;
}

}  // namespace

Json Store::branch_session(std::string_view id, const std::optional<std::string>& title,
                           std::optional<int64_t> last_message_id, const AgoraMembership& agora) {
  // Read before the write transaction: messages appended meanwhile are not copied.
  LoadedSession parent = get_session(id);
  auto kept = kept_messages(std::move(parent.messages), last_message_id);
  if (kept.empty()) throw InvalidArgumentError("Cannot branch an empty session");
  CopyPlan plan;
  plan.title = title && !title->empty() ? *title : next_branch_title(parent.session.title.value_or("branch"));
  plan.agora = agora;
  return detail::write_tx(*pool_, [&](sql::Connection& conn) {
    detail::require_session(conn, id);
    return copied_view(conn, insert_copy(conn, parent.session, kept, plan));
  });
}

Json Store::fork_session(std::string_view id, const std::optional<std::string>& title,
                         std::optional<int64_t> last_message_id) {
  LoadedSession source = get_session(id);
  auto kept = kept_messages(std::move(source.messages), last_message_id);
  if (kept.empty()) throw InvalidArgumentError("Cannot fork an empty session");
  CopyPlan plan;
  plan.fork = true;
  if (title && !title->empty()) {
    plan.title = *title;
  } else {
    plan.title = source.session.title && !source.session.title->empty() ? *source.session.title : "fork";
  }
  return detail::write_tx(*pool_, [&](sql::Connection& conn) {
    detail::require_session(conn, id);
    return copied_view(conn, insert_copy(conn, source.session, kept, plan));
  });
}

Json Store::load_session_view(std::string_view id) const {
  return detail::read_tx_alone(db_path_, [&](sql::Connection& conn) {
    Json view = session_view(conn, id);
    view["runGraphs"] = detail::run_graphs_json(conn, id, true, 5);
    view["outputFiles"] = detail::artifacts_json(conn, id);
    view["reasoningByTurn"] = detail::reasoning_json(conn, id);
    view["actionsByTurn"] = detail::actions_by_turn_json(conn, id);
    return view;
  });
}

void detail::copy_turn_chips(sql::Connection& conn, std::string_view source_id, std::string_view target_id,
                             const std::set<std::string>& turn_ids) {
  if (turn_ids.empty()) return;
  auto artifacts = conn.prepare(
      "INSERT INTO session_artifacts (session_id, turn_id, path, name, mime_type, origin, size, created_at) "
      "SELECT ?1, a.turn_id, a.path, a.name, a.mime_type, a.origin, a.size, a.created_at "
      "FROM session_artifacts a WHERE a.session_id = ?2 AND a.turn_id = ?3 AND NOT EXISTS ("
      "SELECT 1 FROM session_artifacts t WHERE t.session_id = ?1 AND t.turn_id = a.turn_id AND t.path = a.path) "
      "ORDER BY a.created_at, a.id");
  auto reasoning = conn.prepare(
      "INSERT INTO turn_reasoning (session_id, turn_id, reasoning, updated_at) "
      "SELECT ?1, turn_id, reasoning, updated_at FROM turn_reasoning WHERE session_id = ?2 AND turn_id = ?3 "
      "AND NOT EXISTS (SELECT 1 FROM turn_reasoning WHERE session_id = ?1 AND turn_id = ?3)");
  auto has_actions = conn.prepare("SELECT 1 FROM agent_actions WHERE session_id = ? AND turn_id = ? LIMIT 1");
  auto action_ids = conn.prepare(
      "SELECT id FROM agent_actions WHERE session_id = ? AND turn_id = ? ORDER BY sequence, created_at, id");
  auto copy_action = conn.prepare(
      "INSERT INTO agent_actions (id, session_id, turn_id, source_session_id, source_turn_id, category, status, "
      "title, subtitle, tool_name, arguments_preview, result_preview, error_preview, model_node_id, "
      "group_node_id, tool_call_id, tool_call_index, sequence, path, display_path, file_existed_before, "
      "open_available, diff_available, show_created_content_as_green, created_at, completed_at) "
      "SELECT ?1, ?2, turn_id, COALESCE(NULLIF(source_session_id, ''), ?3), "
      "COALESCE(NULLIF(source_turn_id, ''), turn_id), category, status, title, subtitle, tool_name, "
      "arguments_preview, result_preview, error_preview, model_node_id, group_node_id, tool_call_id, "
      "tool_call_index, sequence, path, display_path, file_existed_before, open_available, diff_available, "
      "show_created_content_as_green, created_at, completed_at FROM agent_actions WHERE id = ?4");

  for (const auto& turn : turn_ids) {
    artifacts.reset();
    artifacts.bind(target_id, source_id, turn).run();
    reasoning.reset();
    reasoning.bind(target_id, source_id, turn).run();

    has_actions.reset();
    has_actions.bind(target_id, turn);
    if (has_actions.next()) continue;
    std::vector<std::string> ids_to_copy;
    action_ids.reset();
    action_ids.bind(source_id, turn);
    while (action_ids.next()) ids_to_copy.push_back(action_ids.text("id"));
    for (const auto& action_id : ids_to_copy) {
      copy_action.reset();
      copy_action.bind(ids::hex32(), target_id, source_id, action_id).run();
    }
  }
}

}  // namespace tolva::store
