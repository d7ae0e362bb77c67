#include "tools/web/web_tools.h"

#include <cstdlib>

#include "platform/base_url.h"

namespace tolva::tools::web {

namespace {

constexpr std::string_view EXA_DEFAULT_BASE_URL = "https://api.exa.ai";

constexpr std::string_view SEARCH_DESCRIPTION =
    "Search the public web (Exa) and return normalized result metadata. When a helper model is available, "
    "`answer` holds its cited summary of the hits and result snippets are omitted; otherwise each result carries "
    "a `snippet`. Use web_extract on selected result URLs when full page content is needed.";

constexpr std::string_view EXTRACT_DESCRIPTION =
    "Fetch one or more public HTTP(S) URLs and return readable text with title, final URL, content type, "
    "truncation, and source metadata. Each page result reports its `mode`: in `notes` mode a helper model has "
    "read the page and `content` holds its notes (pass `prompt` to ask it a specific question); in `raw` mode "
    "`content` is the page text itself. `limit` caps `content` in both modes. When `truncated` is true, call "
    "again with `offset` set to the returned nextOffset to continue reading the page where this call stopped. "
    "PDFs are not supported. Private/internal network URLs are blocked.";

Json search_parameters() {
  return {{"type", "object"},
          {"properties",
           {{"query", {{"type", "string"}, {"description", "Search query."}}},
            {"limit", {{"type", "integer"}, {"description", "Maximum results (1-5)."}, {"maximum", EXA_NUM_RESULTS}}}}},
          {"required", Json::array({"query"})}};
}

Json extract_parameters() {
  return {
      {"type", "object"},
      {"properties",
       {{"url",
         {{"type", "string"},
          {"description", "Single HTTP or HTTPS URL to fetch (e.g. https://example.com/docs/getting-started)."}}},
        {"urls",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"maxItems", MAX_EXTRACT_URLS},
          {"description", "Several URLs to fetch in one call, instead of `url`. At most 5 per call."}}},
        {"prompt",
         {{"type", "string"},
          {"description",
           "What to extract from each page, e.g. \"list the pricing tiers and their monthly cost\". Applies in "
           "`notes` mode (without it the helper model returns general notes on the page's main content); in `raw` "
           "mode it is ignored and the result says `promptIgnored`."}}},
        {"offset",
         {{"type", "integer"},
          {"description",
           "Character offset into the page text to start reading from; use the previous call's nextOffset to "
           "continue where it stopped."}}},
        {"limit",
         {{"type", "integer"},
          {"maximum", MAX_WEB_TEXT_CHARS},
          {"description",
           "Maximum characters of `content` per page in either mode. In `notes` mode the helper model reads a "
           "larger page window (reported as readChars) and `limit` caps its notes."}}}}}};
}

}  // namespace

std::string exa_base_url() {
  const char* value = std::getenv("EXA_BASE_URL");
  return http::base_url(value ? std::optional<std::string>(value) : std::nullopt, EXA_DEFAULT_BASE_URL);
}

void register_web_tools(ToolRegistry& registry, const FetchSeams& seams) {
  registry.register_tool({
      .name = "web_search",
      .description = std::string(SEARCH_DESCRIPTION),
      .parameters = search_parameters(),
      .handler = web_search_tool,
      .category = "web",
      .availability_check = exa_available,
  });
  registry.register_tool({
      .name = "web_extract",
      .description = std::string(EXTRACT_DESCRIPTION),
      .parameters = extract_parameters(),
      .handler = [seams](const Json& arguments, const ToolContext& context) {
        return web_extract_tool(arguments, context, seams);
      },
      .category = "web",
  });
}

}  // namespace tolva::tools::web
