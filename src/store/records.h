// Session and message records as the store reads and writes them, with their JSON
// forms (the camelCase shapes that RPC results carry unchanged). Plain values, safe
// to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_text.h"

namespace tolva::store {

// One `sessions` row.
struct SessionRecord {
  std::string id;
  std::string source = "tolva";
  std::optional<std::string> title;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> workspace_path;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> forked_from;
  std::optional<double> forked_at;
  double created_at = 0;
  double updated_at = 0;
  std::optional<double> branched_at;
  std::optional<std::string> end_reason;
  std::optional<double> pinned_at;
  std::optional<double> archived_at;
  int64_t message_count = 0;
  std::optional<std::string> agora_group_id;
  std::optional<std::string> agora_label;
  std::optional<int64_t> agora_order;

  // id, source, title, model, provider, workspacePath, parentSessionId, forkedFrom,
  // forkedAt, createdAt, updatedAt, branchedAt, endReason, pinnedAt, archivedAt,
  // messageCount, agoraGroupId, agoraLabel, agoraOrder.
  Json to_json() const;
};

// One `messages` row. `tool_calls` is the decoded JSON, null when the column is empty.
struct MessageRecord {
  int64_t id = 0;
  std::string session_id;
  std::string role;
  std::string content;
  std::optional<std::string> tool_call_id;
  Json tool_calls = nullptr;
  std::optional<std::string> tool_name;
  double created_at = 0;
  std::optional<int64_t> token_count;
  std::optional<std::string> finish_reason;
  std::optional<std::string> turn_id;

  // id, sessionId, role, content, toolCallId, toolCalls, toolName, createdAt,
  // tokenCount, finishReason, turnId. The rvalue form moves the texts instead of
  // copying them.
  Json to_json() const&;
  Json to_json() &&;
};

// A message to append. `tool_calls` null means none.
struct NewMessage {
  std::string role;
  std::string content;
  std::optional<std::string> tool_call_id;
  Json tool_calls = nullptr;
  std::optional<std::string> tool_name;
  std::optional<int64_t> token_count;
  std::optional<std::string> finish_reason;
  std::optional<std::string> turn_id;

  // From an object with snake_case keys (role, content, tool_call_id, tool_calls,
  // tool_name, token_count, finish_reason, turn_id); wrong types count as absent.
  static NewMessage from_json(const Json& obj);
};

// Agora membership written on a member session (a lookup copy of the group).
struct AgoraMembership {
  std::optional<std::string> group_id;
  std::optional<std::string> label;
  std::optional<int64_t> order;
};

struct NewSession {
  std::optional<std::string> title;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  // Absent or empty: the session's managed output folder, created on the spot.
  std::optional<std::string> workspace_path;
  std::optional<std::string> parent_session_id;
  std::string source = "tolva";
  AgoraMembership agora;
};

// A session with its whole transcript, ascending by id.
struct LoadedSession {
  SessionRecord session;
  std::vector<MessageRecord> messages;
  // {"session": ..., "messages": [...]}; the rvalue form moves the messages in.
  Json to_json() const&;
  Json to_json() &&;
};

struct ContextSummary {
  std::optional<std::string> summary;  // absent when empty
  std::optional<int64_t> compacted_through_id;
};

// What the model is given of a session: the kept messages and the summary.
struct ReplayView {
  std::vector<MessageRecord> messages;
  std::optional<std::string> summary;  // absent when empty
};

}  // namespace tolva::store
