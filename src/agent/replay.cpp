#include "agent/replay.h"

#include <unordered_set>

#include "agent/clip.h"
#include "agent/input_items.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace tolva::agent {

namespace {

// A non-empty text member, else nullopt.
std::optional<std::string> nonempty_string(const Json& obj, std::string_view key) {
  auto value = json_text::get_opt_string(obj, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

Json tool_call_entries(const Json& message) {
  const Json* calls = json_text::find(message, "toolCalls");
  return calls ? persisted_tool_calls(*calls) : Json::array();
}

// Arguments as text: the stored text, the JSON text of a stored value, "{}" when
// absent or empty.
std::string entry_arguments(const Json& entry) {
  const Json* args = json_text::find(entry, "arguments");
  if (!args || args->is_null()) return "{}";
  if (args->is_string()) {
    const auto& s = args->get_ref<const std::string&>();
    return s.empty() ? "{}" : s;
  }
  return json_text::text(*args);
}

}  // namespace

std::optional<std::string> entry_call_id(const Json& entry) {
  if (auto id = nonempty_string(entry, "call_id")) return id;
  return nonempty_string(entry, "id");
}

Json persisted_tool_calls(const Json& tool_calls) {
  if (tool_calls.is_string()) {
    auto parsed = json_text::parse(tool_calls.get_ref<const std::string&>());
    return parsed && parsed->is_array() ? *parsed : Json::array();
  }
  return tool_calls.is_array() ? tool_calls : Json::array();
}

std::vector<Json> build_replay_input_items(const Json& messages, const std::optional<std::string>& summary,
                                           const StaleStubs& stale_stubs) {
  std::vector<Json> items;
  if (summary && !summary->empty()) {
    items.push_back(role_message("user", std::string(SUMMARY_PREAMBLE) + "\n\n" + *summary));
  }
  if (!messages.is_array()) return items;

  std::unordered_set<std::string> output_ids;
  std::unordered_set<std::string> call_ids;
  for (const Json& message : messages) {
    std::string role = json_text::get_string(message, "role");
    if (role == "tool") {
      if (auto id = nonempty_string(message, "toolCallId")) output_ids.insert(*id);
    } else if (role == "assistant") {
      for (const Json& entry : tool_call_entries(message)) {
        if (auto id = entry_call_id(entry)) call_ids.insert(*id);
      }
    }
  }
  auto paired = [&](const std::string& id) { return output_ids.count(id) && call_ids.count(id); };

  for (const Json& message : messages) {
    std::string role = json_text::get_string(message, "role");
    std::string content = json_text::get_string(message, "content");
    if (role == "user") {
      items.push_back(role_message("user", content));
    } else if (role == "assistant") {
      bool emitted = false;
      for (const Json& entry : tool_call_entries(message)) {
        auto id = entry_call_id(entry);
        if (!id || !paired(*id)) continue;
        items.push_back(function_call_item(*id, json_text::get_string(entry, "name"), entry_arguments(entry)));
        emitted = true;
      }
      if (!emitted && !content.empty()) items.push_back(role_message("assistant", content));
    } else if (role == "tool") {
      auto id = nonempty_string(message, "toolCallId");
      if (!id || !paired(*id)) continue;
      auto stub = stale_stubs.find(*id);
      items.push_back(function_call_output_item(*id, stub != stale_stubs.end() ? stub->second : content));
    }
  }
  return items;
}

std::vector<Json> build_replay_input_items(const store::ReplayView& view, const StaleStubs& stale_stubs) {
  Json messages = Json::array();
  for (const auto& record : view.messages) messages.push_back(record.to_json());
  return build_replay_input_items(messages, view.summary, stale_stubs);
}

std::vector<std::string> sanitize_input_items_for_retry(std::vector<Json>& items, std::string_view error_message) {
  std::vector<std::string> repairs;

  size_t reset = 0;
  for (Json& item : items) {
    if (item_type(item) != "function_call") continue;
    const Json* args = json_text::find(item, "arguments");
    bool valid = args && args->is_string() && parse_arguments_object(args->get_ref<const std::string&>());
    if (!valid) {
      item["arguments"] = "{}";
      ++reset;
    }
  }
  if (reset > 0) repairs.push_back("reset " + std::to_string(reset) + " invalid tool-call argument payload(s) to {}");

  std::unordered_set<std::string> calls;
  std::unordered_set<std::string> outputs;
  for (const Json& item : items) {
    std::string type = item_type(item);
    if (type != "function_call" && type != "function_call_output") continue;
    if (auto id = item_call_id(item)) (type == "function_call" ? calls : outputs).insert(*id);
  }
  size_t before = items.size();
  std::erase_if(items, [&](const Json& item) {
    std::string type = item_type(item);
    if (type != "function_call" && type != "function_call_output") return false;
    auto id = item_call_id(item);
    return !id || !calls.count(*id) || !outputs.count(*id);
  });
  if (size_t dropped = before - items.size(); dropped > 0) {
    repairs.push_back("dropped " + std::to_string(dropped) + " unpaired tool call/output item(s)");
  }

  static const regex::Regex reasoning_id_word(R"(\brs_)");
  std::string lowered = text::lower(error_message);
  bool mentions_reasoning = reasoning_id_word.contains(lowered) || (lowered.find("reasoning") != std::string::npos &&
                                                                    lowered.find("item") != std::string::npos);
  if (mentions_reasoning) {
    size_t stripped = 0;
    for (Json& item : items) {
      if (item_type(item) == "function_call" && item.is_object() && item.erase("id") > 0) ++stripped;
    }
    size_t count_before = items.size();
    std::erase_if(items, [](const Json& item) { return item_type(item) == "reasoning"; });
    size_t dropped = count_before - items.size();
    if (dropped > 0 || stripped > 0) {
      repairs.push_back("decoupled reasoning pairing (dropped " + std::to_string(dropped) +
                        " reasoning item(s), stripped " + std::to_string(stripped) + " provider id(s))");
    }
  }
  return repairs;
}

namespace {
store::NewMessage record(std::string_view role, std::string_view text, std::string_view turn_id) {
  store::NewMessage m;
  m.role = role;
  m.content = text;
  m.turn_id = std::string(turn_id);
  return m;
}
}  // namespace

store::NewMessage user_message_record(std::string_view text, std::string_view turn_id) {
  return record("user", text, turn_id);
}

store::NewMessage tool_step_record(std::string_view text, const std::vector<Json>& raw_calls,
                                   std::string_view turn_id) {
  store::NewMessage m = record("assistant", text, turn_id);
  m.tool_calls = Json::array();
  for (const Json& call : raw_calls) m.tool_calls.push_back(call);
  m.finish_reason = std::string(FINISH_TOOL_CALLS);
  return m;
}

store::NewMessage tool_result_record(std::string_view call_id, std::string_view tool_name, std::string_view result,
                                     std::string_view turn_id) {
  store::NewMessage m = record("tool", result, turn_id);
  m.tool_call_id = std::string(call_id);
  m.tool_name = std::string(tool_name);
  return m;
}

store::NewMessage final_answer_record(std::string_view text, std::string_view finish_reason,
                                      std::string_view turn_id) {
  store::NewMessage m = record("assistant", text, turn_id);
  m.finish_reason = std::string(finish_reason);
  return m;
}

}  // namespace tolva::agent
