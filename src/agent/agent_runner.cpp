/*
 * Carries one user turn from the session's replay to its stored messages. AgentRunner keeps the
 * configuration and a cached token estimate, while each run() builds a fresh RunLoop for the state
 * of that turn. Two lists grow side by side: items_ is what the model is sent, pending_ is what
 * the store receives at the end. prepare() has to come first, because it fills the optional caller
 * and tool cycle that iterate() dereferences. iterate() leaves its outcome in stop_, and
 * close_stop() turns that into a closing record before the append. Failures in the stub,
 * compaction, workboard and ledger hooks are logged and the turn goes on.
 */
#include "agent/agent_runner.h"

#include <filesystem>
#include <utility>

#include "agent/clip.h"
#include "agent/input_items.h"
#include "agent/replay.h"
#include "agent/run_reporter.h"
#include "agent/run_trackers.h"
#include "agent/system_instructions.h"
#include "agent/tool_cycle.h"
#include "agent/tool_sidecar.h"
#include "agent/workboard.h"
#include "platform/log.h"
#include "platform/text.h"
#include "providers/ambient.h"
#include "providers/credentials.h"
#include "store/store.h"
#include "tools/workspace_registry.h"

namespace tolva::agent {

namespace {

// How iterate() ended. Each normal return from it has set a value other than None; running out of
// iterations without a stop throws instead. Final needs no work in close_stop(), since finish()
// has already queued the answer.
enum class StopReason { None, Final, Interrupted, LinearLimit, Budget };

std::shared_ptr<spdlog::logger> agent_log() {
  static auto logger = log::logger("agent");
  return logger;
}

// The request's value wins, then the setting, then the built-in constant. The first two are raised
// to at least 1, so an override of 0 still allows one model call. A setting that does not parse as
// an integer, or cannot be read, falls through to the constant.
int64_t iteration_cap(const store::Store& store, const std::optional<int64_t>& override_value) {
  if (override_value) return std::max<int64_t>(1, *override_value);
  try {
    if (auto value = store.find_setting("agent.max_iterations")) {
      if (auto n = text::py_int(*value)) return std::max<int64_t>(1, *n);
    }
  } catch (const std::exception& e) {
    agent_log()->warn("agent.max_iterations could not be read: {}", e.what());
  }
  return MAX_AGENT_ITERATIONS;
}

// Replay of the session; when the caller stored this turn's user message already, it
// is left out so the model does not see it twice (stale stubs still see everything).
std::vector<Json> replay_items(const store::Store& store, const RunHooks& hooks, const AgentRunRequest& request) {
  store::ReplayView view = store.replay_messages(request.address.session_id);
  Json all = Json::array();
  Json kept = Json::array();
  for (const auto& record : view.messages) {
    Json message = record.to_json();
    // A copy, because the same message may be moved into `kept` below.
    all.push_back(message);
    // All three conditions are needed: the role test keeps other rows of this turn, and the turn
    // id keeps user messages of earlier turns.
    bool own_user_message = request.user_already_persisted && record.role == "user" &&
                            record.turn_id && *record.turn_id == request.address.turn_id;
    if (!own_user_message) kept.push_back(std::move(message));
  }
  // Stays empty when there is no hook or the hook throws; the replay is then built without stubs.
  StaleStubs stubs;
  if (hooks.stale_tool_stubs) {
    try {
      stubs = hooks.stale_tool_stubs(all);
    } catch (const std::exception& e) {
      agent_log()->warn("stale tool stubs failed: {}", e.what());
    }
  }
  return build_replay_input_items(kept, view.summary, stubs);
}

std::string count_text(int64_t n) { return std::to_string(n); }

// A plain run's own board, when boards are enabled and the seed could be written.
std::optional<WorkboardSeed> seed_own_workboard(const store::Store& store, const WorkboardRequest& request) {
  // The switch is tested before anything is written. A missing path or a failed write gives no
  // seed, so the prompt never points the model to a board that was not written.
  if (!workboard_enabled(&store)) return std::nullopt;
  auto path = workboard_abs_path(request.workspace_path, request.session_output_path, request.turn_id);
  if (!path || !write_seed_workboard(*path, request.goal, {}, workboard_keep_runs(&store))) return std::nullopt;
  // The file is written through the absolute path, but the prompt and the run's set-up carry the
  // relative one.
  std::string rel_path = workboard_rel_path(request.turn_id);
  return WorkboardSeed{rel_path, workboard_prompt_block(rel_path)};
}

// What the set-up of a run decides before the first model call.
struct RunSetup {
  tools::RunAddress address;  // display ids filled with the run's own where absent
  std::string data_dir;
  std::optional<std::string> session_output;  // only without a workspace
  std::optional<std::string> workboard;       // the board's workspace-relative path
  std::string message;                        // with the board's prompt block when seeded here
  std::shared_ptr<providers::AuxiliaryClient> auxiliary;  // observed by the run graph
};

// The run's board: the caller's, else one seeded here (never for evaluations).
void seed_workboard(const AgentRunnerConfig& config, const AgentRunRequest& request, RunSetup& setup) {
  setup.workboard = request.workboard_rel_path;
  setup.message = request.message;
  // With a board from the caller the message stays as it came: the prompt block is added only for
  // a board seeded here.
  if (setup.workboard || request.modes.eval) return;
  WorkboardRequest board{request.address.turn_id, request.workspace_path, setup.session_output, request.message};
  std::optional<WorkboardSeed> seed;
  try {
    // A configured hook replaces the built-in seeding completely; if it returns nothing, the
    // built-in one is not tried.
    seed = config.hooks.seed_workboard ? config.hooks.seed_workboard(board) : seed_own_workboard(*config.store, board);
  } catch (const std::exception& e) {
    agent_log()->warn("workboard seeding failed: {}", e.what());
  }
  if (seed) {
    setup.workboard = seed->rel_path;
    // Only the model's copy of the message grows. The stored user record is made from
    // persisted_user_content, so this block does not enter it.
    setup.message += "\n\n" + seed->prompt_block;
  }
}

// The order matters: the session's output folder is settled before the board is seeded, because
// the board request carries that path.
RunSetup prepare_run(const AgentRunnerConfig& config, const AgentRunRequest& request,
                     const std::shared_ptr<RunReporter>& reporter) {
  const store::Store& store = *config.store;
  RunSetup setup;
  setup.address = request.address;
  setup.data_dir = store.data_dir().string();
  if (!request.workspace_path) {
    setup.session_output = store.session_output_path(request.address.session_id).string();
    // The error-code overload keeps a folder that cannot be created from ending the run here; the
    // path stays set either way.
    std::error_code ignored;
    std::filesystem::create_directories(*setup.session_output, ignored);
  }
  seed_workboard(config, request, setup);

  setup.auxiliary = config.auxiliary;
  if (setup.auxiliary && config.hooks.observe_auxiliary) {
    // From here on the observed client replaces the configured one, so compaction, the context
    // shaper, the tools and the ledger all receive it.
    setup.auxiliary = config.hooks.observe_auxiliary(setup.auxiliary, RunReporter::aux_observer(reporter));
  }
  // These filled-in ids reach the tool context only. Stored rows and session hooks use
  // request.address.
  setup.address.display_session_id = setup.address.display_session();
  setup.address.display_turn_id = setup.address.display_turn();
  return setup;
}

// The keys the run's tools get.
tools::ToolKeys tool_keys_for(const AgentRunRequest& request) {
  tools::ToolKeys keys = request.keys;
  if (!keys.image) keys.image = keys.openai;
  keys.main = providers::main_key_for_tools(request.provider_name, request.keys.main, request.keys.anthropic, request.keys.openai);
  return keys;
}

tools::ToolContext run_tool_context(const AgentRunnerConfig& config, const AgentRunRequest& request,
                                    const RunSetup& setup) {
  tools::ToolServices services;
  services.store = config.store;
  services.permission_requester = config.permission_requester;
  services.main_requester = config.main_requester;
  services.permission_policy = config.permission_policy;
  services.auxiliary = setup.auxiliary;
  services.sidecar = make_tool_sidecar(setup.auxiliary);
  services.graph = config.graph;
  services.call_budget = request.call_budget;
  services.scope = request.scope;
  services.interrupt_check = request.interrupt_check;
  // A callable rather than a stored answer, so the sign-in is looked up when it is called and not
  // once at set-up.
  services.ambient_sign_in = [] { return providers::get_ambient_oauth().has_value(); };
  tools::RunInfo run{request.run_title, request.provider_name, request.model, request.delegation_depth};
  tools::WorkspaceFacts workspace{request.workspace_path, "", setup.data_dir, request.execution_auth_mode,
                                  setup.workboard};
  return tools::make_tool_context(setup.address, std::move(run), std::move(services), std::move(workspace),
                                  tool_keys_for(request), request.modes);
}

// One run from its set-up to its stored messages: the steps of AgentRunner::run, in
// the order their graph events, stored rows and hook calls happen.
class RunLoop {
 public:
  RunLoop(const AgentRunnerConfig& config, const AgentRunRequest& request, std::function<int64_t()> tool_tokens)
      : config_(config), request_(request), hooks_(config.hooks), tool_tokens_(std::move(tool_tokens)) {}

  // close_stop() must precede the append because it may queue the closing record. An exception
  // from prepare() or iterate() skips the append altogether. The ledger hook comes after it, so
  // this turn's rows are already stored when it is called; it also runs after a limit or budget
  // stop, but not after an interruption.
  AgentRunResult run() {
    prepare();
    iterate();
    AgentRunResult outcome = close_stop();
    outcome.persisted_messages = config_.store->append_messages(request_.address.session_id, pending_);
    if (!outcome.interrupted) update_ledger();
    outcome.final_text = std::move(final_text_);
    return outcome;
  }

 private:
  struct ModelStep {
    Json node;
    providers::ProviderResponse response;
  };

  // Without a check in the request, a run counts as not interrupted.
  bool interrupted() const { return request_.interrupt_check && request_.interrupt_check(); }

  // Each step feeds a later one. The reporter must exist before prepare_run() hands it to the
  // auxiliary observer, compaction comes before build_items() so that the replay reads the session
  // after it, and model_ must be set before build_callers() passes it to the shaper hook.
  void prepare() {
    reporter_ = std::make_shared<RunReporter>(config_.graph, request_.address.session_id, request_.address.turn_id,
                                              request_.run_title);
    setup_ = prepare_run(config_, request_, reporter_);
    std::optional<CompactionOutcome> compaction = compact();
    build_items();
    report_preparation(compaction);
    max_iterations_ = iteration_cap(*config_.store, request_.limits.max_iterations);
    segment_limit_ = request_.limits.linear_segment_llm;
    // A limit of 0 would count as full before the first call and at each one after it. Raised to
    // 1, the first call passes (0 >= 1 is false) and the rollover comes before the second.
    if (segment_limit_) segment_limit_ = std::max<int64_t>(1, *segment_limit_);
    // The first model node shows the message without the board's block; later nodes show the
    // preview returned by the tool cycle.
    input_preview_ = request_.message;
    model_ = request_.model;
    build_callers();
  }

  std::optional<CompactionOutcome> compact() {
    if (!setup_.auxiliary || !hooks_.compact_session) return std::nullopt;
    try {
      return hooks_.compact_session(
          {request_.address.session_id, setup_.auxiliary, request_.keys.openai, request_.interrupt_check});
    } catch (const std::exception& e) {
      agent_log()->warn("session compaction failed: {}", e.what());
    }
    return std::nullopt;
  }

  // The replayed session, this turn's user message, and its pending record.
  void build_items() {
    items_ = replay_items(*config_.store, hooks_, request_);
    items_.push_back(role_message("user", build_user_content(setup_.message, request_.workspace_path,
                                                             request_.attachments, setup_.session_output)));
    // Index just past the user's message, where this run's own items begin. With 4 replayed items
    // the user's message is at index 4 and run_start_ is 5.
    run_start_ = items_.size();
    // The caller may have stored this message already; queuing it again would give the session two
    // copies.
    if (!request_.user_already_persisted) {
      pending_.push_back(user_message_record(request_.persisted_user_content, request_.address.turn_id));
    }
  }

  void report_preparation(const std::optional<CompactionOutcome>& compaction) {
    reporter_->quick_node("orchestrator", "orchestrator", std::string("prepare user turn"));
    reporter_->quick_node("context", "context", context_subtitle(request_.workspace_path, request_.attachments));
    if (compaction) {
      reporter_->quick_node("compaction", "compact context",
                            count_text(compaction->before_tokens) + "->" + count_text(compaction->after_tokens) +
                                " tokens, folded " + count_text(compaction->summarized_messages) + " msgs");
    }
  }

  // The context shaper, the model caller and the tool cycle of the run.
  void build_callers() {
    const bool local = config_.provider->provider() == "local";
    if (hooks_.make_context_shaper) {
      shaper_ = hooks_.make_context_shaper(
          {request_.address.session_id, model_, local, setup_.workboard, setup_.auxiliary, request_.keys.openai,
           request_.interrupt_check});
    }
    // Covers both a missing hook and a hook that returns null. iterate() and instructions_for()
    // use shaper_ without a null test.
    if (!shaper_) shaper_ = std::make_shared<RunContextShaper>();

    ModelCallSite site;
    site.provider = config_.provider;
    site.store = config_.store;
    site.reporter = reporter_;
    site.telemetry_purpose = config_.telemetry_purpose;
    site.telemetry = config_.telemetry;
    site.interrupt_check = request_.interrupt_check;
    site.allow_partial_stream_retry = request_.modes.allow_partial_stream_retry;
    site.local = local;
    site.shaper = shaper_;
    site.sleep = config_.sleep;
    site.jitter = config_.jitter;
    caller_.emplace(std::move(site));

    ToolCycleSetup cycle;
    cycle.registry = config_.registry;
    cycle.context = run_tool_context(config_, request_, setup_);
    cycle.reporter = reporter_;
    // Both trackers are new for each run, so nothing they record carries over into the next turn.
    cycle.web_failures = std::make_shared<WebFailureTracker>();
    cycle.read_futility = std::make_shared<ReadFutilityTracker>();
    cycle_.emplace(std::move(cycle));
    // Fetched once; each model call of the run is given this same shared object.
    tools_ = config_.registry->definitions();
  }

  void iterate() {
    for (int64_t i = 1; i <= max_iterations_; ++i) {
      if (interrupted()) {
        stop_ = StopReason::Interrupted;
        return;
      }
      // The shaper works on the items before the limits are tested, so it also runs ahead of a
      // call that is then refused.
      std::vector<std::string> notes = shaper_->before_model_call(items_, run_start_);
      if (limit_reached()) return;
      std::optional<ModelStep> step = model_step(i, notes);
      if (!step) return;
      if (step->response.tool_calls.empty()) {
        finish(step->response);
        return;
      }
      ToolStepResult tools = cycle_->run_step(i, step->response, step->node, items_, pending_);
      input_preview_ = std::move(tools.next_input_preview);
      // An intervention clears the consecutive and segment counts but not the total. With a
      // consecutive limit of 3, an intervention in the third step allows three more calls, while
      // linear_total_llm still counts all six.
      if (tools.intervention) {
        consecutive_calls_ = 0;
        segment_calls_ = 0;
      }
    }
    // A stop request that arrives during the last allowed tool batch ends as an interruption, with
    // its messages stored, rather than as the exhaustion error.
    if (!interrupted()) {
      throw std::runtime_error("Agent iteration budget exhausted after " + count_text(max_iterations_) +
                               " model calls");
    }
    stop_ = StopReason::Interrupted;
  }

  // The direct-work limits and the request's call budget, checked before each model
  // call; a full segment rolls over to a new one instead of stopping.
  bool limit_reached() {
    const RunLimits& limits = request_.limits;
    // Counts are compared before the call is made: with a total limit of 2 the calls at counts 0
    // and 1 go ahead and the third attempt stops at 2 >= 2.
    if (limits.linear_total_llm && total_calls_ >= *limits.linear_total_llm) {
      limit_text_ = "direct LLM total limit reached (" + count_text(*limits.linear_total_llm) + ")";
      stop_ = StopReason::LinearLimit;
      return true;
    }
    if (limits.linear_consecutive_llm && consecutive_calls_ >= *limits.linear_consecutive_llm) {
      limit_text_ = "direct LLM consecutive limit reached (" + count_text(*limits.linear_consecutive_llm) + ")";
      stop_ = StopReason::LinearLimit;
      return true;
    }
    // consume() comes after the two direct-work limits, so a run they stop does not draw on the
    // request's shared budget for a call it never makes.
    if (request_.call_budget && !request_.call_budget->consume()) {
      stop_ = StopReason::Budget;
      return true;
    }
    if (segment_limit_ && segment_calls_ >= *segment_limit_) {
      if (config_.graph->can_rollover_linear_segment()) config_.graph->rollover_linear_segment();
      // Reset even when the graph cannot roll over; the next attempt then comes after another full
      // segment, not before the very next call.
      segment_calls_ = 0;
    }
    return false;
  }

  // One model call under its node; nullopt when the user stopped it.
  std::optional<ModelStep> model_step(int64_t i, const std::vector<std::string>& notes) {
    Json node = reporter_->make_node("model-" + count_text(i), std::nullopt, "call " + model_, model_, "llm");
    reporter_->emit(NODE_STARTED, node);
    if (!notes.empty()) reporter_->annotate(node, text::join(notes, "; "));
    // Counted before the call, so one that fails or is stopped is included. The step counts once,
    // whatever the caller does inside it to get a response.
    ++total_calls_;
    ++consecutive_calls_;
    ++segment_calls_;

    // Must run before the call, because it enforces context pressure on the same items_ that
    // call_model() sends.
    std::string instructions = instructions_for(node);
    std::optional<ModelCallResult> result = call_model(node, instructions);
    if (!result) return std::nullopt;
    // The model the caller reports back is used for the next step too, so a switch made during
    // this call stays in force for the rest of the run.
    model_ = result->model;
    // The previews are written into the node before it is completed and emitted, so that both the
    // graph and the event carry them.
    node["input"] = clip_text(input_preview_, RUN_NODE_INPUT_CHARS);
    node["output"] = clip_text(result->response.content, RUN_NODE_OUTPUT_CHARS);
    config_.graph->complete_run_node(node);
    reporter_->emit(NODE_COMPLETED, node);
    return ModelStep{std::move(node), std::move(result->response)};
  }

  // The session's system prompt (with the Flash catalogue) after context pressure
  // has been enforced on the items.
  std::string instructions_for(Json& node) {
    std::string instructions =
        config_.store->get_or_create_cached_system_prompt(request_.address.session_id, system_instructions());
    // Applied to the prompt returned by the store, not to the text handed over for caching, so the
    // session's cached prompt is not changed by this step.
    if (request_.modes.flash && hooks_.apply_flash_catalog) instructions = hooks_.apply_flash_catalog(instructions);
    // The length is measured in code points after the catalogue has been applied, so the shaper
    // weighs the prompt that will really be sent, together with the tool definitions' estimate.
    for (const auto& line : shaper_->enforce_pressure(items_, run_start_, text::cp_len(instructions), tool_tokens_(),
                                                      model_)) {
      reporter_->annotate(node, line);
    }
    return instructions;
  }

  // A stop closes the node as stopped; any other failure fails it and goes on up.
  std::optional<ModelCallResult> call_model(Json& node, const std::string& instructions) {
    try {
      return caller_->call(items_, run_start_, model_, tools_, instructions, request_.emit_delta, node);
    } catch (const ProviderCallInterrupted&) {
      config_.graph->fail_run_node(node, "stopped by user");
      node["status"] = "stopped";
      reporter_->emit(NODE_COMPLETED, node);
      stop_ = StopReason::Interrupted;
      return std::nullopt;
    } catch (const std::exception& e) {
      config_.graph->fail_run_node(node, e.what());
      reporter_->emit(NODE_FAILED, node, "failed");
      throw;
    } catch (...) {
      config_.graph->fail_run_node(node, "unknown error");
      reporter_->emit(NODE_FAILED, node, "failed");
      throw;
    }
  }

  void finish(const providers::ProviderResponse& response) {
    final_text_ = text::strip(response.content);
    // A reply of nothing but whitespace is empty after the strip. The fixed text is then both
    // returned and stored as the answer, and the run still counts as Final.
    if (final_text_.empty()) final_text_ = std::string(EMPTY_REPLY_TEXT);
    pending_.push_back(final_answer_record(final_text_, FINISH_STOP, request_.address.turn_id));
    stop_ = StopReason::Final;
  }

  // The node and closing record of a run that did not end with an answer.
  AgentRunResult close_stop() {
    AgentRunResult outcome;
    const std::string& turn_id = request_.address.turn_id;
    switch (stop_) {
      case StopReason::Interrupted:
        reporter_->quick_node("interrupted", "interrupted", std::string("stopped by user"));
        if (final_text_.empty()) final_text_ = std::string(STOPPED_TEXT);
        pending_.push_back(final_answer_record(final_text_, FINISH_INTERRUPTED, turn_id));
        // This flag also makes run() skip the ledger update.
        outcome.interrupted = true;
        break;
      case StopReason::LinearLimit:
        reporter_->quick_node("linear-limit", "linear limit reached", limit_text_);
        if (final_text_.empty()) {
          final_text_ = "Stopped: this chapter reached its " + limit_text_ +
                        ". Use delegate_task to intervene before continuing direct work.";
        }
        // Both limit stops are stored with FINISH_BUDGET; the caller tells them apart by
        // output_failure_kind.
        pending_.push_back(final_answer_record(final_text_, FINISH_BUDGET, turn_id));
        outcome.output_failure_kind = std::string(LINEAR_LIMIT_KIND);
        break;
      case StopReason::Budget:
        reporter_->quick_node("budget", "budget exhausted", std::string("request call budget reached"));
        if (final_text_.empty()) final_text_ = std::string(BUDGET_STOP_TEXT);
        pending_.push_back(final_answer_record(final_text_, FINISH_BUDGET, turn_id));
        outcome.output_failure_kind = std::string(CALL_BUDGET_KIND);
        break;
      default:
        break;
    }
    return outcome;
  }

  // Runs once the messages are stored, so a failure caught here costs only the ledger update and
  // its node. An empty outcome from the hook adds no node.
  void update_ledger() {
    if (!setup_.auxiliary || !hooks_.update_ledger) return;
    std::optional<LedgerOutcome> ledger;
    try {
      ledger = hooks_.update_ledger(
          {request_.address.session_id, setup_.auxiliary, request_.keys.openai, request_.interrupt_check});
    } catch (const std::exception& e) {
      agent_log()->warn("ledger update failed: {}", e.what());
    }
    if (ledger) {
      reporter_->quick_node("ledger", ledger->forced ? "update ledger (entropy)" : "update ledger",
                            count_text(ledger->before_tokens) + "->" + count_text(ledger->after_tokens) +
                                " tokens, folded " + count_text(ledger->folded_turns) + " turn(s)");
    }
  }

  // References into the runner and the caller's request, hooks_ being a part of config_. The loop
  // must not outlive either, so keep it within a single run() call.
  const AgentRunnerConfig& config_;
  const AgentRunRequest& request_;
  const RunHooks& hooks_;
  std::function<int64_t()> tool_tokens_;

  std::shared_ptr<RunReporter> reporter_;
  RunSetup setup_;
  std::vector<Json> items_;
  size_t run_start_ = 0;
  std::vector<store::NewMessage> pending_;
  int64_t max_iterations_ = MAX_AGENT_ITERATIONS;
  std::optional<int64_t> segment_limit_;
  std::string input_preview_;
  std::string model_;
  std::shared_ptr<RunContextShaper> shaper_;
  std::optional<ModelCaller> caller_;
  std::optional<ToolCycle> cycle_;
  std::shared_ptr<const Json> tools_;

  StopReason stop_ = StopReason::None;
  std::string final_text_;
  std::string limit_text_;
  // The total is never reset. The consecutive count restarts after an intervention, and the
  // segment count after an intervention or a full segment.
  int64_t total_calls_ = 0;
  int64_t consecutive_calls_ = 0;
  int64_t segment_calls_ = 0;
};

}  // namespace

AgentRunner::AgentRunner(AgentRunnerConfig config) : config_(std::move(config)) {
  // The parameter has been moved from by now, so the tests must read the member.
  if (!config_.store) throw std::invalid_argument("AgentRunner needs a store");
  if (!config_.provider) throw std::invalid_argument("AgentRunner needs a provider");
  if (!config_.graph) throw std::invalid_argument("AgentRunner needs a run graph");
  if (!config_.registry) config_.registry = std::make_shared<tools::ToolRegistry>(tools::create_workspace_registry());
}

// Computed on first use and kept for the runner's life, so a later change to the registry does not
// alter it. The value is set to 0 before the hook is tried; a missing or failing hook therefore
// leaves 0 cached and is not asked again. The cache has no lock and relies on one run at a time.
int64_t AgentRunner::tool_definition_tokens() {
  if (tool_tokens_) return *tool_tokens_;
  tool_tokens_ = 0;
  if (config_.hooks.estimate_tokens) {
    try {
      tool_tokens_ = config_.hooks.estimate_tokens(json_text::text(*config_.registry->definitions()));
    } catch (...) {
      tool_tokens_ = 0;
    }
  }
  return *tool_tokens_;
}

AgentRunResult AgentRunner::run(const AgentRunRequest& request) {
  // The temporary loop and the lambda holding `this` last until run() returns. Counters and lists
  // start fresh with each request; the token estimate is what carries over between runs.
  return RunLoop(config_, request, [this] { return tool_definition_tokens(); }).run();
}

}  // namespace tolva::agent
