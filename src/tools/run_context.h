// The small values a run hands down to everything below it, grouped by lifetime: where
// the run belongs and is shown (RunAddress), how it runs (RunModes), the keys its
// tools may use (ToolKeys), and which call of which model step a tool serves
// (ToolCallRef). The agent request and the tool context both hold these, so nothing
// is copied field by field between them.
// Threading: plain values; copy them freely, share them read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolva::tools {

// Where a run's work belongs and where it is shown. A child run's work belongs to
// its own session and turn but is shown in its parent's.
struct RunAddress {
  std::string session_id;
  std::string turn_id;  // empty outside a turn
  std::optional<std::string> display_session_id;  // absent: the run's own
  std::optional<std::string> display_turn_id;     // absent: the run's own
  std::optional<std::string> display_group_node_id;

  // The turn id, or nullopt outside a turn.
  std::optional<std::string> turn() const {
    if (turn_id.empty()) return std::nullopt;
    return turn_id;
  }
  const std::string& display_session() const { return display_session_id ? *display_session_id : session_id; }
  const std::string& display_turn() const { return display_turn_id ? *display_turn_id : turn_id; }
};

// How a run runs; fixed for the run.
struct RunModes {
  bool max = false;
  bool flash = false;
  bool ask = false;
  bool eval = false;
  // Runs whose stream nobody sees (chapters, evaluations) retry after partial text.
  bool allow_partial_stream_retry = false;
  // Identical reads an evaluation may repeat before read_file refuses them.
  int64_t eval_identical_read_limit = 3;
};

// The keys a run's tools may use. Absent means "none"; nothing here is ever logged.
struct ToolKeys {
  std::optional<std::string> openai;     // OpenAI key for tools
  std::optional<std::string> image;      // image generation
  std::optional<std::string> exa;        // web search
  std::optional<std::string> main;       // the run's own vendor key
  std::optional<std::string> anthropic;
  std::optional<std::string> chatgpt_access_token;
  std::optional<std::string> chatgpt_account_id;
};

// Which call a tool serves: the model node that asked for it, the group node it is
// drawn under, its anchor id and index in the step, and its parallel batch.
struct ToolCallRef {
  std::optional<std::string> model_node_id;
  std::optional<std::string> group_node_id;
  std::optional<std::string> id;
  std::optional<int64_t> index;
  std::optional<std::string> batch_id;
  std::optional<int64_t> batch_size;
};

}  // namespace tolva::tools
