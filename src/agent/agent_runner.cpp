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
#include "agent/workboard.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"
#include "providers/credentials.h"
#include "store/store.h"
#include "tools/workspace_registry.h"

namespace tolva::agent {

namespace {

enum class StopReason { None, Final, Interrupted, LinearLimit, Budget };

std::shared_ptr<spdlog::logger> agent_log() {
  static auto logger = log::logger("agent");
  return logger;
}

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
  store::ReplayView view = store.replay_messages(request.session_id);
  Json all = Json::array();
  Json kept = Json::array();
  for (const auto& record : view.messages) {
    Json message = record.to_json();
    all.push_back(message);
    bool own_user_message = request.user_already_persisted && record.role == "user" &&
                            record.turn_id && *record.turn_id == request.turn_id;
    if (!own_user_message) kept.push_back(std::move(message));
  }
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
  if (!workboard_enabled(&store)) return std::nullopt;
  auto path = workboard_abs_path(request.workspace_path, request.session_output_path, request.turn_id);
  if (!path || !write_seed_workboard(*path, request.goal, {}, workboard_keep_runs(&store))) return std::nullopt;
  std::string rel_path = workboard_rel_path(request.turn_id);
  return WorkboardSeed{rel_path, workboard_prompt_block(rel_path)};
}


// What the set-up of a run decides before the first model call.
struct RunSetup {
  std::string data_dir;
  std::optional<std::string> openai_tool_key;
  std::optional<std::string> main_key;
  std::string uploads_root;
  std::optional<std::string> session_output;  // only without a workspace
  std::optional<std::string> workboard;       // the board's workspace-relative path
  std::string message;                        // with the board's prompt block when seeded here
  std::shared_ptr<providers::AuxiliaryClient> auxiliary;  // observed by the run graph
  std::string display_session;
  std::string display_turn;
};

RunSetup prepare_run(const AgentRunnerConfig& config, const AgentRunRequest& request,
                     const std::shared_ptr<RunReporter>& reporter) {
  const store::Store& store = *config.store;
  RunSetup setup;
  setup.data_dir = store.data_dir().string();
  setup.openai_tool_key = request.openai_api_key ? request.openai_api_key : request.api_key;
  setup.main_key = providers::main_key_for_tools(request.provider_name, request.main_api_key,
                                                 request.anthropic_api_key, setup.openai_tool_key);
  setup.uploads_root = fs::resolve(setup.data_dir + "/uploads").value_or(setup.data_dir + "/uploads");
  if (!request.workspace_path) {
    setup.session_output = store.session_output_path(request.session_id).string();
    std::error_code ignored;
    std::filesystem::create_directories(*setup.session_output, ignored);
  }

  setup.workboard = request.workboard_rel_path;
  setup.message = request.message;
  if (!setup.workboard && !request.eval_mode) {
    WorkboardRequest board{request.turn_id, request.workspace_path, setup.session_output, request.message};
    std::optional<WorkboardSeed> seed;
    try {
      seed = config.hooks.seed_workboard ? config.hooks.seed_workboard(board) : seed_own_workboard(store, board);
    } catch (const std::exception& e) {
      agent_log()->warn("workboard seeding failed: {}", e.what());
    }
    if (seed) {
      setup.workboard = seed->rel_path;
      setup.message += "\n\n" + seed->prompt_block;
    }
  }

  setup.auxiliary = config.auxiliary;
  if (setup.auxiliary && config.hooks.observe_auxiliary) {
    setup.auxiliary = config.hooks.observe_auxiliary(setup.auxiliary, RunReporter::aux_observer(reporter));
  }
  setup.display_session = request.display_session_id.value_or(request.session_id);
  setup.display_turn = request.display_turn_id.value_or(request.turn_id);
  return setup;
}

tools::ToolContext tool_context_for(const AgentRunnerConfig& config, const AgentRunRequest& request,
                                    const RunSetup& setup) {
  tools::ToolContext context;
  context.session_id = request.session_id;
  context.workspace_path = request.workspace_path;
  context.uploads_root = setup.uploads_root;
  context.execution_auth_mode = request.execution_auth_mode;
  context.turn_id = request.turn_id;
  context.display_session_id = setup.display_session;
  context.display_turn_id = setup.display_turn;
  context.data_dir = setup.data_dir;
  context.api_key = setup.openai_tool_key;
  context.image_api_key = request.image_api_key ? request.image_api_key : setup.openai_tool_key;
  context.exa_api_key = request.exa_api_key;
  context.permission_requester = config.permission_requester;
  context.main_requester = config.main_requester;
  context.store = config.store;
  context.delegation_depth = request.delegation_depth;
  context.interrupt_check = request.interrupt_check;
  context.graph = config.graph;
  context.run_title = request.run_title;
  context.auxiliary = setup.auxiliary;
  context.permission_policy = config.permission_policy;
  context.call_budget = request.call_budget;
  context.provider = request.provider_name;
  context.model = request.model;
  context.main_api_key = setup.main_key;
  context.openai_api_key = setup.openai_tool_key;
  context.anthropic_api_key = request.anthropic_api_key;
  context.openai_access_token = request.openai_access_token;
  context.openai_account_id = request.openai_account_id;
  context.max_mode = request.max_mode;
  context.flash_mode = request.flash_mode;
  context.ask_mode = request.ask_mode;
  context.scope = request.scope;
  context.eval_mode = request.eval_mode;
  context.eval_identical_read_limit = std::max<int64_t>(1, request.eval_identical_read_limit);
  context.workboard_rel_path = setup.workboard;
  return context;
}

}  // namespace

AgentRunner::AgentRunner(AgentRunnerConfig config) : config_(std::move(config)) {
  if (!config_.store) throw std::invalid_argument("AgentRunner needs a store");
  if (!config_.provider) throw std::invalid_argument("AgentRunner needs a provider");
  if (!config_.graph) throw std::invalid_argument("AgentRunner needs a run graph");
  if (!config_.registry) config_.registry = std::make_shared<tools::ToolRegistry>(tools::create_workspace_registry());
}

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
  store::Store& store = *config_.store;
  const RunHooks& hooks = config_.hooks;
  auto interrupted = [&request] { return request.interrupt_check && request.interrupt_check(); };

  auto reporter = std::make_shared<RunReporter>(config_.graph, request.session_id, request.turn_id,
                                                request.run_title);
  const RunSetup setup = prepare_run(config_, request, reporter);
  const std::string& message = setup.message;
  const std::optional<std::string>& session_output = setup.session_output;
  const std::optional<std::string>& workboard = setup.workboard;
  const std::shared_ptr<providers::AuxiliaryClient>& auxiliary = setup.auxiliary;
  const std::string& data_dir = setup.data_dir;
  const std::string& display_session = setup.display_session;
  const std::string& display_turn = setup.display_turn;
  const std::optional<std::string>& openai_tool_key = setup.openai_tool_key;

  std::optional<CompactionOutcome> compaction;
  if (auxiliary && hooks.compact_session) {
    try {
      compaction = hooks.compact_session(request.session_id, auxiliary);
    } catch (const std::exception& e) {
      agent_log()->warn("session compaction failed: {}", e.what());
    }
  }

  std::vector<Json> items = replay_items(store, hooks, request);
  items.push_back(role_message(
      "user", build_user_content(message, request.workspace_path, request.attachments, session_output)));
  const size_t run_start = items.size();

  std::vector<store::NewMessage> pending;
  if (!request.user_already_persisted) {
    pending.push_back(user_message_record(request.persisted_user_content, request.turn_id));
  }

  reporter->quick_node("orchestrator", "orchestrator", std::string("prepare user turn"));
  reporter->quick_node("context", "context", context_subtitle(request.workspace_path, request.attachments));
  if (compaction) {
    reporter->quick_node("compaction", "compact context",
                         count_text(compaction->before_tokens) + "->" + count_text(compaction->after_tokens) +
                             " tokens, folded " + count_text(compaction->summarized_messages) + " msgs");
  }

  const int64_t max_iterations = iteration_cap(store, request.max_iterations_override);
  const bool local = config_.provider->provider() == "local";
  std::optional<int64_t> segment_limit = request.linear_segment_llm_limit;
  if (segment_limit) segment_limit = std::max<int64_t>(1, *segment_limit);
  std::string input_preview = request.message;
  std::string model = request.model;

  std::shared_ptr<RunContextShaper> shaper;
  if (hooks.make_context_shaper) shaper = hooks.make_context_shaper({request.session_id, model, local, workboard, auxiliary});
  if (!shaper) shaper = std::make_shared<RunContextShaper>();

  ModelCallSite site;
  site.provider = config_.provider;
  site.store = config_.store;
  site.reporter = reporter;
  site.telemetry_purpose = config_.telemetry_purpose;
  site.telemetry = config_.telemetry;
  site.interrupt_check = request.interrupt_check;
  site.allow_partial_stream_retry = request.allow_partial_stream_retry;
  site.local = local;
  site.shaper = shaper;
  site.sleep = config_.sleep;
  site.jitter = config_.jitter;
  ModelCaller caller(std::move(site));

  ToolCycleSetup cycle_setup;
  cycle_setup.registry = config_.registry;
  cycle_setup.store = config_.store;
  cycle_setup.context = tool_context_for(config_, request, setup);
  cycle_setup.reporter = reporter;
  cycle_setup.web_failures = std::make_shared<WebFailureTracker>();
  cycle_setup.read_futility = std::make_shared<ReadFutilityTracker>();
  cycle_setup.interrupt_check = request.interrupt_check;
  cycle_setup.session_id = request.session_id;
  cycle_setup.turn_id = request.turn_id;
  cycle_setup.display_session_id = display_session;
  cycle_setup.display_turn_id = display_turn;
  cycle_setup.display_group_node_id = request.display_group_node_id;
  cycle_setup.workspace_path = request.workspace_path;
  cycle_setup.data_dir = data_dir;
  ToolCycle cycle(std::move(cycle_setup));

  const std::shared_ptr<const Json> tools = config_.registry->definitions();
  StopReason stop = StopReason::None;
  std::string final_text;
  std::string limit_text;
  int64_t total_calls = 0;
  int64_t consecutive_calls = 0;
  int64_t segment_calls = 0;

  for (int64_t i = 1; i <= max_iterations; ++i) {
    if (interrupted()) {
      stop = StopReason::Interrupted;
      break;
    }
    std::vector<std::string> notes = shaper->before_model_call(items, run_start);

    if (request.linear_total_llm_limit && total_calls >= *request.linear_total_llm_limit) {
      limit_text = "direct LLM total limit reached (" + count_text(*request.linear_total_llm_limit) + ")";
      stop = StopReason::LinearLimit;
      break;
    }
    if (request.linear_consecutive_llm_limit && consecutive_calls >= *request.linear_consecutive_llm_limit) {
      limit_text = "direct LLM consecutive limit reached (" + count_text(*request.linear_consecutive_llm_limit) + ")";
      stop = StopReason::LinearLimit;
      break;
    }
    if (request.call_budget && !request.call_budget->consume()) {
      stop = StopReason::Budget;
      break;
    }
    if (segment_limit && segment_calls >= *segment_limit) {
      if (config_.graph->can_rollover_linear_segment()) config_.graph->rollover_linear_segment();
      segment_calls = 0;
    }

    Json node = reporter->make_node("model-" + count_text(i), std::nullopt, "call " + model, model, "llm");
    reporter->emit(NODE_STARTED, node);
    if (!notes.empty()) reporter->annotate(node, text::join(notes, "; "));
    ++total_calls;
    ++consecutive_calls;
    ++segment_calls;

    std::string instructions = store.get_or_create_cached_system_prompt(request.session_id, system_instructions());
    if (request.flash_mode && hooks.apply_flash_catalog) instructions = hooks.apply_flash_catalog(instructions);
    for (const auto& line : shaper->enforce_pressure(items, run_start, text::cp_len(instructions),
                                                     tool_definition_tokens(), model)) {
      reporter->annotate(node, line);
    }

    ModelCallResult result;
    try {
      result = caller.call(items, model, tools, instructions, request.emit_delta, node);
    } catch (const ProviderCallInterrupted&) {
      config_.graph->fail_run_node(node, "stopped by user");
      node["status"] = "stopped";
      reporter->emit(NODE_COMPLETED, node);
      stop = StopReason::Interrupted;
      break;
    } catch (const std::exception& e) {
      config_.graph->fail_run_node(node, e.what());
      reporter->emit(NODE_FAILED, node, "failed");
      throw;
    } catch (...) {
      config_.graph->fail_run_node(node, "unknown error");
      reporter->emit(NODE_FAILED, node, "failed");
      throw;
    }
    model = result.model;

    const providers::ProviderResponse& response = result.response;
    node["input"] = clip_text(input_preview, RUN_NODE_INPUT_CHARS);
    node["output"] = clip_text(response.content, RUN_NODE_OUTPUT_CHARS);
    config_.graph->complete_run_node(node);
    reporter->emit(NODE_COMPLETED, node);

    if (!response.tool_calls.empty()) {
      ToolStepResult step = cycle.run_step(i, response, node, items, pending);
      input_preview = std::move(step.next_input_preview);
      if (step.intervention) {
        consecutive_calls = 0;
        segment_calls = 0;
      }
      continue;
    }

    final_text = text::strip(response.content);
    if (final_text.empty()) final_text = std::string(EMPTY_REPLY_TEXT);
    pending.push_back(final_answer_record(final_text, FINISH_STOP, request.turn_id));
    stop = StopReason::Final;
    break;
  }

  if (stop == StopReason::None) {
    if (!interrupted()) {
      throw std::runtime_error("Agent iteration budget exhausted after " + count_text(max_iterations) +
                               " model calls");
    }
    stop = StopReason::Interrupted;
  }

  AgentRunResult outcome;
  switch (stop) {
    case StopReason::Interrupted:
      reporter->quick_node("interrupted", "interrupted", std::string("stopped by user"));
      if (final_text.empty()) final_text = std::string(STOPPED_TEXT);
      pending.push_back(final_answer_record(final_text, FINISH_INTERRUPTED, request.turn_id));
      outcome.interrupted = true;
      break;
    case StopReason::LinearLimit:
      reporter->quick_node("linear-limit", "linear limit reached", limit_text);
      if (final_text.empty()) {
        final_text = "Stopped: this chapter reached its " + limit_text +
                     ". Use delegate_task to intervene before continuing direct work.";
      }
      pending.push_back(final_answer_record(final_text, FINISH_BUDGET, request.turn_id));
      outcome.output_failure_kind = std::string(LINEAR_LIMIT_KIND);
      break;
    case StopReason::Budget:
      reporter->quick_node("budget", "budget exhausted", std::string("request call budget reached"));
      if (final_text.empty()) final_text = std::string(BUDGET_STOP_TEXT);
      pending.push_back(final_answer_record(final_text, FINISH_BUDGET, request.turn_id));
      outcome.output_failure_kind = std::string(CALL_BUDGET_KIND);
      break;
    default:
      break;
  }

  outcome.persisted_messages = store.append_messages(request.session_id, pending);

  if (auxiliary && !outcome.interrupted && hooks.update_ledger) {
    std::optional<LedgerOutcome> ledger;
    try {
      ledger = hooks.update_ledger({request.session_id, auxiliary, openai_tool_key, request.interrupt_check});
    } catch (const std::exception& e) {
      agent_log()->warn("ledger update failed: {}", e.what());
    }
    if (ledger) {
      reporter->quick_node("ledger", ledger->forced ? "update ledger (entropy)" : "update ledger",
                           count_text(ledger->before_tokens) + "->" + count_text(ledger->after_tokens) +
                               " tokens, folded " + count_text(ledger->folded_turns) + " turn(s)");
    }
  }

  outcome.final_text = std::move(final_text);
  return outcome;
}

}  // namespace tolva::agent
