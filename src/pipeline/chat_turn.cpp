#include "pipeline/chat_turn.h"

#include <algorithm>
#include <atomic>

#include "agent/agent_runner.h"
#include "agent/call_budget.h"
#include "context/context_hooks.h"
#include "guards/ask_mode.h"
#include "guards/flash_mode.h"
#include "guards/turn_modes.h"
#include "host/jsonrpc.h"
#include "pipeline/turn_guards.h"
#include "platform/log.h"
#include "platform/text.h"
#include "providers/ambient.h"
#include "providers/catalogue.h"
#include "providers/composer_selection.h"
#include "providers/credentials.h"
#include "store/errors.h"
#include "store/store.h"
#include "tools/workspace.h"
#include "turn/attachments.h"
#include "turn/aux_nodes.h"
#include "turn/failure_kind.h"
#include "turn/inline_title.h"
#include "turn/leaf_runner.h"
#include "turn/run_title.h"
#include "turn/sandbox.h"
#include "turn/session_events.h"
#include "turn/slash_commands.h"
#include "turn/turn_lifecycle.h"

namespace tolva::pipeline {

namespace fs = std::filesystem;
using providers::ProviderConfigurationError;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::logger("chat_turn"); }

// Replaces every occurrence of each secret by "[redacted]" (longest first, so a key
// that contains another is replaced whole).
std::string redact(std::string message, std::vector<std::string> secrets) {
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    if (secret.size() < 4) continue;
    message = text::replace_all(message, secret, "[redacted]");
  }
  return message;
}

int64_t request_call_budget(const store::Store& store) {
  try {
    Json value = store.get_setting(CALL_BUDGET_SETTING);
    if (value.is_number_integer()) return value.get<int64_t>();
  } catch (const std::exception&) {
  }
  return DEFAULT_REQUEST_CALL_BUDGET;
}

int64_t user_message_count(const store::Store& store, const std::string& session_id) {
  int64_t count = 0;
  for (const auto& m : store.get_session(session_id).messages) {
    if (m.role == "user") ++count;
  }
  return count;
}

// One chat/prompt, from the session lookup to its answer. Turn-local state lives here.
class ChatTurn {
 public:
  ChatTurn(const TurnServices& services, const ChatPromptRequest& request) : s_(services), request_(request) {}

  Json run();

 private:
  void load_session();
  void prepare_workspace();
  void take_checkpoint();
  void resolve_route();
  void resolve_credentials();
  void record_model();
  void start_title_node();
  void build_provider();
  void persist_user_message();
  void resolve_scope();
  // Ask Mode's router, right after the user message is stored: the turn's answer when
  // the turn ends here (refused or stopped), nullopt when it goes on.
  std::optional<Json> route_ask_mode();
  Json end_ask_turn(const std::string& text, bool interrupted);
  Json run_and_close();
  turn::LeafResult run_leaf();
  // The registry, message wrap, catalogue hook and scope the turn's modes call for.
  void apply_modes(turn::DirectLeaf& leaf, agent::AgentRunRequest& request) const;
  bool ask_on() const { return request_.ask_mode && !request_.agora_mode; }

  // The turn's provider on its vendor, model, key, address and sign-in.
  providers::CreateProviderArgs provider_args() const;
  std::optional<std::string> access_token() const;
  std::optional<std::string> account_id() const;
  std::vector<std::string> secrets() const;
  // Ends the turn as failed by a missing or bad configuration and answers -32602.
  [[noreturn]] void fail_configuration(const std::string& message);

  const TurnServices& s_;
  const ChatPromptRequest& request_;
  providers::RoutingContext ctx_;

  store::SessionRecord session_;
  std::string model_message_;
  std::optional<std::string> workspace_;
  bool managed_ = false;
  std::optional<std::string> session_root_;  // set for a managed turn
  std::string checkpoint_note_;
  std::shared_ptr<guards::ExecutionScope> scope_;
  std::shared_ptr<turn::TitleHolder> holder_;
  std::unique_ptr<turn::TurnLifecycle> lifecycle_;
  std::shared_ptr<std::atomic<int64_t>> sequence_ = std::make_shared<std::atomic<int64_t>>(0);

  std::string model_;
  std::string vendor_;
  std::optional<std::string> local_base_url_;
  providers::AuxRoute aux_route_;
  std::shared_ptr<providers::AuxiliaryClient> auxiliary_;
  providers::Credentials credentials_;
  // Set once the turn's own keys are in use; until then only the request's values are
  // redacted, since reading a resolved key checks it and a bad key of some other
  // vendor must not replace the failure being reported.
  bool keys_in_use_ = false;
  std::optional<providers::OpenAiSignIn> sign_in_;
  std::optional<std::string> tools_openai_key_;
  std::optional<std::string> exa_key_;
  bool title_node_started_ = false;
  providers::ProviderPtr provider_;
  std::function<bool()> interrupt_check_;
};

Json ChatTurn::run() {
  ctx_.store = s_.store.get();
  ctx_.env = s_.env;
  load_session();
  prepare_workspace();
  take_checkpoint();
  holder_ = std::make_shared<turn::TitleHolder>(turn::run_title_from_prompt(request_.message, request_.attachments));
  lifecycle_ = std::make_unique<turn::TurnLifecycle>(s_.hub, s_.interrupts, request_.session_id, request_.turn_id,
                                                     holder_);
  lifecycle_->start();
  if (!checkpoint_note_.empty()) {
    draw_checkpoint_note(*s_.hub, request_.session_id, request_.turn_id, *holder_, ++*sequence_, checkpoint_note_);
  }
  interrupt_check_ = host::InterruptRegistry::checker(s_.interrupts, request_.turn_id);

  resolve_route();
  resolve_credentials();
  record_model();
  start_title_node();
  build_provider();
  persist_user_message();
  if (auto answered = route_ask_mode()) return *answered;
  resolve_scope();
  return run_and_close();
}

void ChatTurn::load_session() {
  auto row = s_.store->get_session_row(request_.session_id);
  if (!row) throw host::not_found("Session not found: " + request_.session_id);
  session_ = *row;
  workspace_ = request_.workspace_path ? request_.workspace_path : session_.workspace_path;

  // The model gets the rewritten command; the transcript keeps what the user typed.
  model_message_ = request_.message;
  std::vector<turn::SlashSkill> skills = s_.enabled_skills ? s_.enabled_skills() : std::vector<turn::SlashSkill>{};
  auto skill = turn::resolve_skill_slash_command(request_.message, skills, s_.skill_lookup);
  if (skill.selected) {
    model_message_ = skill.message;
  } else {
    auto mcp = turn::resolve_mcp_slash_command(request_.message, *s_.store);
    if (mcp.selected) model_message_ = mcp.message;
  }
}

void ChatTurn::prepare_workspace() {
  if (!tools::is_managed_workspace(workspace_, s_.data_dir)) return;
  const std::string& session_id = request_.session_id;
  fs::path session_root = workspace_ ? fs::path(*workspace_) : s_.store->session_output_path(session_id);
  try {
    fs::create_directories(session_root);
    fs::path sandbox = turn::create_turn_sandbox(session_root, user_message_count(*s_.store, session_id) + 1);
    turn::seed_sandbox(session_root, sandbox);
    workspace_ = sandbox.string();
    managed_ = true;
    session_root_ = session_root.string();
  } catch (const std::exception& e) {
    logger()->warn("Could not prepare the turn sandbox session_id={}: {}", session_id, e.what());
    managed_ = false;
  }
}

// The pre-turn checkpoint: of the session root in a managed session (its sandboxes are
// excluded from snapshots), else of the turn's workspace.
void ChatTurn::take_checkpoint() {
  checkpoint_note_ = take_turn_checkpoint(s_, request_.session_id, request_.turn_id,
                                          managed_ ? session_root_ : workspace_);
}

void ChatTurn::fail_configuration(const std::string& message) {
  std::string text = redact(message, secrets());
  lifecycle_->fail_before_run(text);
  throw host::invalid_params(text);
}

void ChatTurn::resolve_route() {
  try {
    auto mv = providers::resolve_chat_model_provider(request_.route, &session_, ctx_);
    model_ = mv.model;
    vendor_ = mv.vendor;
    credentials_ = providers::Credentials(request_.keys, vendor_, ctx_.env);
    // Until queued-image edits have a path of their own, an image-edit request runs as
    // an ordinary turn and needs the same route.
    if (vendor_ == "local") local_base_url_ = providers::resolve_local_base_url(request_.route.local_base_url, ctx_);
    auto base = s_.auxiliary;
    aux_route_ = providers::resolve_turn_aux_route(
        request_.route, credentials_, vendor_, model_, ctx_,
        [base](std::string_view vendor) -> std::optional<std::string> {
          return base ? base->default_aux_model(vendor) : std::nullopt;
        });
  } catch (const ProviderConfigurationError& e) {
    fail_configuration(e.what());
  }
}

void ChatTurn::resolve_credentials() {
  keys_in_use_ = true;
  try {
    sign_in_ = credentials_.sign_in();
    exa_key_ = credentials_.exa_key();
  } catch (const ProviderConfigurationError& e) {
    fail_configuration(e.what());
  }
  providers::set_ambient_oauth(sign_in_ ? sign_in_->access_token : "", account_id());
  tools_openai_key_ = credentials_.openai_key_for_tools();
}

std::optional<std::string> ChatTurn::access_token() const {
  return sign_in_ ? std::optional<std::string>(sign_in_->access_token) : std::nullopt;
}

std::optional<std::string> ChatTurn::account_id() const { return sign_in_ ? sign_in_->account_id : std::nullopt; }

void ChatTurn::record_model() {
  try {
    s_.store->set_session_model_provider(request_.session_id, model_, vendor_);
  } catch (const store::NotFoundError&) {
    lifecycle_->fail_silently();
    throw host::not_found("Session not found: " + request_.session_id);
  }
  try {
    providers::write_composer_selection(*s_.store, model_, vendor_);
  } catch (const std::exception& e) {
    logger()->debug("Could not mirror the composer selection: {}", e.what());
  }
  if (s_.headless_keys) s_.headless_keys->remember(credentials_.key("openai"), exa_key_);
}

void ChatTurn::start_title_node() {
  bool has_route = credentials_.main() || sign_in_ || vendor_ == "local" ||
                   providers::is_cli_routed(s_.store.get(), vendor_);
  if (!has_route) return;
  turn::InlineTitleJob job;
  job.session_id = request_.session_id;
  job.turn_id = request_.turn_id;
  job.visible_message = request_.message;
  job.attachments = request_.attachments;
  job.model = model_;
  job.holder = holder_;
  providers::CreateProviderArgs args = provider_args();
  args.effort = providers::title_effort_for_model(vendor_);
  // Everything the worker uses is its own copy (the store pointer keeps the routing
  // context's store alive).
  auto ctx = ctx_;
  auto store = s_.store;
  auto base = s_.auxiliary;
  auto route = aux_route_;
  auto credentials = credentials_;
  std::string model = model_;
  job.make_call = [args, ctx, store, base, route, credentials, model]() {
    auto provider = providers::create_turn_provider(args, ctx);
    if (!base) return turn::title_call_for_provider(provider, model, "main");
    std::optional<std::string> effort;
    if (route.vendor) effort = providers::title_effort_for_model(*route.vendor);
    auto aux = providers::build_turn_auxiliary(base, credentials, provider, model, route, effort, ctx);
    auto transport = aux->aux_provider() ? aux->aux_provider() : provider;
    return turn::title_call_for_provider(transport, aux->resolve_model("inline_title"),
                                         aux->model_role("inline_title"));
  };
  title_node_started_ = turn::start_inline_title_node(s_.hub, std::move(job));
}

providers::CreateProviderArgs ChatTurn::provider_args() const {
  providers::CreateProviderArgs args;
  args.provider = vendor_;
  args.model = model_;
  args.api_key = credentials_.main();
  args.base_url = local_base_url_;
  args.openai_access_token = access_token();
  args.openai_account_id = account_id();
  return args;
}

void ChatTurn::build_provider() {
  providers::CreateProviderArgs args = provider_args();
  args.max_mode = request_.max_mode;
  if (request_.flash_mode) args.effort = providers::low_effort_for_model(vendor_);
  try {
    provider_ = providers::create_turn_provider(args, ctx_);
    if (s_.auxiliary) {
      auxiliary_ = providers::build_turn_auxiliary(s_.auxiliary, credentials_, provider_, model_, aux_route_,
                                                   args.effort, ctx_);
      auxiliary_ = auxiliary_->observed(
          turn::make_aux_node_observer(s_.hub, request_.session_id, request_.turn_id, holder_));
    }
  } catch (const ProviderConfigurationError& e) {
    fail_configuration(e.what());
  }
}

void ChatTurn::persist_user_message() {
  store::NewMessage message;
  message.role = "user";
  message.content = turn::message_with_attachment_refs(request_.message, request_.attachments);
  message.turn_id = request_.turn_id;
  try {
    s_.store->append_message(request_.session_id, message);
  } catch (const std::exception& e) {
    logger()->error("Failed to persist user message at turn start session_id={} turn_id={}", request_.session_id,
                    request_.turn_id);
    std::string text = "Could not save your message: " + redact(e.what(), secrets());
    lifecycle_->fail_run(text, turn::FAILURE_PERSIST);
    throw host::RpcError(host::OPERATION_FAILED, text);
  }
}

// The turn's scope, judged on the message the model gets: an Ask turn's read-only
// scope, else the inferred one. Agora turns bring their own once that mode runs here.
void ChatTurn::resolve_scope() {
  OwnScopes own;
  if (ask_on()) own.ask = guards::ask_scope();
  scope_ = resolve_turn_scope(s_, own, auxiliary_, model_message_, credentials_.key("openai"));
}

std::optional<Json> ChatTurn::route_ask_mode() {
  if (!ask_on()) return std::nullopt;
  try {
    if (!auxiliary_) throw std::runtime_error("no auxiliary model client is configured");
    if (!guards::ask_router_requires_edit(*auxiliary_, model_message_, credentials_.key("openai"),
                                          interrupt_check_)) {
      return std::nullopt;
    }
  } catch (const providers::AuxiliaryInterrupted&) {
    return end_ask_turn(std::string(agent::STOPPED_TEXT), true);
  } catch (const std::exception& e) {
    std::string text = "Ask Mode routing failed: " + redact(e.what(), secrets());
    lifecycle_->fail_run(text, turn::terminal_failure_kind(e));
    throw host::RpcError(host::OPERATION_FAILED, text);
  }
  return end_ask_turn(std::string(guards::ASK_REFUSAL_TEXT), false);
}

Json ChatTurn::end_ask_turn(const std::string& text, bool interrupted) {
  store::NewMessage message;
  message.role = "assistant";
  message.content = text;
  message.finish_reason = interrupted ? "interrupted" : "stop";
  message.turn_id = request_.turn_id;
  try {
    s_.store->append_message(request_.session_id, message);
  } catch (const std::exception&) {
    logger()->error("Failed to persist Ask Mode refusal session_id={} turn_id={}", request_.session_id,
                    request_.turn_id);
  }
  lifecycle_->release();
  s_.hub->send_update(turn::final_update(request_.session_id, text, interrupted, std::nullopt));
  lifecycle_->complete(interrupted);
  Json out = Json::object();
  out["stopReason"] = interrupted ? "interrupted" : "end_turn";
  out["message"] = text;
  return out;
}

void ChatTurn::apply_modes(turn::DirectLeaf& leaf, agent::AgentRunRequest& request) const {
  // Agora turns choose their own registry once the Agora layer supplies it.
  leaf.runner.registry = guards::registry_for_modes(ask_on(), request_.flash_mode, request_.agora_mode);
  if (request_.flash_mode) leaf.runner.hooks.apply_flash_catalog = guards::apply_flash_catalog;
  if (ask_on()) request.message = guards::wrap_ask_message(request.message);
}

turn::LeafResult ChatTurn::run_leaf() {
  turn::DirectLeaf leaf;
  leaf.hub = s_.hub;
  leaf.runner.store = s_.store;
  leaf.runner.provider = provider_;
  leaf.runner.permission_requester = s_.request_permission;
  leaf.runner.main_requester = s_.request_main;
  leaf.runner.permission_policy = s_.permissions;
  leaf.runner.auxiliary = auxiliary_;
  // Within the run, the run's own observer draws the auxiliary calls it makes.
  leaf.runner.hooks.observe_auxiliary = [](const std::shared_ptr<providers::AuxiliaryClient>& client,
                                           agent::AuxCallObserver observer) {
    return client->observed(std::move(observer));
  };
  context::install_context_hooks(leaf.runner.hooks, s_.store);
  leaf.runner.telemetry_purpose = "main_turn";
  auto sequence = sequence_;
  leaf.next_sequence = [sequence] { return ++*sequence; };

  agent::AgentRunRequest request;
  request.address.session_id = request_.session_id;
  request.address.turn_id = request_.turn_id;
  request.run_title = turn::run_title_from_prompt(request_.message, request_.attachments);
  request.message = model_message_;
  request.persisted_user_content = turn::message_with_attachment_refs(request_.message, request_.attachments);
  request.provider_name = vendor_;
  request.model = model_;
  request.modes.max = request_.max_mode;
  request.modes.flash = request_.flash_mode;
  request.modes.ask = ask_on();
  request.keys.openai = credentials_.key("openai");
  request.keys.main = credentials_.main();
  request.keys.anthropic = credentials_.key("anthropic");
  request.keys.image = tools_openai_key_;
  request.keys.exa = exa_key_;
  request.keys.chatgpt_access_token = access_token();
  request.keys.chatgpt_account_id = account_id();
  request.workspace_path = workspace_;
  request.attachments = request_.attachments;
  request.execution_auth_mode = s_.execution_auth_mode ? s_.execution_auth_mode() : "autonomous";
  std::string session_id = request_.session_id;
  auto hub = s_.hub;
  request.emit_delta = [hub, session_id](std::string_view delta) {
    hub->send_update(turn::agent_message_chunk(session_id, delta));
  };
  request.interrupt_check = interrupt_check_;
  request.call_budget = std::make_shared<agent::CallBudget>(request_call_budget(*s_.store));
  request.user_already_persisted = true;
  apply_modes(leaf, request);
  if (scope_ && scope_->active()) request.scope = scope_;
  LeafScope where{request_.session_id, request_.turn_id, 0, workspace_, scope_};
  return run_scoped_leaf(s_, where, [&] { return turn::run_direct_leaf(leaf, request); });
}

Json ChatTurn::run_and_close() {
  turn::LeafResult result;
  const std::string& session_id = request_.session_id;
  try {
    result = run_leaf();
    if (!title_node_started_) {
      std::string source = turn::session_title_source(model_message_, request_.attachments);
      if (source.empty()) source = result.final_text;
      turn::apply_heuristic_session_title(*s_.hub, session_id, source);
    }
  } catch (const host::RpcError& e) {
    lifecycle_->fail_run(redact(e.message(), secrets()), turn::terminal_failure_kind(e));
    throw;
  } catch (const std::exception& e) {
    std::string text = redact(e.what(), secrets());
    lifecycle_->fail_run(text, turn::terminal_failure_kind(e));
    throw std::runtime_error(text);
  }
  lifecycle_->release();
  s_.hub->send_update(turn::final_update(session_id, result.final_text, result.interrupted,
                                         result.output_failure_kind));
  lifecycle_->complete(result.interrupted);
  Json out = Json::object();
  out["stopReason"] = result.interrupted ? "interrupted" : "end_turn";
  out["message"] = result.final_text;
  return out;
}

std::vector<std::string> ChatTurn::secrets() const {
  return keys_in_use_ ? credentials_.secrets() : request_.keys.secrets();
}

}  // namespace

Json run_chat_prompt(const TurnServices& services, const ChatPromptRequest& request) {
  ChatTurn turn(services, request);
  return turn.run();
}

}  // namespace tolva::pipeline
