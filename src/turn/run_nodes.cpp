#include "turn/run_nodes.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/clock.h"

namespace tolva::turn {

namespace {

constexpr std::string_view GRAPH_NODE_KINDS[] = {"llm", "eval", "plan", "linear", "chapter", "subagent",
                                                 "orchestrated", "checkpoint"};

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

void finish(Json& node, std::string_view status) {
  double now = clock::now_epoch();
  node["status"] = status;
  node["completedAt"] = now;
  const Json* started = json_text::find(node, "startedAt");
  if (started && started->is_number() && !started->is_boolean()) {
    double elapsed_ms = (now - started->get<double>()) * 1000.0;
    node["durationMs"] = static_cast<int64_t>(std::max(0.0, std::floor(elapsed_ms)));
  }
}

double sequence_of(const Json& node) {
  const Json* sequence = json_text::find(node, "sequence");
  if (!sequence || !sequence->is_number()) return 0.0;
  double value = sequence->get<double>();
  return std::isnan(value) ? 0.0 : value;
}

}  // namespace

bool is_graph_node_kind(std::string_view kind) {
  return std::find(std::begin(GRAPH_NODE_KINDS), std::end(GRAPH_NODE_KINDS), kind) != std::end(GRAPH_NODE_KINDS);
}

bool is_graph_node(const Json& node) {
  const Json* kind = json_text::find(node, "kind");
  return kind && kind->is_string() && is_graph_node_kind(kind->get_ref<const std::string&>());
}

Json make_run_node(std::string_view id, const std::optional<std::string>& parent_id, int64_t sequence,
                   std::string_view title, const std::optional<std::string>& subtitle, std::string_view kind) {
  Json node = Json::object();
  node["id"] = id;
  node["parentId"] = optional_text(parent_id);
  node["sequence"] = sequence;
  node["title"] = title;
  node["subtitle"] = optional_text(subtitle);
  node["kind"] = kind;
  node["status"] = "running";
  node["startedAt"] = clock::now_epoch();
  node["completedAt"] = nullptr;
  node["durationMs"] = nullptr;
  node["detail"] = nullptr;
  if (kind == "llm") node["modelRole"] = "main";
  return node;
}

void complete_run_node(Json& node) {
  if (!node.is_object()) return;
  finish(node, "completed");
}

void fail_run_node(Json& node, std::string_view detail) {
  if (!node.is_object()) return;
  finish(node, "failed");
  node["detail"] = detail;
}

Json sort_nodes_by_sequence(const Json& nodes) {
  if (!nodes.is_array()) return Json::array();
  std::vector<const Json*> order;
  order.reserve(nodes.size());
  for (const auto& node : nodes) order.push_back(&node);
  std::stable_sort(order.begin(), order.end(),
                   [](const Json* a, const Json* b) { return sequence_of(*a) < sequence_of(*b); });
  Json sorted = Json::array();
  for (const Json* node : order) sorted.push_back(*node);
  return sorted;
}

}  // namespace tolva::turn
