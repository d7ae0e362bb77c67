// The client's own slash commands: parsing a typed line into a command, and the help
// text. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "options.h"

namespace tolva::chat {

struct Command {
  enum class Kind { Help, Sessions, New, Resume, Branch, Fork, Model, Mode, Workspace, Undo, Quit };
  Kind kind = Kind::Help;
  std::string arg;                      // session id, model name, folder
  std::optional<std::string> provider;  // /model NAME PROVIDER
  int64_t message_id = 0;               // /branch
  TurnMode mode = TurnMode::Off;        // /mode
  bool managed = false;                 // /workspace --managed
};

// What a typed line is.
struct ParsedLine {
  enum class Kind { Empty, Prompt, Command, Error };
  Kind kind = Kind::Empty;
  Command command;    // for Command
  std::string text;   // the prompt, or the error's text
};

// A line whose first word is "/" and letters is a command; "/skill" and "/mcp" belong
// to the backend and are sent as prompts, like any other text.
ParsedLine parse_line(const std::string& line);

std::string commands_help();

}  // namespace tolva::chat
