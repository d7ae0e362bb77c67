// What a person wants to see of a finished tool call: a command's exit code and the
// end of its output, a file change's added and removed lines. Read from the call as
// the run graph reports it (name, arguments, result text, each possibly cut short by
// the backend with a "(+N more chars)" marker). Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"

namespace tolva::chat {

// The tools whose output is a command's output.
bool is_command_tool(std::string_view tool);

struct CommandOutcome {
  std::optional<int64_t> exit_code;
  std::string output;  // stdout, then stderr
  bool cut = false;    // the backend reported only the start of the result
};
// Reads a terminal/run_shell result, also when its JSON text was cut off.
CommandOutcome command_outcome(std::string_view result);

// The last `n` lines of `text` (trailing blank lines left out).
std::vector<std::string> last_lines(std::string_view text, size_t n);

// `line` cut to `width` characters ("…" marks the cut); 0 means no limit.
std::string fit_width(std::string_view line, size_t width);

struct LineCounts {
  int64_t added = 0;
  int64_t removed = 0;
  bool whole_file = false;  // a write that replaced a file: what it removed is unknown
};
// The lines a write_file or patch call added and removed in `path` (as the Actions row
// shows it); nullopt when the call does not say.
std::optional<LineCounts> file_line_counts(const Json& call, std::string_view path, bool existed_before);
// "+3 -1", or "+3, whole file rewritten".
std::string format_line_counts(const LineCounts& counts);

}  // namespace tolva::chat
