#include "providers/auxiliary.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/text.h"
#include "providers/abandonable_request.h"
#include "providers/ambient.h"
#include "providers/detail/settings_text.h"
#include "providers/vendors.h"
#include "providers/provider_factory.h"
#include "store/store.h"

namespace tolva::providers {

namespace {

constexpr std::chrono::milliseconds AUX_POLL{static_cast<int64_t>(AUX_INTERRUPT_POLL_SECONDS * 1000)};
constexpr size_t OBSERVED_ERROR_CHARS = 240;
constexpr std::string_view NO_AUX_KEY_ERROR = "No API key available for the auxiliary model";
constexpr std::string_view PARSE_FAILURE = "parse_failure";

// A member's text, trimmed; absent when missing, not text or blank.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = json_text::find(object, key);
  return value && value->is_string() ? text::optional_string(value) : std::nullopt;
}

std::string kind_name(const std::exception& error) {
  if (dynamic_cast<const AuxiliaryParseError*>(&error)) return AuxiliaryParseError::KIND;
  if (dynamic_cast<const ProviderConfigurationError*>(&error)) return ProviderConfigurationError::KIND;
  return "RuntimeError";
}

ProviderPtr default_provider(const std::optional<std::string>& api_key) {
  CreateProviderArgs args;
  args.provider = std::string(OPENAI);
  args.api_key = api_key;
  return create_provider(args);
}

double elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double, std::milli>(clock::steady_now() - started).count();
}

}  // namespace

bool is_main_model_task(std::string_view task) {
  return std::find(MAIN_MODEL_TASKS.begin(), MAIN_MODEL_TASKS.end(), task) != MAIN_MODEL_TASKS.end();
}

std::string aux_task_title(std::string_view task) {
  for (const AuxTaskTitle& entry : AUX_TASK_TITLES) {
    if (entry.task == task) return std::string(entry.title);
  }
  std::string title(task);
  std::replace(title.begin(), title.end(), '_', ' ');
  return title;
}

AuxiliaryClient::AuxiliaryClient(AuxiliaryOptions options) : options_(std::move(options)) {
  if (options_.aux_model && options_.aux_model->empty()) options_.aux_model.reset();
}

std::shared_ptr<AuxiliaryClient> AuxiliaryClient::for_turn(ProviderPtr provider, const std::string& model,
                                                           ProviderPtr aux_provider,
                                                           std::optional<std::string> aux_model) const {
  if (!provider || model.empty()) {
    // Views are immutable, so handing out this very client is safe.
    std::shared_ptr<const AuxiliaryClient> self = weak_from_this().lock();
    if (self) return std::const_pointer_cast<AuxiliaryClient>(self);
    return std::make_shared<AuxiliaryClient>(options_);
  }
  AuxiliaryOptions options = options_;
  options.turn_provider = std::move(provider);
  options.default_model = model;
  options.aux_provider = std::move(aux_provider);
  options.aux_model = std::move(aux_model);
  return std::make_shared<AuxiliaryClient>(std::move(options));
}

std::shared_ptr<AuxiliaryClient> AuxiliaryClient::with_turn(ProviderPtr provider, const std::string& model) const {
  return for_turn(std::move(provider), model, options_.aux_provider, options_.aux_model);
}

std::shared_ptr<AuxiliaryClient> AuxiliaryClient::observed(AuxCallObserver observer) const {
  AuxiliaryOptions options = options_;
  options.observer = std::move(observer);
  return std::make_shared<AuxiliaryClient>(std::move(options));
}

std::shared_ptr<AuxiliaryClient> AuxiliaryClient::child_auxiliary(const std::shared_ptr<AuxiliaryClient>& parent,
                                                                  const std::shared_ptr<store::Store>& store,
                                                                  ProviderPtr provider, const std::string& model) {
  if (parent) return parent->with_turn(std::move(provider), model);
  if (!store) return nullptr;
  AuxiliaryOptions options;
  options.store = store;
  return std::make_shared<AuxiliaryClient>(std::move(options))->for_turn(std::move(provider), model);
}

Json AuxiliaryClient::configuration() const {
  Json config = Json::object();
  if (!options_.store) return config;
  try {
    std::optional<Json> stored = options_.store->find_setting(AUXILIARY_SETTING);
    if (stored && stored->is_object()) config = *stored;
    if (!text_member(config, "model")) {
      if (auto flat = detail::setting_text(*options_.store, AUXILIARY_MODEL_SETTING)) config["model"] = *flat;
    }
  } catch (const std::exception& e) {
    // Settings are an optional refinement: a store failure means no configuration.
    log::logger("auxiliary")->warn("auxiliary settings could not be read: {}", e.what());
    return Json::object();
  }
  // The key is a credential: kept out of what model resolution carries around.
  config.erase("apiKey");
  return config;
}

const ProviderPtr& AuxiliaryClient::aux_transport() const {
  return options_.aux_provider ? options_.aux_provider : options_.turn_provider;
}

std::optional<std::string> AuxiliaryClient::aux_api_vendor() const {
  const ProviderPtr& transport = aux_transport();
  // A CLI channel fixes its model when spawned, so no vendor defaults apply to it.
  if (!transport || transport->handles_same_transport_retry()) return std::nullopt;
  return transport->provider();
}

ProviderPtr AuxiliaryClient::provider_for_task(std::string_view task, const ProviderPtr& provider) const {
  if (!provider || is_main_model_task(task)) return provider;
  std::optional<std::string> vendor = aux_api_vendor();
  if (!vendor) return provider;
  std::optional<std::string_view> effort = vendor_aux_effort(*vendor);
  if (!effort) return provider;
  // A copy, so concurrent main calls keep the turn's effort.
  ProviderPtr lowered = provider->with_reasoning_effort(std::string(*effort));
  return lowered ? lowered : provider;
}

std::string AuxiliaryClient::resolve_model(const std::optional<std::string>& task) const {
  if (task && is_main_model_task(*task)) return options_.default_model;
  if (options_.aux_model) return *options_.aux_model;
  Json config = configuration();
  if (task) {
    const Json* tasks = json_text::find(config, "tasks");
    const Json* entry = tasks ? json_text::find(*tasks, *task) : nullptr;
    if (entry) {
      if (auto model = text_member(*entry, "model")) return *model;
    }
  }
  if (auto model = text_member(config, "model")) return *model;
  if (auto vendor = aux_api_vendor()) {
    if (auto model = vendor_aux_model(*vendor)) return std::string(*model);
  }
  return options_.default_model;
}

std::string AuxiliaryClient::model_role(std::string_view task) const {
  if (is_main_model_task(task)) return "main";
  if (resolve_model(std::string(task)) != options_.default_model) return "aux";
  if (options_.aux_provider && options_.aux_provider != options_.turn_provider) return "aux";
  const ProviderPtr& transport = aux_transport();
  if (transport && provider_for_task(task, transport) != transport) return "aux";
  return "main";
}

std::optional<std::string> AuxiliaryClient::default_aux_model(std::string_view vendor) const {
  if (auto model = text_member(configuration(), "model")) {
    if (infer_provider_for_model(*model) == vendor) return *model;
  }
  if (auto model = vendor_aux_model(vendor)) return std::string(*model);
  return std::nullopt;
}

std::optional<std::string> AuxiliaryClient::resolve_api_key(const std::optional<std::string>& api_key) const {
  if (api_key) {
    const Json given = *api_key;
    if (auto key = text::optional_string(&given)) return key;
  }
  if (options_.store) {
    try {
      std::optional<Json> stored = options_.store->find_setting(AUXILIARY_SETTING);
      if (stored) {
        if (auto key = text_member(*stored, "apiKey")) return key;
      }
      if (auto key = detail::setting_text(*options_.store, AUXILIARY_API_KEY_SETTING)) return key;
    } catch (const std::exception& e) {
      log::logger("auxiliary")->warn("auxiliary key setting could not be read: {}", e.what());
    }
  }
  if (options_.env) {
    std::optional<std::string> env = options_.env("OPENAI_API_KEY");
    if (env && !env->empty()) return env;
  }
  return std::nullopt;
}

bool AuxiliaryClient::available(const std::optional<std::string>& api_key) const {
  if (options_.turn_provider) return true;
  return resolve_api_key(api_key).has_value() || get_ambient_oauth().has_value();
}

std::string AuxiliaryClient::call(const AuxCall& request) const { return call_parsing(request, nullptr, nullptr); }

std::string AuxiliaryClient::call_parsing(const AuxCall& request, const ReplyParser& parse,
                                          const ObservedOutput& output) const {
  if (!options_.observer || is_main_model_task(request.task)) return call_unobserved(request, parse);

  AuxCallFinish finish;
  try {
    finish = options_.observer(aux_task_title(request.task), resolve_model(request.task), model_role(request.task),
                               request.user);
  } catch (const std::exception& e) {
    log::logger("auxiliary")->warn("auxiliary call could not be observed: {}", e.what());
  }
  // Drawing a call never disturbs it.
  auto done = [&finish](const std::optional<std::string>& error, const std::optional<std::string>& out) {
    if (!finish) return;
    try {
      finish(error, out);
    } catch (const std::exception& e) {
      log::logger("auxiliary")->warn("auxiliary call could not be finished: {}", e.what());
    }
  };

  try {
    std::string reply = call_unobserved(request, parse);
    done(std::nullopt, parse ? output(reply) : std::optional<std::string>(reply));
    return reply;
  } catch (const AuxiliaryInterrupted&) {
    done("stopped by user", std::nullopt);
    throw;
  } catch (const std::exception& e) {
    std::string message = e.what();
    done(message.empty() ? kind_name(e) : text::cp_cut(message, OBSERVED_ERROR_CHARS), std::nullopt);
    throw;
  }
}

std::string AuxiliaryClient::call_unobserved(const AuxCall& request, const ReplyParser& parse) const {
  if (!parse) return call_text(request, std::nullopt);
  std::exception_ptr last_error;
  for (int attempt = 1; attempt <= AUX_PARSE_ATTEMPTS; ++attempt) {
    std::string reply =
        call_text(request, attempt == 1 ? std::nullopt : std::optional<std::string>(PARSE_FAILURE));
    try {
      if (parse(reply)) return reply;
      last_error = std::make_exception_ptr(AuxiliaryParseError(request.task, AUX_PARSE_ATTEMPTS));
    } catch (const std::exception&) {
      last_error = std::current_exception();
    }
  }
  std::rethrow_exception(last_error);
}

std::string AuxiliaryClient::call_text(const AuxCall& request, const std::optional<std::string>& retry_reason) const {
  const bool main_task = is_main_model_task(request.task);
  ProviderPtr provider;
  if (options_.turn_provider) {
    provider = provider_for_task(request.task, main_task ? options_.turn_provider : aux_transport());
  } else {
    std::optional<std::string> key = resolve_api_key(request.api_key);
    if (!key && !get_ambient_oauth()) throw ProviderConfigurationError(std::string(NO_AUX_KEY_ERROR));
    provider = options_.provider_factory ? options_.provider_factory(key) : default_provider(key);
    if (!provider) throw ProviderConfigurationError(std::string(NO_AUX_KEY_ERROR));
  }
  const std::string model = resolve_model(request.task);
  const std::string vendor = provider->provider();
  const bool owns_retries = provider->handles_same_transport_retry();
  const RetryPolicy policy =
      // A provider that repeats its own calls gets exactly one attempt from us.
      owns_retries ? SINGLE_ATTEMPT_POLICY : request.retry_policy.value_or(options_.retry_policy);

  ResponseRequest req;
  req.input_items.push_back(Json{{"role", "user"}, {"content", request.user}});
  req.model = model;
  req.instructions = request.system;
  req.max_output_tokens = request.max_tokens;
  req.timeout = request.task == "compression" ? AUX_COMPRESSION_TIMEOUT : AUX_REQUEST_TIMEOUT;
  if (auto own_timeout = provider->aux_request_timeout()) req.timeout = *own_timeout;
  if (honours_reasoning_off(vendor)) req.disable_reasoning = request.disable_reasoning;
  if (owns_retries) {
    req.telemetry_purpose = request.task;
    req.telemetry_retry_reason = retry_reason;
  }

  auto request_once = [&]() -> ProviderResponse {
    if (!request.interrupt_check) return provider->create_response(req);
    if (request.interrupt_check()) throw AuxiliaryInterrupted();
    std::optional<ProviderResponse> response =
        create_response_abandonable(provider, req, request.interrupt_check, AUX_POLL, "aux-call");
    if (!response) throw AuxiliaryInterrupted();
    return std::move(*response);
  };

  std::optional<std::string> reason = retry_reason;
  auto record = [&](int attempt, std::string_view outcome, const std::optional<std::string>& error_kind,
                    std::chrono::steady_clock::time_point started) {
    if (owns_retries || !options_.telemetry) return;
    CallRecord entry;
    entry.purpose = request.task;
    entry.provider = vendor;
    entry.model = model;
    entry.attempt = attempt;
    entry.retry_reason = reason;
    entry.outcome = std::string(outcome);
    entry.error_kind = error_kind;
    entry.duration_ms = elapsed_ms(started);
    try {
      options_.telemetry(entry);
    } catch (...) {
      // A failing telemetry sink never affects the call.
    }
  };

  const int max_attempts = std::max(1, policy.max_attempts);
  int attempt = 0;
  int quick = 0;
  while (true) {
    ++attempt;
    const auto started = clock::steady_now();
    std::exception_ptr error;
    try {
      ProviderResponse response = request_once();
      record(attempt, "ok", std::nullopt, started);
      return text::strip(response.content);
    } catch (const AuxiliaryInterrupted&) {
      record(attempt, "interrupted", std::nullopt, started);
      throw;
    } catch (const ProviderConfigurationError&) {
      record(attempt, "error", std::string("config"), started);
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    ClassifiedError classified = classify_provider_error(error);
    record(attempt, "error", classified.kind, started);
    if (classified.kind == "config") std::rethrow_exception(error);
    double wait = 0.0;
    if (classified.action == RETRY) {
      if (attempt >= max_attempts) std::rethrow_exception(error);
      wait = policy.delay_for(attempt, classified.retry_after, options_.jitter);
    } else {
      // Quick retries count as attempts here: side calls must stay cheap.
      if (quick >= policy.hard_error_retries || attempt >= max_attempts) std::rethrow_exception(error);
      ++quick;
      wait = policy.hard_delay_for(quick);
    }
    reason = classified.kind;
    if (!interruptible_wait(wait, request.interrupt_check, options_.sleep)) throw AuxiliaryInterrupted();
  }
}

std::shared_ptr<AuxiliaryClient> build_turn_auxiliary(const std::shared_ptr<AuxiliaryClient>& base,
                                                      const Credentials& credentials, ProviderPtr provider,
                                                      const std::string& model, const AuxRoute& route,
                                                      const std::optional<std::string>& effort,
                                                      const RoutingContext& ctx) {
  std::shared_ptr<AuxiliaryClient> client = base ? base : std::make_shared<AuxiliaryClient>();
  ProviderPtr aux_provider;
  if (route.vendor && route.model) {
    aux_provider = create_aux_provider(credentials, *route.vendor, route.model, effort, ctx);
  }
  return client->for_turn(std::move(provider), model, std::move(aux_provider), route.model);
}

}  // namespace tolva::providers
