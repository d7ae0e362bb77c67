// Command-line options of tolva-chat: parsing and the usage text. Pure functions, safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolva::chat {

// The execution mode a turn asks for; at most one is on.
enum class TurnMode { Off, Max, Ask, Flash };

// "max", "ask", "flash" or "off" (any case, trimmed); nullopt for anything else.
std::optional<TurnMode> parse_turn_mode(const std::string& name);
const char* turn_mode_name(TurnMode mode);

struct Options {
  std::optional<std::string> prompt;     // -p: run this one turn and exit
  std::optional<std::string> resume;     // session id to continue
  bool pick_resume = false;              // --resume without an id: choose from this workspace's sessions
  bool continue_last = false;            // --continue: this workspace's most recent session
  // Absolute: --workspace, else the folder tolva-chat started in; unset with --managed
  // (the backend then gives each session a managed folder).
  std::optional<std::string> workspace;
  bool workspace_named = false;          // --workspace named it, so even home or / is used
  std::optional<std::string> model;
  std::optional<std::string> provider;   // lower case, one of the supported vendors
  std::optional<std::string> data_dir;   // absolute after parsing
  std::optional<std::string> backend;    // path of tolva-backend
  TurnMode mode = TurnMode::Off;
  bool verbose = false;  // the backend's log lines reach stderr
  bool help = false;
};

struct ParseResult {
  Options options;
  std::optional<std::string> error;  // set when the command line is refused
};

// Parses argv[1..]. Relative folders are made absolute against `cwd`, which is also the
// workspace unless --workspace or --managed says otherwise. Values may be given as
// "--opt value" or "--opt=value"; empty values are refused.
ParseResult parse_options(const std::vector<std::string>& args, const std::string& cwd);

// Why `workspace` may not be given to writing tools when nobody named it: the home
// folder and / hold far more than a project. nullopt when it is fine.
std::optional<std::string> unnamed_workspace_refusal(const std::string& workspace,
                                                     const std::optional<std::string>& home);

std::string usage_text();

}  // namespace tolva::chat
