#include "providers/chat_completions.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/env.h"
#include "platform/http.h"
#include "platform/text.h"
#include "providers/api_root.h"
#include "providers/chat_request.h"
#include "providers/chat_stream.h"
#include "providers/error_text.h"
#include "providers/provider_factory.h"

namespace tolva::providers {
namespace {

// Bound on a whole body read at once (one line of a stream has the client's own bound).
constexpr size_t MAX_WHOLE_BODY_BYTES = 32u << 20;

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::chrono::milliseconds to_millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0));
}

// Reads the answer line by line while it arrives. Servers may answer a streaming request
// with events or with one JSON object, and the content type is known only at the end:
// a body whose first line with content is a data line streams at once; any other body
// is kept and settled by its content type when it ends.
class ChatAnswerReader {
 public:
  ChatAnswerReader(const ResponseRequest& request, const std::optional<std::string>& api_key)
      : request_(request), api_key_(api_key), parser_(request.emit_delta, request.emit_reasoning_delta, api_key) {}

  // False once "[DONE]" ended the stream.
  bool on_line(std::string_view line) {
    if (mode_ == Mode::Undecided) {
      std::string start = text::lstrip(text::sanitize_utf8(line));
      if (start.starts_with("data:")) {
        mode_ = Mode::Streaming;
        kept_.clear();  // blank and comment lines carry nothing
      } else {
        if (!start.empty() && !start.starts_with(":")) mode_ = Mode::Kept;
        keep(line);
        return true;
      }
    }
    if (mode_ == Mode::Kept) {
      keep(line);
      return true;
    }
    return feed_stream_line(line);
  }

  ProviderResponse finish(const http::Response& response) {
    if (mode_ != Mode::Streaming) {
      std::string content_type = text::lower(response.headers.get("Content-Type").value_or(""));
      if (content_type.find("text/event-stream") == std::string::npos) {
        return parse_chat_completion_json_body(text::sanitize_utf8(kept_), request_.emit_delta,
                                               request_.emit_reasoning_delta, api_key_);
      }
      http::LineSplitter lines(kept_.size() + 1);
      auto feed = [&](std::string_view line) { return feed_stream_line(line); };
      if (lines.feed(kept_, feed)) lines.finish(feed);
    }
    return parser_.finish();
  }

 private:
  enum class Mode { Undecided, Streaming, Kept };

  void keep(std::string_view line) {
    if (kept_.size() + line.size() + 1 > MAX_WHOLE_BODY_BYTES) {
      throw std::runtime_error("Local provider returned a response larger than " +
                               std::to_string(MAX_WHOLE_BODY_BYTES) + " bytes");
    }
    kept_.append(line);
    kept_.push_back('\n');
  }

  bool feed_stream_line(std::string_view line) {
    SseJsonLine parsed = parse_sse_json_line(line);
    if (parsed.kind == SseJsonLine::Kind::Event) parser_.feed_event(parsed.event);
    return parsed.kind != SseJsonLine::Kind::Done;
  }

  const ResponseRequest& request_;
  const std::optional<std::string>& api_key_;
  ChatStreamParser parser_;
  Mode mode_ = Mode::Undecided;
  std::string kept_;
};

}  // namespace

LocalProvider::LocalProvider(std::string_view base_url, std::optional<std::string> api_key, bool append_v1,
                             std::string provider_name, std::optional<std::string> api_key_env,
                             std::optional<std::string> required_api_key_label)
    : provider_(std::move(provider_name)),
      api_key_(non_empty(std::move(api_key))),
      required_api_key_label_(non_empty(std::move(required_api_key_label))),
      api_root_(normalize_openai_compatible_api_root(base_url, append_v1)),
      chat_completions_url_(api_root_ + "/chat/completions") {
  if (!api_key_ && api_key_env && !api_key_env->empty()) {
    std::optional<std::string> from_env = env::get(*api_key_env);
    if (from_env && !from_env->empty()) api_key_ = std::move(*from_env);
  }
}

ProviderResponse LocalProvider::create_response(const ResponseRequest& request) {
  if (required_api_key_label_ && !api_key_) {
    throw ProviderConfigurationError(*required_api_key_label_ + " is not configured");
  }
  if (!request.model || text::strip(*request.model).empty()) {
    throw ProviderConfigurationError("Local provider model is required");
  }
  http::Request http_request;
  http_request.method = "POST";
  http_request.url = chat_completions_url_;
  http_request.headers.add("Accept", "text/event-stream, application/json");
  http_request.headers.add("Content-Type", "application/json");
  if (api_key_) {
    check_header_safe(*api_key_, required_api_key_label_.value_or("The " + provider_ + " provider's API key"));
    http_request.headers.add("Authorization", "Bearer " + *api_key_);
  }
  http_request.body = json_text::wire(build_chat_request_body(request, *request.model));

  const double timeout = request.timeout && *request.timeout > 0 ? *request.timeout : LOCAL_REQUEST_TIMEOUT_SECONDS;
  http::Options options;
  options.connect_timeout = to_millis(timeout);
  options.idle_timeout = to_millis(timeout);  // a long answer is never cut while it flows
  options.follow_redirects = false;           // a redirect would carry the key elsewhere
  options.should_stop = request.should_stop;

  ChatAnswerReader reader(request, api_key_);
  http::Response response;
  try {
    response = http::HttpClient().stream_lines(http_request, options,
                                               [&](std::string_view line) { return reader.on_line(line); });
  } catch (const http::HttpError& e) {
    throw std::runtime_error(http_error_text(e, LOCAL_PROVIDER_LABEL, api_key_));
  }
  return reader.finish(response);
}

void register_chat_completions_provider() {
  register_provider_factory(CHAT_COMPLETIONS_FACTORY, [](const ProviderSpec& spec) -> ProviderPtr {
    return std::make_shared<LocalProvider>(spec.base_url.value_or(""), spec.api_key, spec.append_v1, spec.vendor,
                                           spec.key_env, spec.key_env);
  });
}

}  // namespace tolva::providers
