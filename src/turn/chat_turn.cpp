#include "turn/chat_turn.h"

#include <atomic>

#include "agent/agent_runner.h"
#include "agent/call_budget.h"
#include "host/jsonrpc.h"
#include "platform/ids.h"
#include "platform/log.h"
#include "platform/text.h"
#include "providers/ambient.h"
#include "providers/catalogue.h"
#include "providers/composer_selection.h"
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

namespace tolva::turn {

namespace fs = std::filesystem;
using providers::ProviderConfigurationError;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::logger("chat_turn"); }

std::optional<std::string> param_text(const Json& params, const char* key) {
  return text::optional_string(json_text::find(params, key));
}

bool param_flag(const Json& params, const char* key) {
  const Json* v = json_text::find(params, key);
  return v && text::truthy(*v);
}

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

// One chat/prompt, from validation to its answer. Turn-local state lives here.
class ChatTurn {
 public:
  ChatTurn(const TurnServices& services, const Json& params) : s_(services), params_(params) {}

  Json run();

 private:
  void validate();
  void prepare_workspace();
  void resolve_route();
  void resolve_credentials();
  void record_model();
  void start_title_node();
  void build_provider();
  void persist_user_message();
  Json run_and_close();
  LeafResult run_leaf();

  std::vector<std::string> secrets() const;
  // Ends the turn as failed by a missing or bad configuration and answers -32602.
  [[noreturn]] void fail_configuration(const std::string& message);

  const TurnServices& s_;
  const Json& params_;
  providers::RoutingContext ctx_;

  std::string session_id_;
  store::SessionRecord session_;
  std::string visible_message_;
  std::string model_message_;
  Json attachments_ = Json::array();
  std::optional<std::string> workspace_;
  bool managed_ = false;
  std::string turn_id_;
  std::shared_ptr<TitleHolder> holder_;
  std::unique_ptr<TurnLifecycle> lifecycle_;
  std::shared_ptr<std::atomic<int64_t>> sequence_ = std::make_shared<std::atomic<int64_t>>(0);

  bool max_mode_ = false;
  bool flash_mode_ = false;
  bool ask_mode_ = false;
  std::string model_;
  std::string vendor_;
  std::optional<std::string> local_base_url_;
  providers::AuxRoute aux_route_;
  std::shared_ptr<providers::AuxiliaryClient> auxiliary_;
  std::optional<providers::ProviderKeys> keys_;
  providers::OpenAiOAuth oauth_;
  std::optional<std::string> image_key_;
  std::optional<std::string> exa_key_;
  bool title_node_started_ = false;
  providers::ProviderPtr provider_;
  std::function<bool()> interrupt_check_;
};

Json ChatTurn::run() {
  ctx_.store = s_.store.get();
  ctx_.env = s_.env;
  validate();
  prepare_workspace();
  holder_ = std::make_shared<TitleHolder>(run_title_from_prompt(visible_message_, attachments_));
  lifecycle_ = std::make_unique<TurnLifecycle>(s_.hub, s_.interrupts, session_id_, turn_id_, holder_);
  lifecycle_->start();
  interrupt_check_ = host::InterruptRegistry::checker(s_.interrupts, turn_id_);

  max_mode_ = param_flag(params_, "maxMode");
  flash_mode_ = param_flag(params_, "flashMode") && !max_mode_;
  ask_mode_ = param_flag(params_, "askMode");

  resolve_route();
  resolve_credentials();
  record_model();
  start_title_node();
  build_provider();
  persist_user_message();
  return run_and_close();
}

void ChatTurn::validate() {
  auto session_id = param_text(params_, "sessionId");
  if (!session_id) throw host::invalid_params("sessionId is required");
  session_id_ = *session_id;
  visible_message_ = text::strip(param_text(params_, "message").value_or(""));
  const Json* refs = json_text::find(params_, "attachments");
  if (refs && !refs->is_null()) attachments_ = normalize_attachment_refs(*refs);
  if (visible_message_.empty() && attachments_.empty()) {
    throw host::invalid_params("message or attachment is required");
  }
  auto row = s_.store->get_session_row(session_id_);
  if (!row) throw host::not_found("Session not found: " + session_id_);
  session_ = *row;

  workspace_ = param_text(params_, "workspacePath");
  if (!workspace_) workspace_ = session_.workspace_path;

  // The model gets the rewritten command; the transcript keeps what the user typed.
  model_message_ = visible_message_;
  std::vector<SlashSkill> skills = s_.enabled_skills ? s_.enabled_skills() : std::vector<SlashSkill>{};
  auto skill = resolve_skill_slash_command(visible_message_, skills, s_.skill_lookup);
  if (skill.selected) {
    model_message_ = skill.message;
  } else {
    auto mcp = resolve_mcp_slash_command(visible_message_, *s_.store);
    if (mcp.selected) model_message_ = mcp.message;
  }
  turn_id_ = choose_turn_id(params_);
}

void ChatTurn::prepare_workspace() {
  if (!tools::is_managed_workspace(workspace_, s_.data_dir)) return;
  fs::path session_root = workspace_ ? fs::path(*workspace_) : s_.store->session_output_path(session_id_);
  try {
    fs::create_directories(session_root);
    fs::path sandbox = create_turn_sandbox(session_root, user_message_count(*s_.store, session_id_) + 1);
    seed_sandbox(session_root, sandbox);
    workspace_ = sandbox.string();
    managed_ = true;
  } catch (const std::exception& e) {
    logger()->warn("Could not prepare the turn sandbox session_id={}: {}", session_id_, e.what());
    managed_ = false;
  }
}

void ChatTurn::fail_configuration(const std::string& message) {
  std::string text = redact(message, secrets());
  lifecycle_->fail_before_run(text);
  throw host::invalid_params(text);
}

void ChatTurn::resolve_route() {
  try {
    auto mv = providers::resolve_chat_model_provider(params_, &session_, ctx_);
    model_ = mv.model;
    vendor_ = mv.vendor;
    // Until queued-image edits have a path of their own, an image-edit request runs as
    // an ordinary turn and needs the same route.
    if (vendor_ == "local") local_base_url_ = providers::resolve_local_base_url(params_, ctx_);
    auto base = s_.auxiliary;
    aux_route_ = providers::resolve_turn_aux_route(
        params_, vendor_, model_, ctx_, [base](std::string_view vendor) -> std::optional<std::string> {
          return base ? base->default_aux_model(vendor) : std::nullopt;
        });
  } catch (const ProviderConfigurationError& e) {
    fail_configuration(e.what());
  }
}

void ChatTurn::resolve_credentials() {
  try {
    keys_ = providers::resolve_provider_api_keys(params_, vendor_, ctx_);
    oauth_ = providers::resolve_openai_oauth(params_);
    exa_key_ = providers::resolve_exa_api_key(params_, ctx_);
  } catch (const ProviderConfigurationError& e) {
    fail_configuration(e.what());
  }
  providers::set_ambient_oauth(oauth_.access_token.value_or(""), oauth_.account_id);
  image_key_ = keys_->openai_key_for_tools();
  // A ChatGPT sign-in wins over any OpenAI key for the turn's own calls.
  if (oauth_.access_token && vendor_ == "openai") keys_->drop_openai_key_for_signin();
}

void ChatTurn::record_model() {
  try {
    s_.store->set_session_model_provider(session_id_, model_, vendor_);
  } catch (const store::NotFoundError&) {
    lifecycle_->fail_silently();
    throw host::not_found("Session not found: " + session_id_);
  }
  try {
    providers::write_composer_selection(*s_.store, model_, vendor_);
  } catch (const std::exception& e) {
    logger()->debug("Could not mirror the composer selection: {}", e.what());
  }
  if (s_.headless_keys) s_.headless_keys->remember(keys_->key("openai"), exa_key_);
}

void ChatTurn::start_title_node() {
  bool has_route = keys_->main() || oauth_.access_token || vendor_ == "local" ||
                   providers::is_cli_routed(s_.store.get(), vendor_);
  if (!has_route) return;
  InlineTitleJob job;
  job.session_id = session_id_;
  job.turn_id = turn_id_;
  job.visible_message = visible_message_;
  job.attachments = attachments_;
  job.model = model_;
  job.holder = holder_;
  providers::CreateProviderArgs args;
  args.provider = vendor_;
  args.model = model_;
  args.api_key = keys_->main();
  args.base_url = local_base_url_;
  args.effort = providers::title_effort_for_model(vendor_);
  args.openai_access_token = oauth_.access_token;
  args.openai_account_id = oauth_.account_id;
  // Everything the worker uses is its own copy (the store pointer keeps the routing
  // context's store alive).
  auto ctx = ctx_;
  auto store = s_.store;
  auto base = s_.auxiliary;
  auto route = aux_route_;
  auto oauth = oauth_;
  Json params = params_;
  std::string model = model_;
  job.make_call = [args, ctx, store, base, route, oauth, params, model]() {
    auto provider = providers::create_turn_provider(args, ctx);
    if (!base) return title_call_for_provider(provider, model, "main");
    std::optional<std::string> effort;
    if (route.vendor) effort = providers::title_effort_for_model(*route.vendor);
    auto aux = providers::build_turn_auxiliary(base, params, provider, model, route, effort, oauth, ctx);
    auto transport = aux->aux_provider() ? aux->aux_provider() : provider;
    return title_call_for_provider(transport, aux->resolve_model("inline_title"), aux->model_role("inline_title"));
  };
  title_node_started_ = start_inline_title_node(s_.hub, std::move(job));
}

void ChatTurn::build_provider() {
  providers::CreateProviderArgs args;
  args.provider = vendor_;
  args.model = model_;
  args.api_key = keys_->main();
  args.base_url = local_base_url_;
  args.max_mode = max_mode_;
  if (flash_mode_) args.effort = providers::low_effort_for_model(vendor_);
  args.openai_access_token = oauth_.access_token;
  args.openai_account_id = oauth_.account_id;
  try {
    provider_ = providers::create_turn_provider(args, ctx_);
    if (s_.auxiliary) {
      auxiliary_ = providers::build_turn_auxiliary(s_.auxiliary, params_, provider_, model_, aux_route_, args.effort,
                                                   oauth_, ctx_);
      auxiliary_ = auxiliary_->observed(make_aux_node_observer(s_.hub, session_id_, turn_id_, holder_));
    }
  } catch (const ProviderConfigurationError& e) {
    fail_configuration(e.what());
  }
}

void ChatTurn::persist_user_message() {
  store::NewMessage message;
  message.role = "user";
  message.content = message_with_attachment_refs(visible_message_, attachments_);
  message.turn_id = turn_id_;
  try {
    s_.store->append_message(session_id_, message);
  } catch (const std::exception& e) {
    logger()->error("Failed to persist user message at turn start session_id={} turn_id={}", session_id_, turn_id_);
    std::string text = "Could not save your message: " + redact(e.what(), secrets());
    lifecycle_->fail_run(text, FAILURE_PERSIST);
    throw host::RpcError(host::OPERATION_FAILED, text);
  }
}

LeafResult ChatTurn::run_leaf() {
  DirectLeaf leaf;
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
  leaf.runner.telemetry_purpose = "main_turn";
  auto sequence = sequence_;
  leaf.next_sequence = [sequence] { return ++*sequence; };

  agent::AgentRunRequest request;
  request.session_id = session_id_;
  request.turn_id = turn_id_;
  request.run_title = run_title_from_prompt(visible_message_, attachments_);
  request.message = model_message_;
  request.persisted_user_content = message_with_attachment_refs(visible_message_, attachments_);
  request.model = model_;
  request.workspace_path = workspace_;
  request.attachments = attachments_;
  request.execution_auth_mode = s_.execution_auth_mode ? s_.execution_auth_mode() : "autonomous";
  request.api_key = keys_->key("openai");
  std::string session_id = session_id_;
  auto hub = s_.hub;
  request.emit_delta = [hub, session_id](std::string_view delta) {
    hub->send_update(agent_message_chunk(session_id, delta));
  };
  request.interrupt_check = interrupt_check_;
  request.call_budget = std::make_shared<agent::CallBudget>(request_call_budget(*s_.store));
  request.provider_name = vendor_;
  request.main_api_key = keys_->main();
  request.openai_api_key = keys_->key("openai");
  request.anthropic_api_key = keys_->key("anthropic");
  request.image_api_key = image_key_;
  request.exa_api_key = exa_key_;
  request.openai_access_token = oauth_.access_token;
  request.openai_account_id = oauth_.account_id;
  request.max_mode = max_mode_;
  request.flash_mode = flash_mode_;
  request.ask_mode = ask_mode_;
  request.user_already_persisted = true;
  return run_direct_leaf(leaf, request);
}

Json ChatTurn::run_and_close() {
  LeafResult result;
  try {
    result = run_leaf();
    if (!title_node_started_) {
      std::string source = session_title_source(model_message_, attachments_);
      if (source.empty()) source = result.final_text;
      apply_heuristic_session_title(*s_.hub, session_id_, source);
    }
  } catch (const host::RpcError& e) {
    lifecycle_->fail_run(redact(e.message(), secrets()), terminal_failure_kind(e));
    throw;
  } catch (const std::exception& e) {
    std::string text = redact(e.what(), secrets());
    lifecycle_->fail_run(text, terminal_failure_kind(e));
    throw std::runtime_error(text);
  }
  lifecycle_->release();
  s_.hub->send_update(final_update(session_id_, result.final_text, result.interrupted, result.output_failure_kind));
  lifecycle_->complete(result.interrupted);
  Json out = Json::object();
  out["stopReason"] = result.interrupted ? "interrupted" : "end_turn";
  out["message"] = result.final_text;
  return out;
}

std::vector<std::string> ChatTurn::secrets() const {
  std::vector<std::string> out;
  std::vector<std::string> key_params = {"apiKey"};
  for (const providers::Vendor& vendor : providers::VENDORS) key_params.emplace_back(vendor.key_param);
  key_params.insert(key_params.end(), {"exaApiKey", "openAiAccessToken"});
  for (const std::string& key : key_params) {
    if (auto v = param_text(params_, key.c_str())) out.push_back(*v);
  }
  if (keys_) {
    for (const providers::Vendor& vendor : providers::VENDORS) {
      if (auto v = keys_->key(vendor.name)) out.push_back(*v);
    }
  }
  if (exa_key_) out.push_back(*exa_key_);
  if (image_key_) out.push_back(*image_key_);
  return out;
}

}  // namespace

void HeadlessKeys::remember(const std::optional<std::string>& openai_key, const std::optional<std::string>& exa_key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (openai_key && !openai_key->empty()) openai_ = openai_key;
  if (exa_key && !exa_key->empty()) exa_ = exa_key;
}

std::optional<std::string> HeadlessKeys::openai_key() const {
  std::lock_guard<std::mutex> lock(mu_);
  return openai_;
}

std::optional<std::string> HeadlessKeys::exa_key() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exa_;
}

std::string choose_turn_id(const Json& params) {
  auto given = param_text(params, "turnId");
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

Json run_chat_prompt(const TurnServices& services, const Json& params) {
  ChatTurn turn(services, params);
  return turn.run();
}

}  // namespace tolva::turn
