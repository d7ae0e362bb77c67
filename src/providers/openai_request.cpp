// Request building for the OpenAI provider: body, headers and endpoint of both routes.
#include "platform/base_url.h"
#include "platform/ids.h"
#include "platform/text.h"
#include "providers/catalogue.h"
#include "providers/openai_responses.h"

namespace tolva::providers {

std::optional<std::string> normalize_openai_reasoning_effort(const std::optional<std::string>& model,
                                                             const std::optional<std::string>& effort) {
  if (!effort) return effort;
  const bool astra = model && text::starts_with(text::lower(text::strip(*model)), DEFAULT_OPENAI_MODEL);
  if (astra && (*effort == "none" || *effort == "minimal")) return "low";
  return effort;
}

Json build_openai_request_body(const ResponseRequest& request, bool sign_in,
                               const std::optional<std::string>& effort) {
  const std::string model =
      request.model && !request.model->empty() ? *request.model : std::string(DEFAULT_OPENAI_MODEL);
  const bool has_instructions = request.instructions && !request.instructions->empty();

  Json body = Json::object();
  body["model"] = model;
  body["input"] = Json(request.input_items);
  body["stream"] = true;
  if (sign_in) {
    // The Codex backend keeps no state; encrypted reasoning carries it across calls.
    body["store"] = false;
    body["instructions"] = has_instructions ? *request.instructions : std::string(DEFAULT_SIGN_IN_INSTRUCTIONS);
    body["include"] = Json::array({"reasoning.encrypted_content"});
  } else if (has_instructions) {
    body["instructions"] = *request.instructions;
  }
  if (request.tools && !request.tools->empty()) {
    body["tools"] = Json(*request.tools);
    body["parallel_tool_calls"] = true;
  }
  // The Codex backend rejects an output cap.
  if (!sign_in && request.max_output_tokens && *request.max_output_tokens != 0) {
    body["max_output_tokens"] = *request.max_output_tokens;
  }
  const std::optional<std::string> normalized = normalize_openai_reasoning_effort(model, effort);
  if (request.emit_reasoning_delta) {
    body["reasoning"] = Json{{"effort", normalized.value_or("medium")}, {"summary", "detailed"}};
  } else if (normalized) {
    body["reasoning"] = Json{{"effort", *normalized}};
  }
  return body;
}

http::Headers build_openai_headers(bool sign_in, const std::string& credential,
                                   const std::optional<std::string>& account_id) {
  http::Headers headers{{"Authorization", "Bearer " + credential}, {"Content-Type", "application/json"}};
  if (sign_in) {
    headers.add("User-Agent", codex_user_agent());
    headers.add("originator", std::string(CODEX_ORIGINATOR));
    headers.add("session_id", ids::uuid4());
    if (account_id) headers.add("ChatGPT-Account-ID", *account_id);
  }
  return headers;
}

std::string openai_responses_url(bool sign_in, const EnvLookup& env) {
  if (sign_in) return http::base_url(env_text(env, CHATGPT_BASE_VARIABLE), CHATGPT_BASE_DEFAULT) + "/backend-api/codex/responses";
  return vendor_base_url(*find_vendor(OPENAI), env) + "/responses";
}

}  // namespace tolva::providers
