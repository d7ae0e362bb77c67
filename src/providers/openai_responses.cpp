#include "providers/openai_responses.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/env.h"
#include "platform/log.h"
#include "platform/text.h"
#include "providers/ambient.h"
#include "providers/error_text.h"
#include "providers/provider_factory.h"

namespace tolva::providers {
namespace {

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// When reasoning is streamed, one stderr line per call tells how long the model
// thought before it spoke.
class ReasoningTiming {
 public:
  ReasoningTiming(bool enabled, std::string model)
      : enabled_(enabled), model_(std::move(model)), start_(std::chrono::steady_clock::now()) {}
  ReasoningTiming(const ReasoningTiming&) = delete;
  ReasoningTiming& operator=(const ReasoningTiming&) = delete;
  ~ReasoningTiming() {
    if (!enabled_) return;
    try {
      log::raw_line("[reasoning-timing] model=" + model_ + " first_reasoning=" + seconds(first_reasoning_) +
                    " first_output=" + seconds(first_output_) + " reasoning_deltas=" +
                    std::to_string(reasoning_deltas_) + " total=" + seconds(elapsed()));
    } catch (...) {
    }
  }

  void on_reasoning() {
    ++reasoning_deltas_;
    if (!first_reasoning_) first_reasoning_ = elapsed();
  }
  void on_output() {
    if (!first_output_) first_output_ = elapsed();
  }

 private:
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  static std::string seconds(std::optional<double> value) {
    if (!value) return "\u2014";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fs", *value);
    return buf;
  }

  bool enabled_;
  std::string model_;
  std::chrono::steady_clock::time_point start_;
  std::optional<double> first_reasoning_;
  std::optional<double> first_output_;
  size_t reasoning_deltas_ = 0;
};

std::chrono::milliseconds to_millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0));
}

}  // namespace

OpenAIProvider::OpenAIProvider(std::optional<std::string> api_key, std::optional<std::string> reasoning_effort,
                               std::optional<std::string> access_token, std::optional<std::string> account_id)
    : reasoning_effort_(std::move(reasoning_effort)) {
  if (present(access_token)) {
    access_token_ = std::move(access_token);
    if (present(account_id)) account_id_ = std::move(account_id);
    credential_source_ = "the ChatGPT access token";
  } else if (present(api_key)) {
    api_key_ = std::move(api_key);
    credential_source_ = "the OpenAI API key";
  } else if (std::optional<OpenAiSignIn> ambient = get_ambient_oauth(); ambient && !ambient->access_token.empty()) {
    access_token_ = std::move(ambient->access_token);
    if (present(ambient->account_id)) account_id_ = std::move(ambient->account_id);
    credential_source_ = "the ChatGPT access token";
  } else if (std::optional<std::string> from_env = env::get("OPENAI_API_KEY"); from_env && !from_env->empty()) {
    api_key_ = std::move(*from_env);
    credential_source_ = "OPENAI_API_KEY";
  }
}

std::shared_ptr<Provider> OpenAIProvider::with_reasoning_effort(const std::optional<std::string>& effort) const {
  auto copy = std::make_shared<OpenAIProvider>(*this);
  copy->reasoning_effort_ = effort;
  return copy;
}

ProviderResponse OpenAIProvider::create_response(const ResponseRequest& request) {
  const bool sign_in = access_token_.has_value();
  if (!sign_in && !api_key_) throw ProviderConfigurationError(std::string(NO_OPENAI_CREDENTIALS_ERROR));
  const std::string& credential = sign_in ? *access_token_ : *api_key_;
  check_header_safe(credential, credential_source_);
  if (account_id_) check_header_safe(*account_id_, "the ChatGPT account id");

  const Json body = build_openai_request_body(request, sign_in, reasoning_effort_);
  http::Request http_request;
  http_request.method = "POST";
  http_request.url = openai_responses_url(sign_in);
  http_request.headers = build_openai_headers(sign_in, credential, account_id_);
  http_request.body = json_text::wire(body);

  const double timeout =
      request.timeout && *request.timeout > 0 ? *request.timeout : DEFAULT_REQUEST_TIMEOUT;
  http::Options options;
  options.connect_timeout = to_millis(timeout);
  options.idle_timeout = to_millis(timeout);  // a long stream is never cut while it flows
  options.follow_redirects = false;           // a redirect would carry the credential elsewhere
  options.should_stop = request.should_stop;

  ReasoningTiming timing(static_cast<bool>(request.emit_reasoning_delta), json_text::get_string(body, "model"));
  TextSink on_delta = [&](std::string_view fragment) {
    timing.on_output();
    if (request.emit_delta) request.emit_delta(fragment);
  };
  TextSink on_reasoning;
  if (request.emit_reasoning_delta) {
    on_reasoning = [&](std::string_view fragment) {
      timing.on_reasoning();
      request.emit_reasoning_delta(fragment);
    };
  }
  OpenAIStreamParser parser(on_delta, on_reasoning);
  try {
    http::HttpClient().stream_lines(http_request, options,
                                    [&](std::string_view line) { return parser.feed_line(line); });
  } catch (const http::HttpError& e) {
    throw std::runtime_error(http_error_text(e, "OpenAI", credential));
  } catch (const std::runtime_error& e) {
    // A stream error event may quote the request back; the credential never leaves.
    const std::string message = e.what();
    if (message.find(credential) == std::string::npos) throw;
    throw std::runtime_error(text::replace_all(message, credential, "[redacted]"));
  }
  ProviderResponse response = parser.finish();
  if (sign_in) response.output_items = strip_unpersisted_codex_items(response.output_items);
  return response;
}

void register_openai_provider() {
  register_provider_factory(OPENAI_RESPONSES_FACTORY, [](const ProviderSpec& spec) -> ProviderPtr {
    return std::make_shared<OpenAIProvider>(spec.api_key, spec.effort, spec.openai_access_token,
                                            spec.openai_account_id);
  });
}

namespace {
// Loading this module makes the provider available to create_provider.
[[maybe_unused]] const bool openai_registered = (register_openai_provider(), true);
}  // namespace

}  // namespace tolva::providers
