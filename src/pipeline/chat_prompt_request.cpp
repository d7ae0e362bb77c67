#include "pipeline/chat_prompt_request.h"

#include "guards/turn_modes.h"
#include "host/jsonrpc.h"
#include "platform/ids.h"
#include "platform/text.h"
#include "store/errors.h"
#include "turn/attachments.h"

namespace tolva::pipeline {
namespace {

std::optional<std::string> text_param(const Json& params, std::string_view key) {
  return text::optional_string(json_text::find(params, key));
}

bool flag_param(const Json& params, const char* key) {
  const Json* v = json_text::find(params, key);
  return v && text::truthy(*v);
}

Json attachments_of(const Json& params) {
  const Json* refs = json_text::find(params, "attachments");
  if (!refs || refs->is_null()) return Json::array();
  try {
    return turn::normalize_attachment_refs(*refs);
  } catch (const store::InvalidArgumentError& e) {
    throw host::invalid_params(e.what());
  }
}

providers::TurnRoute route_of(const Json& params) {
  providers::TurnRoute route;
  route.provider = text_param(params, "provider");
  route.model = text_param(params, "model");
  route.local_base_url = text_param(params, "localBaseUrl");
  if (!route.local_base_url) route.local_base_url = text_param(params, "baseUrl");
  if (!route.local_base_url) route.local_base_url = text_param(params, "base_url");
  route.aux_provider = text_param(params, "auxProvider");
  route.aux_model = text_param(params, "auxModel");
  return route;
}

providers::RequestKeys keys_of(const Json& params) {
  providers::RequestKeys keys;
  keys.api_key = text_param(params, "apiKey");
  for (const auto& row : providers::VENDORS) {
    if (auto key = text_param(params, row.key_param)) {
      keys.vendor_keys.emplace(std::string(row.name), std::move(*key));
    }
  }
  keys.exa_api_key = text_param(params, "exaApiKey");
  keys.openai_auth_mode = text_param(params, "openAiAuthMode");
  keys.openai_access_token = text_param(params, "openAiAccessToken");
  keys.openai_account_id = text_param(params, "openAiAccountId");
  return keys;
}

}  // namespace

ChatPromptRequest parse_chat_prompt(const Json& params) {
  ChatPromptRequest request;
  auto session_id = text_param(params, "sessionId");
  if (!session_id) throw host::invalid_params("sessionId is required");
  request.session_id = *session_id;
  request.message = text_param(params, "message").value_or("");
  request.attachments = attachments_of(params);
  if (request.message.empty() && request.attachments.empty()) {
    throw host::invalid_params("message or attachment is required");
  }
  request.workspace_path = text_param(params, "workspacePath");
  request.turn_id = choose_turn_id(text_param(params, "turnId"));
  guards::ResolvedModes modes = guards::resolve_modes(flag_param(params, "maxMode"), flag_param(params, "flashMode"));
  request.max_mode = modes.max;
  request.flash_mode = modes.flash;
  request.ask_mode = flag_param(params, "askMode");
  request.image_edit = flag_param(params, "imageEdit");
  request.agora_mode = flag_param(params, "agoraMode");
  request.agora_label = text_param(params, "agoraLabel");
  request.agora_group_id = text_param(params, "agoraGroupId");
  if (const Json* review = json_text::find(params, "agoraReview"); review && !review->is_null()) {
    request.agora_review = *review;
  }
  request.route = route_of(params);
  request.keys = keys_of(params);
  return request;
}

std::string choose_turn_id(const std::optional<std::string>& given) {
  if (given && given->size() <= MAX_TURN_ID_CHARS) {
    bool ok = false;
    for (char c : *given) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-') {
        ok = false;
        break;
      }
      ok = ok || alnum;
    }
    if (ok) return *given;
  }
  return ids::hex32();
}

}  // namespace tolva::pipeline
