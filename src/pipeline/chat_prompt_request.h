// The typed `chat/prompt` request: every parameter read, trimmed (blank is absent) and
// checked once, at the edge, so nothing below the pipeline reads the raw params.
// Threading: plain values; parsing is a pure function apart from the attachment
// files it checks.
#pragma once

#include <optional>
#include <string>

#include "platform/json_text.h"
#include "providers/credentials.h"
#include "providers/turn_routing.h"

namespace tolva::pipeline {

inline constexpr size_t MAX_TURN_ID_CHARS = 64;

struct ChatPromptRequest {
  std::string session_id;
  std::string message;               // as typed, trimmed
  Json attachments = Json::array();  // normalised references (turn/attachments.h)
  std::optional<std::string> workspace_path;
  std::string turn_id;
  bool max_mode = false;
  bool flash_mode = false;  // never together with max_mode: Max wins
  bool ask_mode = false;
  bool image_edit = false;
  // Agora member and review turns: parsed here, checked by the Agora layer.
  bool agora_mode = false;
  std::optional<std::string> agora_label;
  std::optional<std::string> agora_group_id;
  std::optional<Json> agora_review;  // the value as given; absent when missing or null
  providers::TurnRoute route;
  providers::RequestKeys keys;
};

// The request of `params`. Throws host::RpcError -32602 "sessionId is required", the
// attachment refusals (turn/attachments.h) and "message or attachment is required".
ChatPromptRequest parse_chat_prompt(const Json& params);

// The turn id of a request: the client's `turnId` when it is 1 to 64 ASCII letters,
// digits and hyphens with at least one letter or digit; otherwise a new 32-hex id.
std::string choose_turn_id(const std::optional<std::string>& given);

}  // namespace tolva::pipeline
