// TolvaBackend: the one long-lived object behind the stdio host. It boots the
// subsystems in a fixed order, owns them for the life of the process, and maps every
// JSON-RPC method name to one handler. `handle` is safe to call from many threads at
// once; handlers share only objects that carry their own locks.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/interrupts.h"
#include "pipeline/turn_services.h"
#include "store/store.h"
#include "tools/permission_policy.h"
#include "tools/tool_context.h"
#include "turn/run_graph_hub.h"
#include "platform/json_text.h"

namespace tolva::core {

inline constexpr const char* PACKAGE_VERSION = "0.1.0";
inline constexpr const char* PROTOCOL_VERSION = "tolva-jsonrpc-0.1";
inline constexpr const char* SERVER_NAME = "tolva-backend";
inline constexpr const char* DEFAULT_PROVIDER = "openai";
inline constexpr const char* DEFAULT_MODEL = "gpt-6-astra";
inline constexpr const char* EXECUTION_AUTH_SETTING_KEY = "execution.auth_mode";
inline constexpr const char* DEFAULT_EXECUTION_AUTH_MODE = "autonomous";

// Writes one notification frame (method, params).
using NotifyFn = std::function<void(const std::string& method, const Json& params)>;
// Sends a request to the desktop application's main process and returns its result;
// throws std::runtime_error on time-out or an error answer.
using MainRequestFn = std::function<Json(const std::string& method, const Json& params)>;
// A method handler: takes the params (null counts as an empty object), returns the
// result object, throws host::RpcError to choose an error answer.
using Handler = std::function<Json(const Json& params)>;

class TolvaBackend {
 public:
  // Boots every subsystem in order; throws when the store cannot be opened. The
  // start-up work that no first answer needs (the composer-default migration, the
  // orphan sweep, the Codex version refresh) goes on in the background.
  TolvaBackend(std::filesystem::path data_dir, NotifyFn notify, MainRequestFn main_request = {});
  // Waits for that background start-up work.
  ~TolvaBackend();
  TolvaBackend(const TolvaBackend&) = delete;
  TolvaBackend& operator=(const TolvaBackend&) = delete;

  // Runs the handler of `method`; unknown names throw RpcError -32601. The domain
  // errors of store/errors.h, whichever layer raised them, become -32004 (not found)
  // and -32602 (refused argument) with their own texts. Every method but those of
  // `answers_during_boot` first waits for the background start-up work, so no answer
  // sees a state it has not finished.
  Json handle(const std::string& method, const Json& params);
  // initialize and ping: they read nothing that the background work changes.
  static bool answers_during_boot(const std::string& method);
  bool has_method(const std::string& method) const;
  std::vector<std::string> method_names() const;

  // Sends a request to the main process. Never throws: a missing channel, a
  // time-out, an error answer or a non-object answer become
  // {"approved": false, "reason": ...}.
  Json request_main(const std::string& method, const Json& payload);
  // Announces the question as a session event, then asks `permission/request`.
  Json request_permission(const Json& payload);

  // Sends a notification through the host (no-op without a channel).
  void notify(const std::string& method, const Json& params) const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& default_provider() const { return default_provider_; }
  const std::string& default_model() const { return default_model_; }
  const std::shared_ptr<host::InterruptRegistry>& interrupts() const { return interrupts_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }
  const std::shared_ptr<tools::PermissionPolicy>& permissions() const { return permissions_; }

  // "passive" or "autonomous"; a stored "ask" (the older name) is rewritten to
  // "passive", any other unknown value reads as "autonomous".
  std::string execution_auth_mode();
  // The tool context of a call made outside a turn (tools/status, process handlers).
  tools::ToolContext make_tool_context(const std::optional<std::string>& session_id,
                                       const std::optional<std::string>& api_key);

  // The run-graph emitter and per-turn run state (active runs for `session/list`).
  const std::shared_ptr<turn::RunGraphHub>& hub() const { return hub_; }
  // What every chat turn shares.
  const pipeline::TurnServices& turn_services() const { return turn_services_; }

  // Handler registration, used by the per-subsystem handler files at boot.
  void register_method(const std::string& name, Handler handler);

  // Called by the host before the first request is read (the cron scheduler when it
  // exists). Safe to call once.
  void start_scheduler();

 private:
  void register_core_handlers();
  void register_interrupt_handlers();
  void register_settings_handlers();
  void register_session_handlers();
  void register_tool_handlers();
  void register_chat_handlers();
  void start_boot_work();

  std::filesystem::path data_dir_;
  NotifyFn notify_;
  MainRequestFn main_request_;
  std::string default_provider_ = DEFAULT_PROVIDER;
  std::string default_model_ = DEFAULT_MODEL;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<host::InterruptRegistry> interrupts_;
  std::shared_ptr<tools::PermissionPolicy> permissions_;
  std::shared_ptr<turn::RunGraphHub> hub_;
  pipeline::TurnServices turn_services_;
  // Filled during construction only, then read-only: no lock needed.
  std::unordered_map<std::string, Handler> methods_;
  // The background part of the boot; shared with the thread that runs it.
  struct BootWork;
  std::shared_ptr<BootWork> boot_work_;
};

}  // namespace tolva::core
