// Shared pieces of the agent-loop tests: a run graph that records every event, a
// store in a temporary data folder, a small tool registry whose tools record what they
// saw, and a runner wired to the scripted provider with waits that take no time.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_runner.h"
#include "agent/graph_emitter.h"
#include "platform/clock.h"
#include "platform/json_text.h"
#include "store/store.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace tolva::agent::test {

// Records node and run events; optional abilities can be switched on.
class RecordingGraph : public RunGraphEmitter {
 public:
  struct Event {
    std::string type;
    std::string session_id;
    std::string turn_id;
    std::string title;
    std::string status;
    Json node;
  };

  bool stream_reset = false;
  bool actions = true;
  bool rollover = false;

  Json make_run_node(std::string_view id, const std::optional<std::string>& parent_id, int64_t sequence,
                     std::string_view title, const std::optional<std::string>& subtitle,
                     std::string_view kind) override {
    return Json{{"id", id},
                {"parentId", parent_id ? Json(*parent_id) : Json(nullptr)},
                {"sequence", sequence},
                {"title", title},
                {"subtitle", subtitle ? Json(*subtitle) : Json(nullptr)},
                {"kind", kind},
                {"status", "running"},
                {"detail", nullptr}};
  }
  void complete_run_node(Json& node) override { node["status"] = "completed"; }
  void fail_run_node(Json& node, std::string_view detail) override {
    node["status"] = "failed";
    node["detail"] = detail;
  }
  void emit_run_event(std::string_view type, std::string_view session_id, std::string_view turn_id,
                      std::string_view run_title, std::string_view run_status, const Json& node) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(type), std::string(session_id), std::string(turn_id), std::string(run_title),
                       std::string(run_status), node});
  }
  void emit_reasoning(std::string_view, std::string_view, std::string_view node_id,
                      std::string_view delta) override {
    std::lock_guard lock(mu_);
    reasoning_.push_back(std::string(node_id) + ":" + std::string(delta));
  }
  bool can_reset_stream() const override { return stream_reset; }
  void emit_stream_reset(std::string_view) override {
    std::lock_guard lock(mu_);
    ++resets_;
  }
  bool can_emit_actions() const override { return actions; }
  void emit_actions_updated(std::string_view, std::string_view, const Json& rows) override {
    std::lock_guard lock(mu_);
    action_rows_.push_back(rows);
  }
  bool can_rollover_linear_segment() const override { return rollover; }
  void rollover_linear_segment() override {
    std::lock_guard lock(mu_);
    ++rollovers_;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The last reported state of a node.
  Json last_node(const std::string& id) const {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->node.is_object() && it->node.value("id", "") == id) return it->node;
    }
    return nullptr;
  }
  // The detail lines of a node as last sent while it ran (a failure replaces the
  // detail with its own text).
  std::vector<std::string> annotations(const std::string& id) const;
  std::vector<std::string> node_ids(const std::string& type) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto& e : events_) {
      if (e.type == type && e.node.is_object()) ids.push_back(e.node.value("id", ""));
    }
    return ids;
  }
  int resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }
  int rollovers() const {
    std::lock_guard lock(mu_);
    return rollovers_;
  }
  std::vector<std::string> reasoning() const {
    std::lock_guard lock(mu_);
    return reasoning_;
  }
  std::vector<Json> action_rows() const {
    std::lock_guard lock(mu_);
    return action_rows_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> reasoning_;
  std::vector<Json> action_rows_;
  int resets_ = 0;
  int rollovers_ = 0;
};

// The annotation lines of a node's detail.
inline std::vector<std::string> detail_lines(const Json& node) {
  std::vector<std::string> lines;
  if (!node.is_object() || !node["detail"].is_string()) return lines;
  std::string detail = node["detail"].get<std::string>();
  size_t start = 0;
  while (true) {
    size_t end = detail.find('\n', start);
    lines.push_back(detail.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

inline std::vector<std::string> RecordingGraph::annotations(const std::string& id) const {
  Json running = nullptr;
  for (const auto& e : events()) {
    if (e.type == "node_started" && e.node.is_object() && e.node.value("id", "") == id) running = e.node;
  }
  return detail_lines(running);
}

// Counts concurrent handler calls, so a test can see a batch run in parallel.
struct Concurrency {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int peak = 0;
  int arrived = 0;
  // Waits (bounded) until `expected` calls are inside at once, so parallel calls
  // overlap for sure while sequential ones simply time out of the wait.
  void enter(int expected) {
    std::unique_lock lock(mu);
    ++running;
    ++arrived;
    peak = std::max(peak, running);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::milliseconds(expected > 1 ? 300 : 0), [&] { return running >= expected; });
  }
  void leave() {
    std::lock_guard lock(mu);
    --running;
  }
};

class AgentRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<store::Store>(dir.path() / "data");
    session_id = store->create_session({}).id;
    graph = std::make_shared<RecordingGraph>();
    provider = std::make_shared<testing::ScriptedProvider>("openai");
    registry = std::make_shared<tools::ToolRegistry>();
  }

  // A read-only tool answering {"echo": <arguments>}.
  void add_echo_tool(const std::string& name, bool mutating = false, bool parallel_safe = false,
                     int overlap = 0) {
    tools::ToolRegistration reg;
    reg.name = name;
    reg.description = name + " tool";
    reg.parameters = Json{{"type", "object"}};
    reg.mutating = mutating;
    reg.parallel_safe = parallel_safe;
    auto counter = concurrency;
    reg.handler = [counter, overlap](const Json& args, const tools::ToolContext&) {
      if (overlap > 0) {
        counter->enter(overlap);
        counter->leave();
      }
      return Json{{"echo", args}};
    };
    registry->register_tool(std::move(reg));
  }

  AgentRunnerConfig config() {
    AgentRunnerConfig c;
    c.store = store;
    c.provider = provider;
    c.graph = graph;
    c.registry = registry;
    c.telemetry = [this](const CallRecord& record) {
      std::lock_guard lock(telemetry_mu);
      telemetry.push_back(record.to_json());
    };
    c.sleep = [this](double seconds) {
      std::lock_guard lock(telemetry_mu);
      slept += seconds;
    };
    c.jitter = [] { return 0.0; };
    return c;
  }

  AgentRunRequest request(const std::string& message = "hello") {
    AgentRunRequest r;
    r.address.session_id = session_id;
    r.address.turn_id = "turn1";
    r.run_title = "Test run";
    r.message = message;
    r.persisted_user_content = message;
    r.model = "gpt-6-astra";
    r.execution_auth_mode = "autonomous";
    r.emit_delta = [this](std::string_view delta) {
      std::lock_guard lock(telemetry_mu);
      streamed += std::string(delta);
    };
    return r;
  }

  std::vector<Json> telemetry_records() {
    std::lock_guard lock(telemetry_mu);
    return telemetry;
  }

  testing::TempDir dir{"tolva-loop"};
  std::shared_ptr<store::Store> store;
  std::string session_id;
  std::shared_ptr<RecordingGraph> graph;
  std::shared_ptr<testing::ScriptedProvider> provider;
  std::shared_ptr<tools::ToolRegistry> registry;
  std::shared_ptr<Concurrency> concurrency = std::make_shared<Concurrency>();

  std::mutex telemetry_mu;
  std::vector<Json> telemetry;
  double slept = 0;
  std::string streamed;
};

}  // namespace tolva::agent::test
