#include "core/backend.h"

#include <condition_variable>
#include <functional>
#include <system_error>
#include <thread>

#include "core/attachment_handlers.h"
#include "core/checkpoint_handlers.h"
#include "core/skill_handlers.h"

#include "host/jsonrpc.h"
#include "pipeline/turn_guards.h"
#include "providers/anthropic_provider.h"
#include "providers/call_telemetry.h"
#include "providers/chat_completions.h"
#include "providers/codex_version.h"
#include "providers/composer_selection.h"
#include "providers/openai_responses.h"
#include "providers/xai_responses.h"
#include "tools/terminal/orphan_sweep.h"
#include "turn/session_events.h"

namespace tolva::core {

namespace {

Json refusal(const std::string& reason) {
  Json out = Json::object();
  out["approved"] = false;
  out["reason"] = reason;
  return out;
}

}  // namespace

TolvaBackend::TolvaBackend(std::filesystem::path data_dir, NotifyFn notify, MainRequestFn main_request)
    : data_dir_(std::move(data_dir)), notify_(std::move(notify)), main_request_(std::move(main_request)) {
  // Boot order: later subsystems are added here in the order they must start.
  // Every model-call record goes to the application as a notification.
  providers::set_emitter([notify = notify_](const Json& record) {
    if (notify) notify(providers::TELEMETRY_CALL_METHOD, record);
  });
  // The wire APIs register by call: a static library drops self-registering objects.
  providers::register_openai_provider();
  providers::register_chat_completions_provider();
  providers::register_anthropic_providers();
  providers::register_xai_provider();
  // A store that cannot open ends the process: nothing works without it.
  store_ = std::make_shared<store::Store>(data_dir_);
  // Weak: the store's clean-up hook owns the manager.
  std::weak_ptr<store::Store> weak_store = store_;
  auto checkpoints = std::make_shared<guards::CheckpointManager>(data_dir_.string(), [weak_store] {
    auto store = weak_store.lock();
    return store ? pipeline::checkpoint_max_file_bytes(*store) : guards::DEFAULT_MAX_FILE_BYTES;
  });
  store_->add_session_cleanup([checkpoints](const std::string& id) { checkpoints->discard_session(id); });
  turn_services_.checkpoints = checkpoints;
  interrupts_ = std::make_shared<host::InterruptRegistry>();
  permissions_ = std::make_shared<tools::PermissionPolicy>(store_);
  hub_ = std::make_shared<turn::RunGraphHub>(store_, notify_);
  turn_services_.data_dir = data_dir_;
  turn_services_.store = store_;
  turn_services_.hub = hub_;
  turn_services_.interrupts = interrupts_;
  turn_services_.permissions = permissions_;
  turn_services_.request_permission = [this](const Json& payload) { return request_permission(payload); };
  turn_services_.request_main = [this](const std::string& method, const Json& payload) {
    return request_main(method, payload);
  };
  turn_services_.execution_auth_mode = [this] { return execution_auth_mode(); };
  turn_services_.headless_keys = std::make_shared<pipeline::HeadlessKeys>();
  providers::AuxiliaryOptions aux;
  aux.store = store_;
  turn_services_.auxiliary = std::make_shared<providers::AuxiliaryClient>(std::move(aux));
  register_core_handlers();
  register_interrupt_handlers();
  register_settings_handlers();
  register_session_handlers();
  register_tool_handlers();
  register_chat_handlers();
  register_attachment_handlers(*this);
  wire_skill_services(data_dir_, *store_, turn_services_);
  register_skill_handlers(*this);
  register_checkpoint_handlers(*this);
  start_boot_work();
}

// Done when the background part of the boot has ended; requests wait for it.
struct TolvaBackend::BootWork {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu

  void finish() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

void TolvaBackend::start_boot_work() {
  boot_work_ = std::make_shared<BootWork>();
  // In boot order; each step swallows its own failures, as none may stop the backend.
  std::function<void()> work = [store = store_] {
    providers::migrate_composer_default(store.get());
    // Processes an earlier run left behind.
    try {
      tools::terminal::sweep_orphaned_processes(*store);
    } catch (...) {
    }
    // The ChatGPT client identity from the cached version, then one background
    // refresh of it.
    try {
      providers::refresh_codex_cli_version(store);
    } catch (...) {
    }
  };
  try {
    std::thread([work, state = boot_work_]() mutable {
      try {
        work();
      } catch (...) {
        // Each step already swallows its failures; nothing may leave the thread.
      }
      work = nullptr;  // its hold on the store ends before anyone is told
      state->finish();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the work runs before the first request instead.
    work();
    boot_work_->finish();
  }
}

TolvaBackend::~TolvaBackend() {
  if (boot_work_) boot_work_->wait();
}

bool TolvaBackend::answers_during_boot(const std::string& method) { return method == "initialize" || method == "ping"; }

void TolvaBackend::register_method(const std::string& name, Handler handler) {
  methods_[name] = std::move(handler);
}

bool TolvaBackend::has_method(const std::string& method) const { return methods_.count(method) > 0; }

std::vector<std::string> TolvaBackend::method_names() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, _] : methods_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

Json TolvaBackend::handle(const std::string& method, const Json& params) {
  if (!answers_during_boot(method)) boot_work_->wait();
  auto it = methods_.find(method);
  if (it == methods_.end()) throw host::RpcError(host::METHOD_NOT_FOUND, "Method not found: " + method);
  try {
    return it->second(params.is_null() ? Json::object() : params);
  } catch (const store::NotFoundError& e) {
    throw host::RpcError(host::NOT_FOUND, e.what());
  } catch (const store::InvalidArgumentError& e) {
    throw host::RpcError(host::INVALID_PARAMS, e.what());
  }
}

void TolvaBackend::notify(const std::string& method, const Json& params) const {
  if (notify_) notify_(method, params);
}

void TolvaBackend::start_scheduler() {}

Json TolvaBackend::request_main(const std::string& method, const Json& payload) {
  if (method == "clarify/request") {
    if (auto update = turn::clarification_requested_for(payload)) notify(turn::SESSION_UPDATE_METHOD, *update);
  }
  if (!main_request_) return refusal("main process request handler is unavailable");
  Json answer;
  try {
    answer = main_request_(method, payload);
  } catch (const std::exception& e) {
    return refusal(e.what());
  } catch (...) {
    return refusal("main process request failed");
  }
  if (!answer.is_object()) return refusal("invalid main process response");
  return answer;
}

Json TolvaBackend::request_permission(const Json& payload) {
  if (auto update = turn::permission_requested_for(payload)) notify(turn::SESSION_UPDATE_METHOD, *update);
  return request_main("permission/request", payload);
}

void TolvaBackend::register_core_handlers() {
  register_method("initialize", [this](const Json&) {
    Json capabilities = Json::object();
    for (const char* name : {"sessions", "sessionBranching", "settings", "chat", "streaming", "attachments",
                             "tools", "permissions", "executionAuth", "artifacts", "checkpoints"})
      capabilities[name] = true;
    Json result = Json::object();
    result["protocolVersion"] = PROTOCOL_VERSION;
    result["serverInfo"] = Json{{"name", SERVER_NAME}, {"version", PACKAGE_VERSION}};
    result["capabilities"] = std::move(capabilities);
    result["defaults"] = Json{{"provider", default_provider_}, {"model", default_model_}};
    result["dataDir"] = data_dir_.string();
    return result;
  });
  register_method("ping", [this](const Json&) {
    Json result = Json::object();
    result["ok"] = true;
    result["version"] = PACKAGE_VERSION;
    result["provider"] = default_provider_;
    result["defaultModel"] = default_model_;
    result["dataDir"] = data_dir_.string();
    return result;
  });
}

}  // namespace tolva::core
