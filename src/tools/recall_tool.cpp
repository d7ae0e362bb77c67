#include "tools/recall_tool.h"

#include "platform/text.h"
#include "store/store.h"
#include "tools/tool_registry.h"

namespace tolva::tools {

namespace {

Json recall_parameters() {
  return Json{
      {"type", "object"},
      {"properties",
       {
           {"call_id", {{"type", "string"}, {"description", "The tool call id named in the elision marker."}}},
           {"offset",
            {{"type", "integer"}, {"description", "Character offset to continue reading a long result from."}}},
       }},
      {"required", Json::array({"call_id"})},
  };
}

Json recall(const Json& arguments, const ToolContext& context) {
  std::string call_id = require_string(arguments, "call_id");
  const Json* offset_value = json_text::find(arguments, "offset");
  int64_t offset = clamp_int(offset_value ? *offset_value : Json(0), 0, RECALL_MAX_OFFSET);
  std::optional<store::MessageRecord> message;
  if (const auto& store = context.services.store) {
    message = store->get_tool_message_by_call_id(context.address.session_id, call_id);
  }
  if (!message) return Json{{"error", "No stored tool result for call_id '" + call_id + "' in this session."}};

  const std::string& content = message->content;
  int64_t total = static_cast<int64_t>(text::cp_len(content));
  std::string chunk = text::cp_slice(content, offset, offset + static_cast<int64_t>(RECALL_CHUNK_CHARS));
  int64_t next = offset + static_cast<int64_t>(text::cp_len(chunk));
  bool has_more = next < total;
  Json result = {
      {"success", true},
      {"toolName", message->tool_name ? Json(*message->tool_name) : Json(nullptr)},
      {"totalChars", total},
      {"offset", offset},
      {"hasMore", has_more},
      {"content", std::move(chunk)},
  };
  if (has_more) {
    result["note"] = "Call recall_tool_result again with offset=" + std::to_string(next) + " for the next chunk.";
  }
  return result;
}

}  // namespace

void register_recall_tool(ToolRegistry& registry) {
  registry.register_tool({
      .name = "recall_tool_result",
      .description =
          "Retrieve the full original output of an earlier tool call in this session. Use the call_id from a "
          "'[stale tool result elided …]' marker in the conversation. Cheaper than re-running expensive tools "
          "(searches, skills); for plain files prefer read_file.",
      .parameters = recall_parameters(),
      .handler = recall,
      .category = "memory",
  });
}

}  // namespace tolva::tools
