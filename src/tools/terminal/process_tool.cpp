#include "tools/terminal/process_tool.h"

#include <mutex>

#include "platform/text.h"
#include "store/errors.h"
#include "tools/terminal/process_registry.h"
#include "tools/terminal/shell.h"
#include "tools/tool_registry.h"

namespace tolva::tools::terminal {

namespace {

constexpr const char* PROCESS_DESCRIPTION =
    "Inspect, wait for, or terminate an Tolva-owned terminal process from this session.";
constexpr int64_t DEFAULT_WAIT_SECONDS = 5;
constexpr int64_t MAX_WAIT_SECONDS = 120;
constexpr int64_t DEFAULT_LOG_LINES = 200;
constexpr int64_t MAX_LOG_LINES = 2000;

const std::vector<std::string> ACTIONS = {"list",  "status", "output", "wait",  "stop",   "terminate", "poll",
                                          "log",   "kill",   "write",  "submit", "close", "restart"};

Json process_parameters() {
  Json actions = Json::array();
  for (const auto& a : ACTIONS) actions.push_back(a);
  return Json{
      {"type", "object"},
      {"properties",
       {
           {"action", {{"type", "string"}, {"enum", actions}}},
           {"processId", {{"type", "string"}, {"description", "Process id returned by terminal."}}},
           {"session_id", {{"type", "string"}, {"description", "Compatibility alias for processId."}}},
           {"data", {{"type", "string"}, {"description", "Text to send for write/submit actions."}}},
           {"timeout",
            {{"type", "integer"}, {"description", "Wait timeout in seconds."}, {"default", DEFAULT_WAIT_SECONDS}}},
           {"tail",
            {{"type", "integer"},
             {"description", "Maximum output characters to return."},
             {"default", MAX_PROCESS_TAIL_CHARS}}},
           {"offset", {{"type", "integer"}, {"description", "Line offset for log action."}, {"default", 0}}},
           {"limit",
            {{"type", "integer"}, {"description", "Maximum lines for log action."}, {"default", DEFAULT_LOG_LINES}}},
       }},
      {"required", Json::array({"action"})},
  };
}

const Json* present(const Json& arguments, std::string_view key) {
  const Json* v = json_text::find(arguments, key);
  return v && !v->is_null() ? v : nullptr;
}

int64_t int_arg(const Json& arguments, std::string_view key, int64_t fallback, int64_t lo, int64_t hi) {
  const Json* v = present(arguments, key);
  return clamp_int(v ? *v : Json(fallback), lo, hi);
}

Json merged(Json summary, const Json& extra) {
  for (const auto& [k, v] : extra.items()) summary[k] = v;
  return summary;
}

Json log_result(ManagedProcess& p, const Json& arguments) {
  auto [out, err] = p.output();
  std::vector<std::string> lines = text::splitlines(out + err);
  const auto total = static_cast<int64_t>(lines.size());
  int64_t limit = int_arg(arguments, "limit", DEFAULT_LOG_LINES, 1, MAX_LOG_LINES);
  int64_t offset = std::max<int64_t>(total - limit, 0);
  if (const Json* v = present(arguments, "offset")) offset = clamp_int(*v, 0, total);
  int64_t end = std::min(total, offset + limit);
  std::vector<std::string> shown(lines.begin() + offset, lines.begin() + end);
  return merged(p.summary(),
                Json{{"offset", offset}, {"limit", limit}, {"linesTotal", total}, {"output", text::join(shown, "\n")}});
}

// A restart replaces the registry slot; one at a time so two cannot both spawn.
std::mutex& restart_mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

Json restart(const std::shared_ptr<ManagedProcess>& p, const ToolContext& context, ProcessCaller caller) {
  if (p->running()) return merged(p->summary(), Json{{"alreadyRunning", true}});
  if (caller == ProcessCaller::Model) {
    const auto& spec = p->spec();
    if (auto denied = require_permission(context, "terminal", "Run terminal command in " + spec.display_workdir,
                                         spec.command,
                                         Json{{"command", spec.command},
                                              {"workdir", spec.display_workdir},
                                              {"processId", p->id()},
                                              {"background", true}}))
      return *denied;
  }
  std::lock_guard lock(restart_mutex());
  auto& registry = process_registry();
  auto current = registry.find(p->id(), context.address.session_id);
  if (current && current->running()) return merged(current->summary(), Json{{"alreadyRunning", true}});
  SpawnSpec spec = (current ? current : p)->spec();
  // A fresh environment: overrides given to the first run are not replayed.
  spec.env = std::get<Environment>(build_child_environment(nullptr, subprocess::current_environment()));
  spec.stdin_pipe = true;
  spec.store = context.services.store.get();
  auto fresh = ManagedProcess::spawn(spec, p->id());
  registry.put(fresh);
  return merged(fresh->summary(), Json{{"restarted", true}});
}

Json stdin_action(const std::shared_ptr<ManagedProcess>& p, const std::string& action, const Json& arguments,
                  const ToolContext& context) {
  std::string data;
  if (const Json* v = present(arguments, "data")) data = v->is_string() ? v->get<std::string>() : text::py_str(*v);
  bool closing = action == "close";
  std::string summary = (closing ? "Close stdin for process " : "Send stdin to process ") + p->id();
  if (auto denied = require_permission(context, "process", summary, closing ? "Close process stdin" : data,
                                       Json{{"processId", p->id()}, {"action", action}}))
    return *denied;
  if (closing) {
    auto error = p->close_stdin();
    return merged(p->summary(), error ? Json{{"error", *error}} : Json{{"closed", true}});
  }
  if (action == "submit") data += "\n";
  auto written = p->write_stdin(data);
  return merged(p->summary(),
                written.error ? Json{{"error", *written.error}} : Json{{"bytesWritten", written.bytes}});
}

Json decode_tool_result(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return Json{{"success", false}, {"error", "Tool returned invalid JSON"}, {"raw", text}};
  if (!parsed.is_object())
    return Json{{"success", false}, {"error", "Tool returned non-object JSON"}, {"raw", parsed}};
  return parsed;
}

Json dispatch_for_app(const Json& params, const ToolContextFactory& make_context, const std::string& action,
                      bool needs_id) {
  std::optional<std::string> session_id = text::optional_string(json_text::find(params, "sessionId"));
  Json arguments = {{"action", action}};
  if (needs_id) {
    auto id = text::optional_string(json_text::find(params, "processId"));
    if (!id) throw store::InvalidArgumentError("processId is required");
    arguments["processId"] = *id;
  }
  ToolRegistry registry;
  register_process_tool(registry, ProcessCaller::Application);
  ToolContext context = make_context(session_id);
  return Json{{"result", decode_tool_result(registry.dispatch("process", arguments.dump(), context))}};
}

}  // namespace

Json process_tool(const Json& arguments, const ToolContext& context, ProcessCaller caller) {
  std::string action = require_string(arguments, "action");
  if (action == "poll") action = "output";
  if (action == "kill") action = "terminate";
  if (std::find(ACTIONS.begin(), ACTIONS.end(), action) == ACTIONS.end())
    return Json{{"error", "Unsupported process action: " + action}};

  auto& registry = process_registry();
  if (action == "list") {
    Json list = Json::array();
    for (const auto& p : registry.entries(context.address.session_id)) list.push_back(p->summary());
    return Json{{"processes", list}};
  }

  auto id = text::optional_string(json_text::find(arguments, "processId"));
  if (!id) id = text::optional_string(json_text::find(arguments, "session_id"));
  if (!id) return Json{{"error", "processId is required for " + action}};
  auto p = registry.find(*id, context.address.session_id);
  if (!p) return Json{{"error", "Unknown processId: " + *id}};
  p->touch();
  p->drain();
  auto tail = static_cast<size_t>(int_arg(arguments, "tail", MAX_PROCESS_TAIL_CHARS, 1, MAX_PROCESS_TAIL_CHARS));

  if (action == "status") return p->summary();
  if (action == "output") return p->summary_with_tails(tail);
  if (action == "log") return log_result(*p, arguments);
  if (action == "wait") {
    auto seconds = int_arg(arguments, "timeout", DEFAULT_WAIT_SECONDS, 0, MAX_WAIT_SECONDS);
    if (!p->wait(std::chrono::seconds(seconds), [&context] { return context.interrupted(); }))
      return merged(p->summary_with_tails(tail), Json{{"timedOut", true}});
    p->finish();
    return p->summary_with_tails(tail);
  }
  if (action == "write" || action == "submit" || action == "close") return stdin_action(p, action, arguments, context);
  if (action == "stop" || action == "terminate") {
    if (auto denied = require_permission(context, "process", "Terminate process " + p->id(), p->command(),
                                         Json{{"processId", p->id()}, {"command", p->command()}}))
      return *denied;
    p->stop();
    p->drain();
    p->finish();
    return p->summary_with_tails(tail);
  }
  return restart(p, context, caller);
}

void register_process_tool(ToolRegistry& registry, ProcessCaller caller) {
  registry.register_tool({
      .name = "process",
      .description = PROCESS_DESCRIPTION,
      .parameters = process_parameters(),
      .handler = [caller](const Json& arguments, const ToolContext& context) {
        return process_tool(arguments, context, caller);
      },
      .mutating = true,
      .category = "terminal",
  });
}

Json handle_process_list(const Json& params, const ToolContextFactory& make_context) {
  return dispatch_for_app(params, make_context, "list", false);
}

Json handle_process_stop(const Json& params, const ToolContextFactory& make_context) {
  return dispatch_for_app(params, make_context, "stop", true);
}

Json handle_process_restart(const Json& params, const ToolContextFactory& make_context) {
  return dispatch_for_app(params, make_context, "restart", true);
}

}  // namespace tolva::tools::terminal
