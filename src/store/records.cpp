// JSON forms of the store's records and the readers that build them from rows.
#include "store/records.h"

#include "store/collections.h"
#include "store/errors.h"
#include "store/internal.h"
#include "store/turn_records.h"

namespace tolva::store {

namespace {

template <typename T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json SessionRecord::to_json() const {
  return Json{{"id", id},
              {"source", source},
              {"title", opt(title)},
              {"model", opt(model)},
              {"provider", opt(provider)},
              {"workspacePath", opt(workspace_path)},
              {"parentSessionId", opt(parent_session_id)},
              {"forkedFrom", opt(forked_from)},
              {"forkedAt", opt(forked_at)},
              {"createdAt", created_at},
              {"updatedAt", updated_at},
              {"branchedAt", opt(branched_at)},
              {"endReason", opt(end_reason)},
              {"pinnedAt", opt(pinned_at)},
              {"archivedAt", opt(archived_at)},
              {"messageCount", message_count},
              {"agoraGroupId", opt(agora_group_id)},
              {"agoraLabel", opt(agora_label)},
              {"agoraOrder", opt(agora_order)}};
}

Json MessageRecord::to_json() const& { return MessageRecord(*this).to_json(); }

Json MessageRecord::to_json() && {
  Json out = Json::object();
  out["id"] = id;
  out["sessionId"] = std::move(session_id);
  out["role"] = std::move(role);
  out["content"] = std::move(content);
  out["toolCallId"] = opt(tool_call_id);
  out["toolCalls"] = std::move(tool_calls);
  out["toolName"] = opt(tool_name);
  out["createdAt"] = created_at;
  out["tokenCount"] = opt(token_count);
  out["finishReason"] = opt(finish_reason);
  out["turnId"] = opt(turn_id);
  return out;
}

NewMessage NewMessage::from_json(const Json& obj) {
  NewMessage m;
  m.role = json_text::get_string(obj, "role");
  m.content = json_text::get_string(obj, "content");
  m.tool_call_id = json_text::get_opt_string(obj, "tool_call_id");
  if (const Json* calls = json_text::find(obj, "tool_calls")) m.tool_calls = *calls;
  m.tool_name = json_text::get_opt_string(obj, "tool_name");
  if (const Json* tokens = json_text::find(obj, "token_count"); tokens && tokens->is_number()) {
    m.token_count = json_text::get_int(obj, "token_count");
  }
  m.finish_reason = json_text::get_opt_string(obj, "finish_reason");
  m.turn_id = json_text::get_opt_string(obj, "turn_id");
  return m;
}

Json LoadedSession::to_json() const& { return LoadedSession(*this).to_json(); }

Json LoadedSession::to_json() && {
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(messages.size());
  for (auto& m : messages) list.push_back(std::move(m).to_json());
  messages.clear();
  Json out = Json::object();
  out["session"] = session.to_json();
  out["messages"] = std::move(list);
  return out;
}

Json AgentAction::to_json() const {
  return Json{{"id", opt(id)},
              {"sessionId", session_id},
              {"turnId", turn_id},
              {"sourceSessionId", opt(source_session_id)},
              {"sourceTurnId", opt(source_turn_id)},
              {"category", category},
              {"status", status},
              {"title", title},
              {"subtitle", opt(subtitle)},
              {"toolName", opt(tool_name)},
              {"argumentsPreview", opt(arguments_preview)},
              {"resultPreview", opt(result_preview)},
              {"errorPreview", opt(error_preview)},
              {"modelNodeId", opt(model_node_id)},
              {"groupNodeId", opt(group_node_id)},
              {"toolCallId", opt(tool_call_id)},
              {"toolCallIndex", opt(tool_call_index)},
              {"sequence", opt(sequence)},
              {"path", opt(path)},
              {"displayPath", opt(display_path)},
              {"fileExistedBefore", opt(file_existed_before)},
              {"openAvailable", opt(open_available)},
              {"diffAvailable", opt(diff_available)},
              {"showCreatedContentAsGreen", opt(show_created_content_as_green)},
              {"createdAt", opt(created_at)},
              {"completedAt", opt(completed_at)}};
}

Json FileAccess::to_json() const {
  Json out = Json::object();
  if (id) out["id"] = *id;
  out["sessionId"] = session_id;
  out["turnId"] = opt(turn_id);
  out["displaySessionId"] = opt(display_session_id);
  out["displayTurnId"] = opt(display_turn_id);
  out["modelNodeId"] = opt(model_node_id);
  out["groupNodeId"] = opt(group_node_id);
  out["toolCallId"] = opt(tool_call_id);
  out["toolCallIndex"] = opt(tool_call_index);
  out["toolName"] = tool_name;
  out["action"] = action;
  out["path"] = path;
  out["existedBefore"] = opt(existed_before);
  out["contentHash"] = opt(content_hash);
  out["mtimeNs"] = opt(mtime_ns);
  out["size"] = opt(size);
  out["createdAt"] = created_at;
  return out;
}

Json SessionArtifact::to_json() const {
  return Json{{"turnId", turn_id},     {"path", path},     {"name", name}, {"mimeType", mime_type.value_or("")},
              {"origin", origin},      {"size", opt(size)}, {"createdAt", created_at}};
}

Json TurnCheckpoint::to_json() const {
  return Json{{"preSha", opt(pre_sha)},
              {"rootPath", root_path},
              {"createdAt", created_at},
              {"agoraPrefix", opt(agora_prefix)}};
}

Json MemoryItem::to_json() const {
  return Json{{"id", id},           {"target", target},         {"content", content},
              {"tags", Json(tags)}, {"createdAt", created_at}, {"updatedAt", updated_at}};
}

Json Todo::to_json() const {
  return Json{{"id", id},         {"sessionId", opt(session_id)}, {"title", title},
              {"status", status}, {"createdAt", created_at},      {"updatedAt", updated_at}};
}

Json CronJob::to_json() const {
  return Json{{"id", id},
              {"name", name},
              {"prompt", prompt},
              {"schedule", schedule},
              {"status", status},
              {"createdAt", created_at},
              {"updatedAt", updated_at},
              {"lastRunAt", opt(last_run_at)}};
}

Json CronJob::to_upsert_json() const {
  return Json{{"id", id},         {"name", name},           {"prompt", prompt},
              {"schedule", schedule}, {"status", status}, {"updatedAt", updated_at}};
}

Json SpawnedProcess::to_json() const {
  return Json{{"pid", pid},
              {"command", command},
              {"lstart", lstart},
              {"sessionId", opt(session_id)},
              {"createdAt", created_at}};
}

namespace detail {

SessionRecord read_session(const sql::Statement& row) {
  SessionRecord r;
  r.id = row.text("id");
  r.source = row.opt_text("source").value_or("tolva");
  r.title = row.opt_text("title");
  r.model = row.opt_text("model");
  r.provider = row.opt_text("provider");
  r.workspace_path = row.opt_text("workspace_path");
  r.parent_session_id = row.opt_text("parent_session_id");
  r.forked_from = row.opt_text("forked_from");
  r.forked_at = row.opt_real("forked_at");
  r.created_at = row.real("created_at");
  r.updated_at = row.real("updated_at");
  r.branched_at = row.opt_real("branched_at");
  r.end_reason = row.opt_text("end_reason");
  r.pinned_at = row.opt_real("pinned_at");
  r.archived_at = row.opt_real("archived_at");
  r.message_count = row.integer("message_count");
  r.agora_group_id = row.opt_text("agora_group_id");
  r.agora_label = row.opt_text("agora_label");
  r.agora_order = row.opt_integer("agora_order");
  return r;
}

MessageRecord read_message(const sql::Statement& row) {
  MessageRecord m;
  m.id = row.integer("id");
  m.session_id = row.text("session_id");
  m.role = row.text("role");
  m.content = row.text("content");
  m.tool_call_id = row.opt_text("tool_call_id");
  m.tool_calls = decode_or(row.opt_text("tool_calls"), nullptr);
  m.tool_name = row.opt_text("tool_name");
  m.created_at = row.real("created_at");
  m.token_count = row.opt_integer("token_count");
  m.finish_reason = row.opt_text("finish_reason");
  m.turn_id = row.opt_text("turn_id");
  return m;
}

AgentAction read_action(const sql::Statement& row) {
  AgentAction a;
  a.id = row.text("id");
  a.session_id = row.text("session_id");
  a.turn_id = row.text("turn_id");
  a.source_session_id = row.opt_text("source_session_id");
  a.source_turn_id = row.opt_text("source_turn_id");
  a.category = row.text("category");
  a.status = row.text("status");
  a.title = row.text("title");
  a.subtitle = row.opt_text("subtitle");
  a.tool_name = row.opt_text("tool_name");
  a.arguments_preview = row.opt_text("arguments_preview");
  a.result_preview = row.opt_text("result_preview");
  a.error_preview = row.opt_text("error_preview");
  a.model_node_id = row.opt_text("model_node_id");
  a.group_node_id = row.opt_text("group_node_id");
  a.tool_call_id = row.opt_text("tool_call_id");
  a.tool_call_index = row.opt_integer("tool_call_index");
  a.sequence = row.opt_integer("sequence");
  a.path = row.opt_text("path");
  a.display_path = row.opt_text("display_path");
  a.file_existed_before = row.opt_bool("file_existed_before");
  a.open_available = row.opt_bool("open_available");
  a.diff_available = row.opt_bool("diff_available");
  a.show_created_content_as_green = row.opt_bool("show_created_content_as_green");
  a.created_at = row.opt_real("created_at");
  a.completed_at = row.opt_real("completed_at");
  return a;
}

SessionArtifact read_artifact(const sql::Statement& row) {
  SessionArtifact a;
  a.turn_id = row.text("turn_id");
  a.path = row.text("path");
  a.name = row.text("name");
  a.mime_type = row.opt_text("mime_type");
  a.origin = row.text("origin");
  a.size = row.opt_integer("size");
  a.created_at = row.real("created_at");
  return a;
}

std::optional<SessionRecord> find_session(sql::Connection& conn, std::string_view id) {
  auto row = conn.query("SELECT * FROM sessions WHERE id = ?", id);
  if (!row.next()) return std::nullopt;
  return read_session(row);
}

SessionRecord require_session(sql::Connection& conn, std::string_view id) {
  auto record = find_session(conn, id);
  if (!record) throw session_not_found(std::string(id));
  return *record;
}

std::vector<MessageRecord> session_messages(sql::Connection& conn, std::string_view session_id) {
  std::vector<MessageRecord> out;
  auto row = conn.query("SELECT * FROM messages WHERE session_id = ? ORDER BY id", session_id);
  while (row.next()) out.push_back(read_message(row));
  return out;
}

}  // namespace detail
}  // namespace tolva::store
