/*
 * Turns the backend's JSON updates into terminal output. update() picks a branch by the update's
 * type: reply text goes through write_reply() to reply_, by way of md_ when markdown is on, and
 * most other news becomes a one-line note on notes_. open_ remembers whether reply or reasoning
 * text has left a line unfinished, so that the next writer can close it first. Tool results arrive
 * in run_graph updates and are kept in tool_calls_ for the action rows that follow. begin_turn()
 * has to come before the updates of each turn, as it clears what the last one showed.
 */
#include "renderer.h"

#include <cstdio>

#include "platform/text.h"
#include "tool_activity.h"

namespace tolva::chat {
namespace {

constexpr size_t SUBJECT_CHARS = 80;
constexpr size_t DETAIL_CHARS = 160;
constexpr size_t OUTPUT_LINES = 5;
constexpr std::string_view OUTPUT_INDENT = "    ";

// Steps shown once, when they end, with how they ended.
bool is_reported_step(const std::string& kind) { return kind == "chapter" || kind == "eval"; }

// Node kinds that stand for a step a person follows (model calls are too many).
bool is_step_kind(const std::string& kind) {
  return kind == "chapter" || kind == "subagent" || kind == "plan" || kind == "eval" || kind == "orchestrated";
}

// The tool's own duration: the registry adds durationMs to every result, but the
// record keeps only the start of the result, so it may be cut off.
std::optional<int64_t> result_duration_ms(const std::string& preview) {
  // When the preview is whole, the object's own member decides, and a missing one means no
  // duration. The text search below is for a preview that does not parse.
  if (auto parsed = json_text::parse(preview); parsed && parsed->is_object()) {
    if (const Json* d = json_text::find(*parsed, "durationMs"); d && d->is_number()) return d->get<int64_t>();
    return std::nullopt;
  }
  const std::string key = "\"durationMs\":";
  // Takes the last occurrence, as an earlier one may belong to the tool's own data.
  size_t at = preview.rfind(key);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + key.size();
  while (i < preview.size() && preview[i] == ' ') ++i;
  size_t digits = i;
  while (digits < preview.size() && preview[digits] >= '0' && preview[digits] <= '9') ++digits;
  // Digits that run to the end of the preview may have been cut.
  if (digits == i || digits == preview.size()) return std::nullopt;
  return std::stoll(preview.substr(i, digits - i));
}

}  // namespace

// Cuts to n characters with the dots included: for n = 80 a 100-character line keeps 77. The "
// ..." that stands for further lines comes on top of n, and so do the dots when n is 3 or less.
// Stripping before the split keeps leading blank lines from being taken as the first line.
std::string first_line(std::string_view s, size_t n) {
  auto lines = text::splitlines(text::strip(s));
  std::string first = lines.empty() ? std::string() : text::strip(lines[0]);
  if (text::cp_len(first) > n) return text::cp_cut(first, n > 3 ? n - 3 : n) + "...";
  if (lines.size() > 1) return first + " ...";
  return first;
}

std::string tone_start(Tone tone, bool color) {
  if (!color) return "";
  switch (tone) {
    case Tone::Dim: return "\x1b[2m";
    case Tone::Accent: return "\x1b[1;36m";
    case Tone::Good: return "\x1b[32m";
    case Tone::Bad: return "\x1b[31m";
    case Tone::Plain: break;
  }
  return "";
}

// One reset code ends any tone. Pass the same tone and colour as to tone_start(), so that Plain
// text gets neither code.
std::string tone_end(Tone tone, bool color) { return color && tone != Tone::Plain ? "\x1b[0m" : ""; }

// 999 gives "999 ms", 1500 "1.5 s" and 125000 "2 min 5 s". Rounding comes after the choice of
// unit, so 59960 reads "60.0 s". Negative input counts as 0.
std::string format_duration_ms(int64_t ms) {
  if (ms < 0) ms = 0;
  if (ms < 1000) return std::to_string(ms) + " ms";
  char buf[32];
  if (ms < 60000) {
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
  }
  int64_t s = ms / 1000;
  return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
}

// Builds the row for one action. A file category gives "[file] created PATH" with no state;
// anything else gives the tool, its subject and a state in brackets, such as "(exit 0, 1.5 s)".
// The subject is the first non-empty of displayPath, subtitle and path.
std::string action_line(const Json& action, const std::optional<std::string>& state_override) {
  std::string category = json_text::get_string(action, "category");
  std::string subject = json_text::get_string(action, "displayPath");
  if (subject.empty()) subject = json_text::get_string(action, "subtitle");
  if (subject.empty()) subject = json_text::get_string(action, "path");
  subject = first_line(subject, SUBJECT_CHARS);

  static const std::map<std::string, std::string> file_verbs = {
      {"create_file", "created"}, {"write_file", "modified"}, {"delete_file", "deleted"}};
  if (auto verb = file_verbs.find(category); verb != file_verbs.end()) {
    return "[file] " + verb->second + " " + subject;
  }

  std::string tool = json_text::get_string(action, "toolName");
  if (tool.empty()) tool = json_text::get_string(action, "title");
  std::string status = json_text::get_string(action, "status");
  std::string line = "[tool] " + tool;
  if (!subject.empty()) line += " " + subject;
  // The override wins over the action's status, and an action without a status counts as done.
  std::string state = state_override ? *state_override : status.empty() ? "done" : status;
  // Goes by the action's status and not by state, so a failed action gets its reason in place of a
  // duration even under an override.
  if (status == "failed") {
    std::string why = first_line(json_text::get_string(action, "errorPreview"), DETAIL_CHARS);
    if (!why.empty()) state += ": " + why;
  } else if (auto ms = result_duration_ms(json_text::get_string(action, "resultPreview"))) {
    state += ", " + format_duration_ms(*ms);
  }
  return line + " (" + state + ")";
}

// Gives the line and tone for a graph event, or nullopt when there is nothing to show. Chapters
// and evals get one line when they end, other steps one at the start and one at the end, and other
// nodes are shown when they fail.
std::optional<std::pair<std::string, Tone>> run_graph_line(const Json& event) {
  const Json* node = json_text::find(event, "node");
  if (!node || !node->is_object()) return std::nullopt;
  std::string type = json_text::get_string(event, "type");
  std::string kind = json_text::get_string(*node, "kind");
  std::string title = first_line(json_text::get_string(*node, "title"), SUBJECT_CHARS);
  if (json_text::get_string(*node, "id") == "inline-title") return std::nullopt;
  bool step = is_step_kind(kind);
  if (is_reported_step(kind)) {
    if (type != "node_completed" && type != "node_failed") return std::nullopt;
    // A node without a status takes one from the event's type.
    std::string status = json_text::get_string(*node, "status", type == "node_failed" ? "failed" : "completed");
    std::string line = "[" + kind + "] " + title + ": " + status;
    if (std::string detail = first_line(json_text::get_string(*node, "detail"), DETAIL_CHARS);
        !detail.empty() && status != "completed")
      line += ": " + detail;
    if (const Json* d = json_text::find(*node, "durationMs"); d && d->is_number())
      line += " (" + format_duration_ms(d->get<int64_t>()) + ")";
    // The tone follows the status, so a node_completed event whose status is not "completed" is
    // still shown as bad, with its detail.
    return std::make_pair(line, status == "completed" ? Tone::Good : Tone::Bad);
  }
  // Comes before the test of step, so that the failure of a node too minor to be followed, such as
  // a model call, is still reported.
  if (type == "node_failed") {
    std::string detail = first_line(json_text::get_string(*node, "detail"), DETAIL_CHARS);
    return std::make_pair("[step] " + title + " failed" + (detail.empty() ? "" : ": " + detail), Tone::Bad);
  }
  if (!step) return std::nullopt;
  if (type == "node_started" && json_text::get_string(*node, "status") == "running") {
    std::string subtitle = first_line(json_text::get_string(*node, "subtitle"), SUBJECT_CHARS);
    return std::make_pair("[step] " + title + (subtitle.empty() ? "" : " - " + subtitle) + " started", Tone::Dim);
  }
  if (type == "node_completed") {
    std::string line = "[step] " + title + " done";
    if (const Json* d = json_text::find(*node, "durationMs"); d && d->is_number())
      line += " (" + format_duration_ms(d->get<int64_t>()) + ")";
    return std::make_pair(line, Tone::Good);
  }
  return std::nullopt;
}

Renderer::Renderer(Config config, Write reply, Write notes)
    : config_(config),
      md_({.color = config.color, .width = config.width}),
      reply_(std::move(reply)),
      notes_(std::move(notes)) {}

// Forgets the last turn without writing anything, so a line still open has to be closed before
// this call. shown_title_ is kept on purpose: the same title is not announced again in the next
// turn.
void Renderer::begin_turn() {
  open_ = Open::None;
  streamed_.clear();
  reply_finished_ = false;
  turn_error_.clear();
  shown_actions_.clear();
  shown_nodes_.clear();
  tool_calls_.clear();
  md_.reset();
}

// Finds the stored tool call behind an action from its model node and its index there, or returns
// null when either is missing or out of range. The pointer leads into tool_calls_, so it holds
// until that node's list is replaced or begin_turn() clears the map.
const Json* Renderer::call_of(const Json& action) const {
  auto it = tool_calls_.find(json_text::get_string(action, "modelNodeId"));
  const Json* index = json_text::find(action, "toolCallIndex");
  if (it == tool_calls_.end() || !index || !index->is_number_integer()) return nullptr;
  int64_t i = index->get<int64_t>();
  if (i < 0 || static_cast<size_t>(i) >= it->second.size() || !it->second[i].is_object()) return nullptr;
  return &it->second[i];
}

// Shows one action as a row, with line counts for a written file and the exit code and output for
// a command. Both extras need the stored call; without it the plain row is shown.
void Renderer::show_action(const Json& action) {
  std::string category = json_text::get_string(action, "category");
  std::string tool = json_text::get_string(action, "toolName");
  bool failed = json_text::get_string(action, "status") == "failed";
  // A read is shown by the tool's own row, a write by its per-file rows.
  if (category == "read_file") return;
  // A failed write keeps its tool row, which carries the error.
  if (!failed && category == "tool" && (tool == "write_file" || tool == "patch")) return;
  const Json* call = call_of(action);
  std::string line;
  std::optional<CommandOutcome> outcome;
  if (category == "create_file" || category == "write_file") {
    line = action_line(action);
    const Json* existed = json_text::find(action, "fileExistedBefore");
    if (auto counts = call ? file_line_counts(*call, json_text::get_string(action, "displayPath"),
                                              existed && existed->is_boolean() && existed->get<bool>())
                           : std::nullopt)
      line += " (" + format_line_counts(*counts) + ")";
  } else if (is_command_tool(tool) && call) {
    outcome = command_outcome(json_text::get_string(*call, "result"));
    std::optional<std::string> state;
    // The exit code replaces the status word. A failed action keeps "failed", so that the error
    // text added by action_line() still reads as its reason.
    if (outcome->exit_code && !failed) state = "exit " + std::to_string(*outcome->exit_code);
    line = action_line(action, state);
  } else {
    line = action_line(action);
  }
  // Without an id the row's own text serves as the key, so identical rows appear once in a turn.
  std::string id = json_text::get_string(action, "id", line);
  auto& shown = shown_actions_[id];
  // Updates may list the same actions again. A row is written when its text is new or has changed,
  // for example from running to done, and the return also keeps the output from being printed
  // twice.
  if (shown == line) return;
  shown = line;
  note(line, failed ? Tone::Bad : Tone::Dim);
  if (outcome) show_output(outcome->output, outcome->cut);
}

void Renderer::show_output(const std::string& output, bool cut) {
  std::vector<std::string> lines = config_.verbose ? text::splitlines(text::rstrip(output))
                                                   : last_lines(output, OUTPUT_LINES);
  // Tests before subtracting, as the sizes are unsigned: 80 gives 76, and a width of 4 or less
  // gives 0 instead of wrapping round to a huge number.
  size_t width = config_.width > OUTPUT_INDENT.size() ? config_.width - OUTPUT_INDENT.size() : 0;
  auto indented = [](std::string_view text) {
    std::string line(OUTPUT_INDENT);
    line.append(text);
    return line;
  };
  for (const auto& l : lines) {
    // Whole outputs keep their lines whole; the short view stays one row a line.
    note(indented(config_.verbose ? text::rstrip(l) : fit_width(text::rstrip(l), width)), Tone::Dim);
  }
  if (cut) note(indented("(the backend reported only the start of the output)"), Tone::Dim);
}

void Renderer::close_open_line() {
  // Ends the dim tone that write_reasoning() opened with its first piece; without this the colour
  // would run on into later text.
  if (open_ == Open::Reasoning) notes_(tone_end(Tone::Dim, config_.color) + "\n");
  // flush() writes what md_ holds back and its own line feed, so none is added in that case.
  if (open_ == Open::Reply) reply_(config_.markdown ? md_.flush() : std::string("\n"));
  open_ = Open::None;
}

void Renderer::write_reply(std::string_view text) {
  if (text.empty()) return;
  if (open_ == Open::Reasoning) close_open_line();
  if (config_.markdown) {
    std::string out = md_.feed(text);
    if (!out.empty()) reply_(out);
    // feed() may return nothing while it holds back the start of a line. That still counts as an
    // open reply, so that a later close writes the held text.
    open_ = md_.at_line_start() ? Open::None : Open::Reply;
    return;
  }
  reply_(text);
  open_ = text.back() == '\n' ? Open::None : Open::Reply;
}

// The tone code, or "thinking: " without colour, is written once at the start of a run. Later
// pieces follow bare until close_open_line() ends it.
void Renderer::write_reasoning(std::string_view text) {
  if (text.empty()) return;
  if (open_ != Open::Reasoning) {
    if (config_.shared_stream) close_open_line();
    notes_(tone_start(Tone::Dim, config_.color) + (config_.color ? "" : "thinking: "));
    open_ = Open::Reasoning;
  }
  notes_(text);
}

void Renderer::note(std::string_view line, Tone tone) {
  // Reasoning goes to notes_ as well, so its line has to end first. An open reply line is in the
  // way only when both callbacks write to the same stream.
  if (open_ == Open::Reasoning || (config_.shared_stream && open_ == Open::Reply)) close_open_line();
  notes_(tone_start(tone, config_.color) + std::string(line) + tone_end(tone, config_.color) + "\n");
}

void Renderer::print(std::string_view line) {
  if (open_ != Open::None) close_open_line();
  reply_(std::string(line) + "\n");
}

// Ends the reply once per turn; a second call does nothing, and update() writes no further chunks
// after it.
void Renderer::finish_reply(const std::string& message) {
  if (reply_finished_) return;
  reply_finished_ = true;
  if (open_ == Open::Reasoning) close_open_line();
  // Without streaming nothing has been written yet, so the message goes out whole and unformatted,
  // with one line feed added if it lacks one.
  if (!config_.stream_reply) {
    if (!message.empty()) reply_(message.back() == '\n' ? message : message + "\n");
    return;
  }
  if (streamed_.empty()) {
    // Compares stripped texts, so a final message that differs from the streamed one in outer
    // blanks alone is not printed twice.
    write_reply(message);
  } else if (!message.empty() && text::strip(message) != text::strip(streamed_)) {
    // The final text is not what streamed (a written-up answer of several steps).
    close_open_line();
    reply_("\n");
    write_reply(message);
  }
  close_open_line();
}

// Entry point for each update of a turn. Types that match no branch are ignored.
void Renderer::update(const Json& u) {
  std::string type = json_text::get_string(u, "type");
  if (type == "agent_message_chunk") {
    std::string delta = json_text::get_string(u, "delta");
    streamed_ += delta;
    if (config_.stream_reply && !reply_finished_) write_reply(delta);
  } else if (type == "agent_message_reset") {
    // What was already written stays on the screen. Clearing streamed_ makes finish_reply()
    // compare the final message with the new attempt alone.
    streamed_.clear();
    if (config_.stream_reply) note("(the reply starts over)", Tone::Dim);
  } else if (type == "reasoning_delta") {
    write_reasoning(json_text::get_string(u, "delta"));
  } else if (type == "run_graph") {
    const Json event = json_text::get_object(u, "event");
    const Json node = json_text::get_object(event, "node");
    // A model call's node lists its tool calls with their results before the Actions
    // rows of those calls arrive.
    if (const Json* calls = json_text::find(node, "toolCalls"); calls && calls->is_array())
      tool_calls_[json_text::get_string(node, "id")] = *calls;
    // The calls are stored above before this can return, because a model call's node usually gives
    // no line of its own.
    auto line = run_graph_line(event);
    if (!line) return;
    // Joins id and event type, so a node can show its start and its end once each even if the
    // event is sent again.
    std::string key = json_text::get_string(node, "id") + "\n" + json_text::get_string(event, "type");
    if (!shown_nodes_.insert(key).second) return;
    note(line->first, line->second);
  } else if (type == "actions_updated") {
    const Json event = json_text::get_object(u, "event");
    for (const Json& action : json_text::get_array(event, "actions")) {
      if (action.is_object()) show_action(action);
    }
  } else if (type == "session_title") {
    std::string title = first_line(json_text::get_string(u, "title"), SUBJECT_CHARS * 2);
    // Every turn names the session again; a title is shown when it is new.
    if (!title.empty() && title != shown_title_) note("[title] " + title, Tone::Accent);
    shown_title_ = title;
  } else if (type == "final") {
    finish_reply(json_text::get_string(u, "message"));
  } else if (type == "error") {
    // Kept besides the note, until begin_turn() clears it.
    turn_error_ = json_text::get_string(u, "message");
    note("Error: " + turn_error_, Tone::Bad);
  } else if (type == "output_files") {
    std::vector<std::string> names;
    for (const Json& f : json_text::get_array(json_text::get_object(u, "event"), "files")) {
      std::string name = json_text::get_string(f, "path");
      // A file without a path is listed by its name, and one with neither is left out.
      if (name.empty()) name = json_text::get_string(f, "name");
      if (!name.empty()) names.push_back(name);
    }
    if (!names.empty()) note("[files] " + text::join(names, ", "), Tone::Dim);
  } else if (type == "artifact_created") {
    const Json artifact = json_text::get_object(json_text::get_object(u, "event"), "artifact");
    std::string path = json_text::get_string(artifact, "path");
    if (!path.empty()) note("[file] created " + path, Tone::Dim);
  } else if (type == "cron_run") {
    note("[scheduled] " + json_text::get_string(u, "job") + ": " +
             first_line(json_text::get_string(u, "message"), DETAIL_CHARS),
         Tone::Dim);
  }
}

}  // namespace tolva::chat
