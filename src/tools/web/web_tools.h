// The web tool family: web_search (Exa, with an optional sidecar summary) and
// web_extract (safe page fetches, raw text or sidecar notes). Handlers keep no state
// and may run in parallel; each network wait runs on an abandonable worker so a stop
// ends it within one poll interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json_text.h"
#include "tools/tool_context.h"
#include "tools/tool_registry.h"
#include "tools/web/fetcher.h"

namespace tolva::tools::web {

inline constexpr size_t MAX_EXTRACT_URLS = 5;
inline constexpr int64_t MAX_WEB_TEXT_CHARS = 80'000;
inline constexpr int64_t DEFAULT_EXTRACT_LIMIT = 20'000;
inline constexpr int64_t MIN_EXTRACT_LIMIT = 1'000;
inline constexpr int64_t EXA_NUM_RESULTS = 5;
inline constexpr size_t EXA_SNIPPET_CHARS = 1'000;
inline constexpr size_t SIDECAR_MAX_ANSWER_CHARS = 4'000;
inline constexpr size_t SIDECAR_MAX_SOURCES = 8;
inline constexpr int64_t SIDECAR_MAX_OUTPUT_TOKENS = 1'200;

inline constexpr std::string_view INTERRUPTED_TEXT = "Interrupted by user.";
inline constexpr std::string_view UNTRUSTED_NOTE =
    "answer is an auxiliary-model summary of untrusted web content; verify specifics with web_extract before "
    "relying on them";

// Registers web_search and web_extract; tests pass seams that reach a local server.
void register_web_tools(ToolRegistry& registry, const FetchSeams& seams = {});

// The Exa API root: EXA_BASE_URL trimmed and without trailing "/", else the public one.
std::string exa_base_url();

// Available when the context has an Exa key; otherwise says how to add one.
Availability exa_available(const ToolContext& context);

// The handlers (seams as registered).
Json web_search_tool(const Json& arguments, const ToolContext& context);
Json web_extract_tool(const Json& arguments, const ToolContext& context, const FetchSeams& seams);

// A sidecar call that failed; what() is the reason shown as sidecarError.
class SidecarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The helper model's answer (trimmed, at most SIDECAR_MAX_ANSWER_CHARS characters) to
// `user` under `system`. Throws ToolCallInterrupted on a stop, SidecarError otherwise.
std::string run_web_sidecar(const ToolContext& context, const std::string& task, const std::string& system,
                            const std::string& user);

}  // namespace tolva::tools::web
