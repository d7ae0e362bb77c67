#include "tools/terminal/terminal_tool.h"

#include <filesystem>
#include <thread>

#include "platform/ids.h"
#include "platform/text.h"
#include "tools/fs/workspace_paths.h"
#include "tools/terminal/process_tool.h"
#include "tools/terminal/shell.h"
#include "tools/tool_registry.h"

namespace tolva::tools::terminal {

namespace {

constexpr const char* TERMINAL_DESCRIPTION =
    "Run a shell command in the selected workspace. Foreground commands that exceed timeout remain alive and "
    "return a processId; use process to inspect or terminate them. Use background=true when the command is "
    "expected to keep running.";

Json terminal_parameters() {
  return Json{
      {"type", "object"},
      {"properties",
       {
           {"command", {{"type", "string"}, {"description", "Shell command to execute."}}},
           {"workdir", {{"type", "string"}, {"description", "Workspace-relative working directory."}}},
           {"timeout",
            {{"type", "integer"},
             {"description", "Foreground timeout in seconds."},
             {"minimum", 1},
             {"maximum", MAX_SHELL_TIMEOUT_SECONDS}}},
           {"background", {{"type", "boolean"}, {"description", "Start command and return immediately."}}},
           {"env",
            {{"type", "object"},
             {"additionalProperties", {{"type", "string"}}},
             {"description", "Optional environment overrides. Only allowlisted variable names are accepted."}}},
       }},
      {"required", Json::array({"command"})},
  };
}

Json arg(const Json& arguments, std::string_view key, Json fallback) {
  const Json* v = json_text::find(arguments, key);
  return v && !v->is_null() ? *v : fallback;
}

Json finished_result(ManagedProcess& p, const Json& summary) {
  auto c = p.captured(MAX_OUTPUT_CHARS, MAX_STDERR_CHARS);
  return Json{{"command", p.command()},  {"workdir", p.spec().display_workdir},
              {"exitCode", summary["exitCode"]}, {"stdout", c.out},
              {"stderr", c.err},          {"truncated", c.truncated}};
}

}  // namespace

const char* const RUN_SHELL_DESCRIPTION =
    "Compatibility alias for terminal foreground command execution in the selected workspace.";

Json run_shell_parameters() {
  Json parameters = terminal_parameters();
  Json& properties = parameters["properties"];
  properties.erase("background");
  properties.erase("env");
  properties["timeout"] = {
      {"type", "integer"}, {"description", "Timeout in seconds."}, {"maximum", MAX_SHELL_TIMEOUT_SECONDS}};
  return parameters;
}

Json run_foreground(ProcessRegistry& registry, const std::shared_ptr<ManagedProcess>& p, int timeout_seconds,
                    const StopFn& interrupted) {
  registry.track_foreground(p);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  try {
    for (;;) {
      p->drain();
      if (!p->running()) {
        p->finish();
        registry.untrack_foreground(p->id());
        return finished_result(*p, p->summary());
      }
      if (interrupted && interrupted()) {
        p->stop();
        p->finish();
        registry.untrack_foreground(p->id());
        auto c = p->captured(MAX_OUTPUT_CHARS, MAX_STDERR_CHARS);
        return Json{{"command", p->command()}, {"workdir", p->spec().display_workdir},
                    {"status", "interrupted"}, {"interrupted", true},
                    {"stdout", c.out},         {"stderr", c.err},
                    {"message", "Command interrupted by user."}};
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        p->mark_timed_out();
        registry.put(p);
        registry.untrack_foreground(p->id());
        p->drain();
        Json result = p->summary();
        auto c = p->captured(MAX_OUTPUT_CHARS, MAX_STDERR_CHARS);
        result["processId"] = p->id();
        result["pid"] = p->pid();
        result["timedOut"] = true;
        result["stdout"] = c.out;
        result["stderr"] = c.err;
        result["truncated"] = c.truncated;
        result["message"] = "Command exceeded " + std::to_string(timeout_seconds) +
                            "s and is still running. Use process with this processId to inspect or terminate it.";
        return result;
      }
      std::this_thread::sleep_for(POLL_INTERVAL);
    }
  } catch (...) {
    try {
      p->stop();
      p->finish();
    } catch (...) {
    }
    registry.untrack_foreground(p->id());
    throw;
  }
}

Json terminal_tool(const Json& arguments, const ToolContext& context) {
  std::string command = require_string(arguments, "command");
  std::string workdir_arg = optional_string(arg(arguments, "workdir", nullptr)).value_or(".");
  int timeout = static_cast<int>(clamp_int(arg(arguments, "timeout", DEFAULT_TERMINAL_TIMEOUT_SECONDS), 1,
                                           MAX_SHELL_TIMEOUT_SECONDS));
  bool background = text::truthy(arg(arguments, "background", false));

  std::string workdir = resolve_workspace_path(workdir_arg, context);
  std::error_code ec;
  if (!std::filesystem::is_directory(workdir, ec))
    return Json{{"error", "Terminal workdir is not a directory: " + workdir_arg}, {"path", workdir}};

  if (auto reason = blocked_command_reason(command, context.workspace.path.has_value()))
    return Json{{"blocked", true}, {"error", "Command blocked: " + *reason}, {"command", command}};

  auto env = build_child_environment(json_text::find(arguments, "env"), subprocess::current_environment());
  if (auto* error = std::get_if<std::string>(&env)) return Json{{"error", *error}, {"command", command}};

  if (!background) {
    if (auto guidance = foreground_background_guidance(command))
      return Json{{"error", *guidance}, {"status", "error"}, {"exitCode", -1}, {"command", command}};
  }

  std::string display = display_path(workdir, context);
  if (auto denied = require_permission(
          context, "terminal", "Run terminal command in " + display, command,
          Json{{"command", command}, {"workdir", display}, {"timeout", timeout}, {"background", background}}))
    return *denied;

  SpawnSpec spec{context.address.session_id, command, workdir, display, std::get<Environment>(std::move(env)),
                 background, context.services.store.get()};
  auto process = ManagedProcess::spawn(spec, ids::hex32());
  auto& registry = process_registry();
  if (!background) {
    return run_foreground(registry, process, timeout, [&context] { return context.interrupted(); });
  }
  registry.put(process);
  return Json{{"processId", process->id()}, {"session_id", process->id()}, {"command", command},
              {"workdir", display},         {"status", "running"},          {"pid", process->pid()}};
}

Json run_shell_tool(const Json& arguments, const ToolContext& context) {
  Json forwarded = arguments;
  if (!forwarded.contains("background")) forwarded["background"] = false;
  return terminal_tool(forwarded, context);
}

void register_terminal_tools(ToolRegistry& registry) {
  registry.register_tool({
      .name = "terminal",
      .description = TERMINAL_DESCRIPTION,
      .parameters = terminal_parameters(),
      .handler = terminal_tool,
      .mutating = true,
      .category = "terminal",
  });
  register_process_tool(registry, ProcessCaller::Model);
}

}  // namespace tolva::tools::terminal
