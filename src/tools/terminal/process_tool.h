// The `process` tool: list, inspect, wait for, feed, stop and restart the managed
// processes of the calling session, and the bodies of the application's process/list,
// process/stop and process/restart requests, which run the same tool through a fresh
// registry. Safe from any thread.
#pragma once

#include <functional>

#include "platform/json_text.h"
#include "tools/tool_context.h"

namespace tolva::tools {
class ToolRegistry;
}

namespace tolva::tools::terminal {

// Who calls the tool. A restart asked for by the model re-runs a command, so in passive
// mode it asks the user as `terminal` would; the application's restart button does not.
enum class ProcessCaller { Model, Application };

void register_process_tool(ToolRegistry& registry, ProcessCaller caller);

// The `process` handler.
Json process_tool(const Json& arguments, const ToolContext& context, ProcessCaller caller = ProcessCaller::Model);

// Bodies of the RPC requests. `params` is the request's parameter object (null counts
// as empty); `make_context` builds the tool context for the request's optional
// sessionId. They dispatch the `process` tool through a fresh registry and return
// {result: the decoded tool result}. A missing processId of stop/restart throws
// store::InvalidArgumentError "processId is required" (answered -32602).
using ToolContextFactory = std::function<ToolContext(const std::optional<std::string>& session_id)>;
Json handle_process_list(const Json& params, const ToolContextFactory& make_context);
Json handle_process_stop(const Json& params, const ToolContextFactory& make_context);
Json handle_process_restart(const Json& params, const ToolContextFactory& make_context);

}  // namespace tolva::tools::terminal
