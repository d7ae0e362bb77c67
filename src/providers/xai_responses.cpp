#include "providers/xai_responses.h"

#include <stdexcept>

#include "platform/http.h"
#include "platform/text.h"
#include "providers/detail/call_options.h"
#include "providers/detail/json_fields.h"
#include "providers/error_text.h"
#include "providers/openai_stream.h"
#include "providers/provider_factory.h"
#include "providers/vendors.h"

namespace tolva::providers {
namespace {

std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string out = text::strip(*value);
  if (out.empty()) return std::nullopt;
  return out;
}

using detail::non_empty_member;

// The first of `obj`'s members, in order, that holds a true value.
const Json* first_truthy(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = json_text::find(obj, key);
    if (v && text::truthy(*v)) return v;
  }
  return nullptr;
}

}  // namespace

Json build_xai_request_body(const ResponseRequest& request, const std::string& model,
                            const std::optional<std::string>& effort) {
  Json body = Json::object();
  body["model"] = model;
  body["input"] = Json(request.input_items);
  body["stream"] = true;
  // xAI keeps nothing; encrypted reasoning carries the model's state across steps.
  body["store"] = false;
  body["include"] = Json::array({"reasoning.encrypted_content"});
  if (request.instructions && !request.instructions->empty()) body["instructions"] = *request.instructions;
  if (request.tools && !request.tools->empty()) {
    body["tools"] = Json(*request.tools);
    body["parallel_tool_calls"] = true;
  }
  if (request.max_output_tokens) body["max_output_tokens"] = *request.max_output_tokens;
  if (effort) {
    for (std::string_view known : XAI_REASONING_EFFORT_MODELS) {
      if (model == known) body["reasoning"] = Json{{"effort", *effort}};
    }
  }
  return body;
}

std::string xai_responses_url(const EnvLookup& env) { return vendor_base_url(*find_vendor(XAI), env) + "/responses"; }

XaiStreamParser::XaiStreamParser(TextSink emit_delta, TextSink emit_reasoning_delta)
    : emit_delta_(std::move(emit_delta)), emit_reasoning_delta_(std::move(emit_reasoning_delta)) {}

bool XaiStreamParser::feed_line(std::string_view raw) {
  const std::string line = text::strip(text::sanitize_utf8(raw));
  if (!line.starts_with("data:")) return true;
  const std::string data = text::strip(std::string_view(line).substr(5));
  if (data.empty()) return true;
  if (data == "[DONE]") return false;
  std::optional<Json> event = json_text::parse(data);
  if (!event || !event->is_object()) throw std::runtime_error("xAI returned malformed streaming data");
  feed_event(*event);
  return true;
}

void XaiStreamParser::feed_event(const Json& event) {
  const Json* type_value = json_text::find(event, "type");
  if (!type_value || !type_value->is_string()) {
    throw std::runtime_error("xAI returned a streaming event without a type");
  }
  const std::string& type = type_value->get_ref<const std::string&>();
  if (type == "response.output_text.delta") {
    if (const std::string* delta = non_empty_member(event, "delta")) {
      streamed_text_ += *delta;
      if (emit_delta_) emit_delta_(*delta);
    }
  } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    if (const std::string* delta = non_empty_member(event, "delta")) {
      if (emit_reasoning_delta_) emit_reasoning_delta_(*delta);
    }
  } else if (type == "response.function_call_arguments.delta") {
    const std::string* item_id = non_empty_member(event, "item_id");
    const std::string* delta = non_empty_member(event, "delta");
    if (item_id && delta) argument_deltas_[*item_id] += *delta;
  } else if (type == "response.output_item.done") {
    const Json* item = json_text::find(event, "item");
    if (item && item->is_object()) done_items_.push_back(*item);
  } else if (type == "response.completed") {
    const Json* response = json_text::find(event, "response");
    if (response && response->is_object()) completed_ = *response;
  } else if (type == "response.failed" || type == "response.incomplete" || type == "error") {
    const Json* detail = first_truthy(event, {"error"});
    const Json response = json_text::get_object(event, "response");
    if (!detail) detail = first_truthy(response, {"error", "incomplete_details"});
    if (!detail) detail = json_text::find(event, "message");
    throw std::runtime_error("xAI stream error: " + format_stream_error(detail ? *detail : Json()));
  }
}

ProviderResponse XaiStreamParser::finish() const {
  std::vector<Json> items = done_items_;
  if (completed_) {
    const std::string status = json_text::get_string(*completed_, "status");
    if (status == "failed" || status == "incomplete") {
      const Json* detail = first_truthy(*completed_, {"error", "incomplete_details"});
      throw std::runtime_error("xAI response " + status + ": " + format_stream_error(detail ? *detail : Json()));
    }
    const Json output = json_text::get_array(*completed_, "output");
    if (!output.empty()) {
      items.clear();
      for (const Json& item : output) {
        if (item.is_object()) items.push_back(item);
      }
    }
  }
  fill_streamed_arguments(items, argument_deltas_);

  ProviderResponse out;
  out.content = extract_response_text(completed_ ? &*completed_ : nullptr, items);
  if (out.content.empty()) out.content = streamed_text_;
  out.tool_calls = extract_tool_calls(items);
  // Reasoning alone is no answer; the loop retries it.
  if (out.content.empty() && out.tool_calls.empty()) throw std::runtime_error("xAI returned no content or tool calls");
  out.output_items = std::move(items);
  return out;
}

XaiProvider::XaiProvider(std::optional<std::string> api_key, std::optional<std::string> reasoning_effort,
                         EnvLookup env)
    : api_key_(trimmed_or_absent(api_key)), reasoning_effort_(trimmed_or_absent(reasoning_effort)), env_(std::move(env)) {}

std::shared_ptr<Provider> XaiProvider::with_reasoning_effort(const std::optional<std::string>& effort) const {
  auto copy = std::make_shared<XaiProvider>(*this);
  copy->reasoning_effort_ = trimmed_or_absent(effort);
  return copy;
}

ProviderResponse XaiProvider::create_response(const ResponseRequest& request) {
  if (!api_key_) throw ProviderConfigurationError(std::string(XAI_NO_KEY_ERROR));
  const std::string& key = check_header_safe(*api_key_, "The xAI API key");
  if (!request.model || text::strip(*request.model).empty()) throw ProviderConfigurationError("xAI model is required");

  http::Request http_request;
  http_request.method = "POST";
  http_request.url = xai_responses_url(env_);
  http_request.headers.add("Authorization", "Bearer " + key);
  http_request.headers.add("Content-Type", "application/json");
  http_request.headers.add("Accept", "text/event-stream");
  http_request.body = json_text::wire(build_xai_request_body(request, *request.model, reasoning_effort_));

  const http::Options options = detail::model_call_options(request, XAI_REQUEST_TIMEOUT_SECONDS);

  XaiStreamParser parser(request.emit_delta, request.emit_reasoning_delta);
  try {
    http::HttpClient().stream_lines(http_request, options,
                                    [&](std::string_view line) { return parser.feed_line(line); });
    return parser.finish();
  } catch (const http::HttpError& e) {
    throw std::runtime_error(http_error_text(e, XAI_LABEL, key));
  } catch (const std::runtime_error& e) {
    // Stream errors may quote the request back; the key never leaves.
    const std::string message = e.what();
    if (message.find(key) == std::string::npos) throw;
    throw std::runtime_error(text::replace_all(message, key, "[redacted]"));
  }
}

void register_xai_provider() {
  register_provider_factory(XAI_RESPONSES_FACTORY, [](const ProviderSpec& spec) -> ProviderPtr {
    return std::make_shared<XaiProvider>(spec.api_key, spec.effort, spec.env);
  });
}

}  // namespace tolva::providers
