// Turns the backend's session events into text for a terminal or a pipe: the reply
// as it streams, reasoning summaries dimmed, one progress line per tool action (with a
// command's last lines of output, a file's added and removed lines) and per chapter,
// evaluation or sub-agent step, the session title, errors. With colour off nothing but
// plain text and line feeds is written.
// Threading: one thread owns a Renderer.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "markdown.h"
#include "platform/json_text.h"

namespace tolva::chat {

enum class Tone { Plain, Dim, Accent, Good, Bad };

// The escape sequence that starts `tone` and the one that ends it; empty without colour.
std::string tone_start(Tone tone, bool color);
std::string tone_end(Tone tone, bool color);

// The first line of `s`, trimmed, cut to `n` characters; "..." marks what was left out.
std::string first_line(std::string_view s, size_t n);

// "850 ms", "1.2 s", "2 min 5 s".
std::string format_duration_ms(int64_t ms);

// The progress line of one Actions record: tool, path or subject, status (or `state`
// in its place), and the tool's own duration when the record shows it.
std::string action_line(const Json& action, const std::optional<std::string>& state = std::nullopt);
// The progress line of a run-graph node event worth showing, or nullopt.
std::optional<std::pair<std::string, Tone>> run_graph_line(const Json& event);

class Renderer {
 public:
  using Write = std::function<void(std::string_view)>;
  struct Config {
    bool color = false;
    // Streams reply text as it arrives; otherwise the reply is written once, whole,
    // when the turn ends (a pipe then gets exactly the final reply).
    bool stream_reply = true;
    // Reply and notes go to one stream, so a note must first end an open reply line.
    bool shared_stream = true;
    size_t width = 0;      // terminal columns that lines of output are cut to; 0: no cut
    bool verbose = false;  // whole tool outputs instead of their last lines
    bool markdown = false;  // lay the streamed reply out for a terminal (markdown.h)
  };

  Renderer(Config config, Write reply, Write notes);

  // Forgets what the previous turn showed.
  void begin_turn();
  // One `update` object of a session/update notification.
  void update(const Json& update);
  // Ends the reply: writes `message` unless the same text was already streamed, and
  // closes the line. Called for the `final` event or the turn's answer, once a turn.
  void finish_reply(const std::string& message);
  // A line of the client's own (status, command output), on the notes stream.
  void note(std::string_view line, Tone tone = Tone::Plain);
  // A line of output that belongs with the reply (listings asked for by a command).
  void print(std::string_view line);

  bool reply_finished() const { return reply_finished_; }
  // The text of the last `error` event of this turn, empty when none.
  const std::string& turn_error() const { return turn_error_; }

 private:
  enum class Open { None, Reply, Reasoning };
  void close_open_line();
  void write_reply(std::string_view text);
  void write_reasoning(std::string_view text);
  void show_action(const Json& action);
  // The run graph's record of the call an Actions row belongs to, or null.
  const Json* call_of(const Json& action) const;
  void show_output(const std::string& output, bool cut);

  Config config_;
  MarkdownStream md_;
  Write reply_;
  Write notes_;
  Open open_ = Open::None;
  std::string streamed_;
  bool reply_finished_ = false;
  std::string turn_error_;
  std::map<std::string, std::string> shown_actions_;  // action id -> shown line
  std::set<std::string> shown_nodes_;                  // node id + event type
  std::map<std::string, Json> tool_calls_;             // model-call node id -> its toolCalls
  std::string shown_title_;                            // kept across turns
};

}  // namespace tolva::chat
