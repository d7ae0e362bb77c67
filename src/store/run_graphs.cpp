// Stored run graphs (one per turn) and per-turn reasoning summaries.
#include "platform/text.h"
#include "store/internal.h"
#include "store/store.h"

namespace tolva::store {

namespace {

// Matched by exact name against the top-level keys of a node only; an equally named key nested
// inside a kept member stays.
constexpr const char* HEAVY_MEMBERS[] = {"input", "output", "toolCalls", "detail"};

// A node without its heavy members, marked when anything was removed.
Json light_node(const Json& node) {
  // A node that is not an object has no members to drop and passes through unchanged, so the
  // stripped list keeps its length and order.
  if (!node.is_object()) return node;
  Json out = Json::object();
  bool stripped = false;
  for (const auto& [key, value] : node.items()) {
    // Named again for the lambda: some compilers cannot capture a structured binding.
    const std::string& member = key;
    bool heavy = std::any_of(std::begin(HEAVY_MEMBERS), std::end(HEAVY_MEMBERS),
                             [&](const char* name) { return member == name; });
    if (heavy) {
      // Heavy members are left out whatever they hold, but only a truthy one sets the mark. A node
      // with "output": "" and "detail": null loses both and gets no detailStripped, since there is
      // nothing further to fetch for it.
      stripped = stripped || text::truthy(value);
    } else {
      out[key] = value;
    }
  }
  if (stripped) out["detailStripped"] = true;
  return out;
}

}  // namespace

void Store::save_run_graph(std::string_view session_id, std::string_view turn_id,
                           const std::optional<std::string>& title, const std::optional<std::string>& status,
                           const Json& nodes) {
  // The session check and the upsert share one write transaction. A second save for the same
  // session and turn replaces title, status, nodes and updated_at in place, so passing no title or
  // status clears the stored one.
  detail::write_tx(*pool_, [&](sql::Connection& conn) {
    detail::require_session(conn, session_id);
    conn.run(
        "INSERT INTO run_graphs (session_id, turn_id, title, status, nodes, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(session_id, turn_id) DO UPDATE SET title = excluded.title, status = excluded.status, "
        "nodes = excluded.nodes, updated_at = excluded.updated_at",
        session_id, turn_id, title, status, json_text::stored(nodes), detail::now());
  });
}

// Builds the array oldest update first. Saving a turn again refreshes its updated_at and so moves
// its graph to the end; id settles ties.
Json detail::run_graphs_json(sql::Connection& conn, std::string_view session_id, bool light, int keep_recent) {
  Json graphs = Json::array();
  auto row = conn.query(
      "SELECT turn_id, title, status, nodes FROM run_graphs WHERE session_id = ? ORDER BY updated_at, id",
      session_id);
  while (row.next()) {
    Json nodes = decode_or(row.opt_text("nodes"), Json::array());
    // Readers can count on an array here: stored JSON of another kind is replaced by an empty
    // list.
    if (!nodes.is_array()) nodes = Json::array();
    auto title = row.opt_text("title");
    auto status = row.opt_text("status");
    graphs.push_back({{"turnId", row.text("turn_id")},
                      {"title", title ? Json(*title) : Json(nullptr)},
                      {"status", status ? Json(*status) : Json(nullptr)},
                      {"nodes", std::move(nodes)}});
  }
  if (light) {
    // The size is made signed before the subtraction, so a keep_recent above the number of graphs
    // gives a negative count and the loop does not run. With 5 graphs and keep_recent 2, old_count
    // is 3 and indexes 0 to 2 are lightened. A negative keep_recent counts as 0, which lightens
    // them all.
    int64_t old_count = static_cast<int64_t>(graphs.size()) - std::max(keep_recent, 0);
    for (int64_t i = 0; i < old_count; ++i) {
      Json stripped = Json::array();
      for (const auto& node : graphs[i]["nodes"]) stripped.push_back(light_node(node));
      graphs[i]["nodes"] = std::move(stripped);
    }
  }
  return graphs;
}

Json Store::get_run_graphs(std::string_view session_id, bool light, int keep_recent) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) {
    return detail::run_graphs_json(conn, session_id, light, keep_recent);
  });
}

std::optional<std::string> Store::get_run_graph_status(std::string_view session_id, std::string_view turn_id) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) -> std::optional<std::string> {
    auto row = conn.query("SELECT status FROM run_graphs WHERE session_id = ? AND turn_id = ?", session_id, turn_id);
    // A missing row and a row whose status is NULL give the same answer, nullopt.
    if (!row.next()) return std::nullopt;
    return row.opt_text("status");
  });
}

Json Store::get_run_graph_nodes(std::string_view session_id, std::string_view turn_id) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) {
    auto row = conn.query("SELECT nodes FROM run_graphs WHERE session_id = ? AND turn_id = ?", session_id, turn_id);
    // An unknown turn yields an empty array rather than an error, the same as a row whose nodes
    // are not an array.
    if (!row.next()) return Json::array();
    Json nodes = detail::decode_or(row.opt_text("nodes"), Json::array());
    return nodes.is_array() ? nodes : Json::array();
  });
}

void Store::save_turn_reasoning(std::string_view session_id, std::string_view turn_id, const Json& reasoning) {
  // These inputs are dropped silently, before the session is even checked. An empty object
  // therefore does not erase reasoning saved earlier for the turn.
  if (turn_id.empty() || !reasoning.is_object() || reasoning.empty()) return;
  detail::write_tx(*pool_, [&](sql::Connection& conn) {
    detail::require_session(conn, session_id);
    conn.run(
        "INSERT INTO turn_reasoning (session_id, turn_id, reasoning, updated_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(session_id, turn_id) DO UPDATE SET reasoning = excluded.reasoning, "
        "updated_at = excluded.updated_at",
        session_id, turn_id, json_text::stored(reasoning), detail::now());
  });
}

Json detail::reasoning_json(sql::Connection& conn, std::string_view session_id) {
  Json by_turn = Json::object();
  auto row = conn.query("SELECT turn_id, reasoning FROM turn_reasoning WHERE session_id = ? ORDER BY updated_at",
                        session_id);
  while (row.next()) {
    Json decoded = decode_or(row.opt_text("reasoning"), nullptr);
    // A row that does not decode to an object is left out, so its turn has no key in the result at
    // all.
    if (!decoded.is_object()) continue;
    Json texts = Json::object();
    // Each value is turned into text, so callers get a map of turn to node to string whatever JSON
    // type was stored.
    for (const auto& [node_id, value] : decoded.items()) texts[node_id] = text::py_str(value);
    by_turn[row.text("turn_id")] = std::move(texts);
  }
  return by_turn;
}

Json Store::get_turn_reasoning(std::string_view session_id) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) { return detail::reasoning_json(conn, session_id); });
}

}  // namespace tolva::store
