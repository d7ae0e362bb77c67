// session/*, actions/list and run_graph/detail: validate, call one store operation,
// shape the result.
#include "context/compaction.h"
#include "core/backend.h"
#include "host/jsonrpc.h"
#include "platform/text.h"
#include "tools/workspace.h"

namespace tolva::core {

namespace {

std::optional<std::string> opt(const Json& params, const char* key) {
  return text::optional_string(json_text::find(params, key));
}

std::string required_session(const Json& params) {
  auto id = opt(params, "sessionId");
  if (!id) throw host::invalid_params("sessionId is required");
  return *id;
}

// A JSON integer only: booleans and floats are refused.
std::optional<int64_t> agora_order(const Json& params) {
  const Json* v = json_text::find(params, "agoraOrder");
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number_integer()) throw host::invalid_params("agoraOrder must be an integer");
  return v->get<int64_t>();
}

std::optional<int64_t> from_message_id(const Json& params) {
  const Json* v = json_text::find(params, "fromMessageId");
  if (!v || v->is_null()) return std::nullopt;
  auto id = text::py_int(*v);
  if (!id) throw host::invalid_params("fromMessageId must be a number");
  return id;
}

Json session_result(const store::SessionRecord& record) { return Json{{"session", record.to_json()}}; }

}  // namespace

void TolvaBackend::register_session_handlers() {
  register_method("session/list", [this](const Json& params) {
    const Json* archived = json_text::find(params, "includeArchived");
    auto records = store_->list_sessions(archived && text::truthy(*archived));
    auto active = interrupts_->snapshot_active();
    Json sessions = Json::array();
    for (const auto& record : records) {
      Json s = record.to_json();
      if (tools::is_managed_workspace(record.workspace_path, data_dir_)) s["workspacePath"] = nullptr;
      if (auto it = active.find(record.id); it != active.end()) {
        Json turns = Json::array();
        for (const auto& turn_id : it->second) {
          auto meta = hub_->active_run(turn_id);
          Json t = Json::object();
          t["turnId"] = turn_id;
          t["title"] = meta ? meta->title : std::string("Working\u2026");
          t["startedAt"] = meta ? Json(meta->started_at) : Json(nullptr);
          turns.push_back(std::move(t));
        }
        s["activeTurns"] = std::move(turns);
      }
      sessions.push_back(std::move(s));
    }
    return Json{{"sessions", std::move(sessions)}};
  });

  register_method("context/status",
                  [this](const Json& params) { return context::context_status(*store_, required_session(params)); });

  register_method("session/new", [this](const Json& params) {
    store::NewSession fields;
    if (const Json* title = json_text::find(params, "title"); title && !title->is_null())
      fields.title = title->is_string() ? title->get<std::string>() : text::py_str(*title);
    fields.model = opt(params, "model").value_or(default_model_);
    fields.provider = opt(params, "provider").value_or(default_provider_);
    fields.workspace_path = opt(params, "workspacePath");
    fields.parent_session_id = opt(params, "parentSessionId");
    fields.agora.group_id = opt(params, "agoraGroupId");
    fields.agora.label = opt(params, "agoraLabel");
    fields.agora.order = agora_order(params);
    auto record = store_->create_session(fields);
    if (fields.parent_session_id) store_->mark_session_branched(*fields.parent_session_id);
    return session_result(record);
  });

  register_method("session/branch", [this](const Json& params) {
    std::string id = required_session(params);
    auto last = from_message_id(params);
    store::AgoraMembership agora;
    agora.group_id = opt(params, "agoraGroupId");
    agora.label = opt(params, "agoraLabel");
    agora.order = agora_order(params);
    return store_->branch_session(id, opt(params, "title"), last, agora);
  });

  register_method("session/fork", [this](const Json& params) {
    std::string id = required_session(params);
    auto last = from_message_id(params);
    return store_->fork_session(id, opt(params, "title"), last);
  });

  register_method("session/load", [this](const Json& params) {
    Json view = store_->load_session_view(required_session(params));
    view["agoraGroups"] = Json::array();
    return view;
  });

  register_method("session/archive", [this](const Json& params) {
    return session_result(store_->archive_session(required_session(params)));
  });

  register_method("session/rename", [this](const Json& params) {
    std::string id = required_session(params);
    auto title = opt(params, "title");
    if (!title) throw host::invalid_params("title is required");
    return session_result(store_->rename_session(id, text::cp_cut(*title, 120)));
  });

  register_method("session/pin", [this](const Json& params) {
    std::string id = required_session(params);
    const Json* pinned = json_text::find(params, "pinned");
    return session_result(store_->set_session_pinned(id, pinned && text::truthy(*pinned)));
  });

  register_method("session/delete", [this](const Json& params) {
    return session_result(store_->delete_session(required_session(params)));
  });

  register_method("actions/list", [this](const Json& params) {
    auto session_id = opt(params, "sessionId");
    auto turn_id = opt(params, "turnId");
    if (!session_id || !turn_id) throw host::invalid_params("sessionId and turnId are required");
    Json actions = Json::array();
    for (const auto& action : store_->list_agent_actions(*session_id, *turn_id)) actions.push_back(action.to_json());
    return Json{{"actions", std::move(actions)}};
  });

  register_method("run_graph/detail", [this](const Json& params) {
    auto session_id = opt(params, "sessionId");
    auto turn_id = opt(params, "turnId");
    if (!session_id || !turn_id) throw host::invalid_params("sessionId and turnId are required");
    Json result = Json::object();
    result["turnId"] = *turn_id;
    result["nodes"] = store_->get_run_graph_nodes(*session_id, *turn_id);
    return result;
  });
}

}  // namespace tolva::core
