#include "turn/session_events.h"

#include "platform/text.h"

namespace tolva::turn {

namespace {

// Every update starts with its type; members are appended in order after it.
Json typed(std::string_view type) {
  Json update = Json::object();
  update["type"] = type;
  return update;
}

// {sessionId, update} with the id as a JSON value.
Json addressed(Json session_id, Json update) {
  Json params = Json::object();
  params["sessionId"] = std::move(session_id);
  params["update"] = std::move(update);
  return params;
}

// An update that carries a request payload as its event, for the payload's own session.
std::optional<Json> request_announcement(std::string_view type, const Json& payload) {
  const Json* session_id = json_text::find(payload, "sessionId");
  if (!session_id || !text::truthy(*session_id)) return std::nullopt;
  Json update = typed(type);
  update["event"] = payload;
  return addressed(*session_id, std::move(update));
}

}  // namespace

Json session_update(std::string_view session_id, Json update) { return addressed(session_id, std::move(update)); }

Json agent_message_chunk(std::string_view session_id, std::string_view delta) {
  Json update = typed("agent_message_chunk");
  update["delta"] = delta;
  return session_update(session_id, std::move(update));
}

Json agent_message_reset(std::string_view session_id) {
  return session_update(session_id, typed("agent_message_reset"));
}

Json reasoning_delta(std::string_view session_id, std::string_view turn_id, std::string_view node_id,
                     std::string_view delta) {
  Json update = typed("reasoning_delta");
  update["turnId"] = turn_id;
  update["nodeId"] = node_id;
  update["delta"] = delta;
  return session_update(session_id, std::move(update));
}

Json run_graph_update(std::string_view session_id, Json event) {
  Json update = typed("run_graph");
  update["event"] = std::move(event);
  return session_update(session_id, std::move(update));
}

Json actions_updated(std::string_view session_id, std::string_view turn_id, Json actions) {
  Json event = Json::object();
  event["sessionId"] = session_id;
  event["turnId"] = turn_id;
  event["actions"] = std::move(actions);
  Json update = typed("actions_updated");
  update["event"] = std::move(event);
  return session_update(session_id, std::move(update));
}

Json final_update_without_kind(std::string_view session_id, std::string_view message, bool interrupted) {
  Json update = typed("final");
  update["message"] = message;
  update["interrupted"] = interrupted;
  return session_update(session_id, std::move(update));
}

Json final_update(std::string_view session_id, std::string_view message, bool interrupted,
                  const std::optional<std::string>& output_failure_kind) {
  Json params = final_update_without_kind(session_id, message, interrupted);
  params["update"]["outputFailureKind"] = output_failure_kind ? Json(*output_failure_kind) : Json(nullptr);
  return params;
}

Json error_update(std::string_view session_id, std::string_view message, std::string_view turn_id) {
  Json update = typed("error");
  update["message"] = message;
  update["turnId"] = turn_id;
  return session_update(session_id, std::move(update));
}

Json output_failure_update(std::string_view session_id, std::string_view message, std::string_view turn_id,
                           std::string_view failure_kind) {
  Json params = error_update(session_id, message, turn_id);
  params["update"]["category"] = "output_failure";
  params["update"]["failureKind"] = failure_kind;
  return params;
}

Json session_title_update(std::string_view session_id, std::string_view title) {
  Json update = typed("session_title");
  update["title"] = title;
  return session_update(session_id, std::move(update));
}

Json permission_requested(std::string_view session_id, Json payload) {
  Json update = typed("permission_requested");
  update["event"] = std::move(payload);
  return session_update(session_id, std::move(update));
}

Json clarification_requested(std::string_view session_id, Json payload) {
  Json update = typed("clarification_requested");
  update["event"] = std::move(payload);
  return session_update(session_id, std::move(update));
}

std::optional<Json> permission_requested_for(const Json& payload) {
  return request_announcement("permission_requested", payload);
}

std::optional<Json> clarification_requested_for(const Json& payload) {
  return request_announcement("clarification_requested", payload);
}

Json output_files(std::string_view session_id, std::string_view turn_id, Json files) {
  Json event = Json::object();
  event["turnId"] = turn_id;
  event["files"] = std::move(files);
  Json update = typed("output_files");
  update["event"] = std::move(event);
  return session_update(session_id, std::move(update));
}

Json artifact_created(std::string_view session_id, std::string_view turn_id, Json artifact,
                      std::optional<int64_t> index, int64_t total, int64_t wave_size) {
  Json event = Json::object();
  event["sessionId"] = session_id;
  event["turnId"] = turn_id;
  event["artifact"] = std::move(artifact);
  if (index) event["index"] = *index;
  event["total"] = total;
  event["waveSize"] = wave_size;
  Json update = typed("artifact_created");
  update["event"] = std::move(event);
  return session_update(session_id, std::move(update));
}

Json cron_run(std::string_view session_id, std::string_view job, std::string_view message) {
  Json update = typed("cron_run");
  update["job"] = job;
  update["message"] = text::cp_cut(message, CRON_RUN_MESSAGE_CHARS);
  return session_update(session_id, std::move(update));
}

Json eval_heartbeat(std::string_view session_id, std::string_view turn_id, std::string_view eval_run_id,
                    std::string_view eval_path) {
  Json update = typed("eval_heartbeat");
  update["turnId"] = turn_id;
  update["evalRunId"] = eval_run_id;
  update["evalPath"] = eval_path;
  return session_update(session_id, std::move(update));
}

Json run_graph_event(std::string_view type, std::string_view session_id, std::string_view turn_id,
                     std::string_view title, std::string_view status, Json node, double timestamp) {
  Json event = Json::object();
  event["type"] = type;
  event["sessionId"] = session_id;
  event["turnId"] = turn_id;
  event["title"] = title;
  event["status"] = status;
  event["node"] = std::move(node);
  event["timestamp"] = timestamp;
  return event;
}

}  // namespace tolva::turn
