// The `session/update` vocabulary: one builder per update type, each returning the
// whole notification params {sessionId, update: {type, ...}} with its members in the
// order the application reads them. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tolva::turn {

inline constexpr const char* SESSION_UPDATE_METHOD = "session/update";
// How much of a scheduled job's reply its `cron_run` update carries.
inline constexpr size_t CRON_RUN_MESSAGE_CHARS = 500;

// {sessionId, update}.
Json session_update(std::string_view session_id, Json update);

Json agent_message_chunk(std::string_view session_id, std::string_view delta);
Json agent_message_reset(std::string_view session_id);
Json reasoning_delta(std::string_view session_id, std::string_view turn_id, std::string_view node_id,
                     std::string_view delta);
// `event` is a run-graph event object (run_graph_event below).
Json run_graph_update(std::string_view session_id, Json event);
// event = {sessionId, turnId, actions}.
Json actions_updated(std::string_view session_id, std::string_view turn_id, Json actions);
// {message, interrupted, outputFailureKind}; outputFailureKind is null when absent.
Json final_update(std::string_view session_id, std::string_view message, bool interrupted,
                  const std::optional<std::string>& output_failure_kind);
// The image-edit path's `final`: no outputFailureKind member at all.
Json final_update_without_kind(std::string_view session_id, std::string_view message, bool interrupted);
// A failure before the turn really started: {message, turnId}.
Json error_update(std::string_view session_id, std::string_view message, std::string_view turn_id);
// A failure of a started turn: {message, turnId, category "output_failure", failureKind}.
Json output_failure_update(std::string_view session_id, std::string_view message, std::string_view turn_id,
                           std::string_view failure_kind);
Json session_title_update(std::string_view session_id, std::string_view title);
Json permission_requested(std::string_view session_id, Json payload);
Json clarification_requested(std::string_view session_id, Json payload);
// The same two, addressed to the request payload's own `sessionId` (taken as it is);
// nullopt when the payload names no session (member missing or not truthy).
std::optional<Json> permission_requested_for(const Json& payload);
std::optional<Json> clarification_requested_for(const Json& payload);
// event = {turnId, files}.
Json output_files(std::string_view session_id, std::string_view turn_id, Json files);
// event = {sessionId, turnId, artifact, index, total, waveSize}; a batch announcement
// passes a null artifact and no index (the member is then left out).
Json artifact_created(std::string_view session_id, std::string_view turn_id, Json artifact,
                      std::optional<int64_t> index, int64_t total, int64_t wave_size);
// {job, message}: the message is cut to CRON_RUN_MESSAGE_CHARS characters.
Json cron_run(std::string_view session_id, std::string_view job, std::string_view message);
Json eval_heartbeat(std::string_view session_id, std::string_view turn_id, std::string_view eval_run_id,
                    std::string_view eval_path);

// The `event` of a run_graph update: {type, sessionId, turnId, title, status, node,
// timestamp}; `node` is null for run-level events.
Json run_graph_event(std::string_view type, std::string_view session_id, std::string_view turn_id,
                     std::string_view title, std::string_view status, Json node, double timestamp);

}  // namespace tolva::turn
