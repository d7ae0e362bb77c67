#include "context/stale_stubs.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "agent/input_items.h"
#include "platform/text.h"
#include "store/store.h"

namespace tolva::context {

namespace {

constexpr std::array<std::string_view, 4> STALE_STUBBABLE_TOOLS = {"read_file", "list_files", "search_files",
                                                                   "recall_tool_result"};

bool stubbable(const std::string& name) {
  return std::find(STALE_STUBBABLE_TOOLS.begin(), STALE_STUBBABLE_TOOLS.end(), name) != STALE_STUBBABLE_TOOLS.end();
}

bool is_write(const std::string& name) { return name == "write_file" || name == "patch"; }

struct CallInfo {
  std::string name;
  std::optional<std::string> target;
};

}  // namespace

std::string stale_stub_text(std::string_view name, const std::optional<std::string>& target, size_t chars,
                            std::string_view reason, const std::optional<std::string>& call_id) {
  std::string where = target ? " of " + *target : "";
  std::string recover = call_id ? "Recover the full output with recall_tool_result(call_id=\"" + *call_id +
                                      "\") or re-run " + std::string(name) + "."
                                : "Re-run " + std::string(name) + " if the content is needed again.";
  return std::string(STALE_STUB_PREFIX) + ": " + std::string(name) + where + " returned " + std::to_string(chars) +
         " chars \u2014 " + std::string(reason) + ". " + recover + "]";
}

std::optional<std::string> tool_call_target(const Json& arguments) {
  if (!arguments.is_string()) return std::nullopt;
  auto parsed = json_text::parse(arguments.get_ref<const std::string&>());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const char* key : {"path", "query", "call_id"}) {
    auto value = json_text::get_opt_string(*parsed, key);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

agent::StaleStubs compute_stale_tool_stubs(const Json& messages) {
  agent::StaleStubs stubs;
  if (!messages.is_array()) return stubs;
  std::unordered_map<std::string, CallInfo> calls;
  std::vector<std::pair<size_t, std::string>> writes;  // (position, target)
  struct Candidate {
    size_t position;
    std::string call_id;
    std::optional<std::string> turn_id;
    size_t chars;
  };
  std::vector<Candidate> candidates;
  std::vector<std::string> turns;

  for (size_t pos = 0; pos < messages.size(); ++pos) {
    const Json& m = messages[pos];
    auto turn = json_text::get_opt_string(m, "turnId");
    if (turn && std::find(turns.begin(), turns.end(), *turn) == turns.end()) turns.push_back(*turn);
    std::string role = json_text::get_string(m, "role");
    if (role == "assistant") {
      const Json* entries = json_text::find(m, "toolCalls");
      for (const Json& entry : entries ? agent::persisted_tool_calls(*entries) : Json::array()) {
        auto id = agent::entry_call_id(entry);
        const Json* name = json_text::find(entry, "name");
        if (!id || !name || !name->is_string()) continue;
        const Json* args = json_text::find(entry, "arguments");
        CallInfo info{name->get<std::string>(), args ? tool_call_target(*args) : std::nullopt};
        if (is_write(info.name) && info.target) writes.emplace_back(pos, *info.target);
        calls[*id] = std::move(info);
      }
    } else if (role == "tool") {
      auto id = json_text::get_opt_string(m, "toolCallId");
      if (!id) continue;
      auto call = calls.find(*id);
      if (call == calls.end() || !stubbable(call->second.name)) continue;
      candidates.push_back({pos, *id, turn, text::cp_len(json_text::get_string(m, "content"))});
    }
  }

  auto in_last = [&](const std::optional<std::string>& turn, size_t n) {
    if (!turn) return false;
    size_t start = turns.size() > n ? turns.size() - n : 0;
    return std::find(turns.begin() + static_cast<std::ptrdiff_t>(start), turns.end(), *turn) != turns.end();
  };
  std::unordered_map<std::string, size_t> latest_read;
  for (const auto& c : candidates) {
    const CallInfo& info = calls[c.call_id];
    if (info.name == "read_file" && info.target) latest_read[*info.target] = c.position;
  }

  for (const auto& c : candidates) {
    if (c.chars < STALE_STUB_MIN_CHARS) continue;
    const CallInfo& info = calls[c.call_id];
    std::optional<std::string_view> reason;
    if (info.name == "read_file") {
      bool superseded = false;
      if (info.target) {
        auto read = latest_read.find(*info.target);
        superseded = read != latest_read.end() && read->second > c.position;
        for (const auto& [pos, target] : writes) superseded = superseded || (pos > c.position && target == *info.target);
      }
      if (superseded) {
        reason = SUPERSEDED_REASON;
      } else if (!in_last(c.turn_id, STALE_READ_KEEP_TURNS)) {
        reason = OLDER_TURN_REASON;
      }
    } else if (!in_last(c.turn_id, STALE_SEARCH_KEEP_TURNS)) {
      reason = OLDER_TURN_REASON;
    }
    if (reason) stubs[c.call_id] = stale_stub_text(info.name, info.target, c.chars, *reason, c.call_id);
  }
  return stubs;
}

int64_t stub_superseded_tool_outputs(std::vector<Json>& items) {
  std::unordered_map<std::string, CallInfo> calls;
  std::vector<std::pair<size_t, std::string>> writes;
  for (size_t i = 0; i < items.size(); ++i) {
    if (agent::item_type(items[i]) != "function_call") continue;
    auto id = json_text::get_opt_string(items[i], "call_id");
    auto name = json_text::get_opt_string(items[i], "name");
    if (!id || !name) continue;
    const Json* args = json_text::find(items[i], "arguments");
    CallInfo info{*name, args ? tool_call_target(*args) : std::nullopt};
    if (is_write(info.name) && info.target) writes.emplace_back(i, *info.target);
    calls[*id] = std::move(info);
  }
  std::vector<std::pair<size_t, std::string>> reads;  // (position, target)
  std::unordered_map<std::string, size_t> latest;
  for (size_t i = 0; i < items.size(); ++i) {
    if (agent::item_type(items[i]) != "function_call_output") continue;
    auto id = json_text::get_opt_string(items[i], "call_id");
    const Json* output = json_text::find(items[i], "output");
    if (!id || !output || !output->is_string()) continue;
    auto call = calls.find(*id);
    if (call == calls.end() || call->second.name != "read_file" || !call->second.target) continue;
    reads.emplace_back(i, *call->second.target);
    latest[*call->second.target] = i;
  }
  int64_t stubbed = 0;
  for (const auto& [pos, target] : reads) {
    const std::string& output = items[pos]["output"].get_ref<const std::string&>();
    if (text::starts_with(output, STALE_STUB_PREFIX)) continue;
    size_t chars = text::cp_len(output);
    if (chars < STALE_STUB_MIN_CHARS) continue;
    bool superseded = latest[target] > pos;
    for (const auto& [wpos, wtarget] : writes) superseded = superseded || (wpos > pos && wtarget == target);
    if (!superseded) continue;
    items[pos]["output"] = stale_stub_text("read_file", target, chars, SUPERSEDED_REASON, std::nullopt);
    ++stubbed;
  }
  return stubbed;
}

int64_t ledger_entropy_pressure(const store::Store& store, const std::string& session_id) {
  store::ReplayView view = store.replay_messages(session_id);
  Json messages = Json::array();
  for (const auto& record : view.messages) messages.push_back(record.to_json());
  return static_cast<int64_t>(compute_stale_tool_stubs(messages).size());
}

}  // namespace tolva::context
