// ToolContext: what a tool sees of the call it serves, as a handful of values with one
// owner and lifetime each: the run's address, route and modes, the keys its tools may
// use, the services of the run, the workspace facts, the run's read bookkeeping, and
// the per-call part. The agent loop builds one per run and gives each call a copy
// with its own ToolCallRef; calls outside a turn build one per request. Both go
// through make_tool_context. Copies share the run's read-tracking state (one object
// per run, guarded by its own lock), so dedupe and eval counters span the whole run.
//
// Objects owned by upper layers (run graph, call budget, auxiliary client) are held
// here as opaque shared handles: tools pass them on to callbacks the upper layer
// supplied and never call into them directly. The write scope is the one interface
// the tools call (write_scope.h).
//
// Threading: treat a context as immutable once filled; it may then be read from any
// number of threads. Also here: the permission gate and the OpenAI-usability check.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json_text.h"
#include "tools/abandonable.h"
#include "tools/run_context.h"
#include "tools/sidecar.h"
#include "tools/write_scope.h"

namespace tolva::store {
class Store;
}
namespace tolva::providers {
class AuxiliaryClient;
}
namespace tolva::agent {
class RunGraphEmitter;
class CallBudget;
}  // namespace tolva::agent

namespace tolva::tools {

class PermissionPolicy;

// Asks the user to approve a call: payload {sessionId, turnId, toolName, summary,
// detail, arguments} -> the main process's answer object.
using PermissionRequester = std::function<Json(const Json& payload)>;
// Sends a request to the main process and waits: (method, payload) -> answer object.
using MainRequester = std::function<Json(const std::string& method, const Json& payload)>;

// One read range of read_file: resolved path, offset and limit.
struct ReadKey {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
  auto operator<=>(const ReadKey&) const = default;
};

struct ReadFingerprint {
  std::string fingerprint;
  std::string tool_call_id;
};

// Read bookkeeping of one run; every access holds `lock`.
struct RunReadState {
  std::mutex lock;
  std::map<ReadKey, ReadFingerprint> read_dedupe;
  std::map<ReadKey, int64_t> eval_read_counts;
};

// Which run the tools serve, for tools that start work of their own.
struct RunInfo {
  std::optional<std::string> title;
  std::string provider = "openai";
  std::optional<std::string> model;
  int64_t delegation_depth = 0;
};

// The run's services and callbacks; shared by every call of the run.
struct ToolServices {
  std::shared_ptr<store::Store> store;
  PermissionRequester permission_requester;
  MainRequester main_requester;
  std::shared_ptr<PermissionPolicy> permission_policy;
  std::shared_ptr<providers::AuxiliaryClient> auxiliary;
  // The same helper model as tools may call it; null when the run has none.
  std::shared_ptr<const Sidecar> sidecar;
  std::shared_ptr<agent::RunGraphEmitter> graph;
  std::shared_ptr<agent::CallBudget> call_budget;
  std::shared_ptr<WriteScope> scope;  // null: every write allowed, no Agora state
  InterruptCheck interrupt_check;     // true once the user stopped the turn
  // Whether a ChatGPT sign-in exists beyond the run's own keys; empty: none.
  std::function<bool()> ambient_sign_in;
};

// Where the tools work and how far they may go without asking.
struct WorkspaceFacts {
  std::optional<std::string> path;  // absent: the managed session folder
  std::string uploads_root;
  std::optional<std::string> data_dir;
  std::string execution_auth_mode = "passive";  // "passive" or "autonomous"
  std::optional<std::string> workboard_rel_path;  // the run's board, workspace-relative
};

struct ToolContext {
  RunAddress address;
  RunInfo run;
  RunModes modes;
  ToolKeys keys;
  ToolServices services;
  WorkspaceFacts workspace;
  // Shared by every copy of this context; a newly built context gets its own.
  std::shared_ptr<RunReadState> read_state = std::make_shared<RunReadState>();
  ToolCallRef call;  // empty outside a model step

  bool autonomous() const { return workspace.execution_auth_mode == "autonomous"; }
  // True when the user has stopped the turn (false without a check).
  bool interrupted() const { return services.interrupt_check && services.interrupt_check(); }
};

// How the uploads root is derived from the data folder: resolved through links (a
// run's tools), or made absolute and normalised without touching the disk (calls
// outside a turn). Readers resolve it again before comparing, so both allow the same
// paths.
enum class UploadsRootForm { Resolved, Lexical };

// The one way a context is built. The uploads root comes from the data folder (kept
// as given without one), the eval read limit is at least 1, the read state is fresh
// and the per-call part empty.
ToolContext make_tool_context(RunAddress address, RunInfo run, ToolServices services, WorkspaceFacts workspace,
                              ToolKeys keys, RunModes modes, UploadsRootForm uploads = UploadsRootForm::Resolved);

// The permission gate of a tool handler. nullopt means the call may proceed; otherwise
// the returned object is the tool's result ({error: ...}). Autonomous mode asks no one;
// a saved decision answers without asking; else the requester is asked (a user stop
// ends the wait with ToolCallInterrupted), only an `approved` of exactly true approves,
// and the answer's scope is remembered in the policy.
std::optional<Json> require_permission(const ToolContext& context, const std::string& tool_name,
                                       const std::string& summary, const std::string& detail,
                                       const Json& arguments);

// True when an OpenAI-backed child or job can run: the context has an OpenAI key or a
// ChatGPT access token, or its ambient sign-in check reports one.
bool openai_usable(const ToolContext& context);

}  // namespace tolva::tools
