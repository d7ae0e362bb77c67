#include "commands.h"

#include <map>

#include "platform/text.h"
#include "providers/catalogue.h"

namespace tolva::chat {
namespace {

bool is_command_word(const std::string& word) {
  if (word.size() < 2 || word[0] != '/') return false;
  for (size_t i = 1; i < word.size(); ++i) {
    char c = word[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

ParsedLine error(std::string text) {
  ParsedLine p;
  p.kind = ParsedLine::Kind::Error;
  p.text = std::move(text);
  return p;
}

}  // namespace

ParsedLine parse_line(const std::string& line) {
  ParsedLine p;
  std::string trimmed = text::strip(line);
  if (trimmed.empty()) return p;
  std::vector<std::string> words = text::split(trimmed);
  std::string name = text::lower(words[0]);
  if (!is_command_word(words[0]) || name == "/skill" || name == "/mcp") {
    p.kind = ParsedLine::Kind::Prompt;
    p.text = trimmed;
    return p;
  }
  static const std::map<std::string, Command::Kind> kinds = {
      {"/help", Command::Kind::Help},     {"/sessions", Command::Kind::Sessions},
      {"/new", Command::Kind::New},       {"/resume", Command::Kind::Resume},
      {"/branch", Command::Kind::Branch}, {"/fork", Command::Kind::Fork},
      {"/model", Command::Kind::Model},   {"/mode", Command::Kind::Mode},
      {"/workspace", Command::Kind::Workspace}, {"/undo", Command::Kind::Undo},
      {"/quit", Command::Kind::Quit},
      {"/exit", Command::Kind::Quit}};
  auto it = kinds.find(name);
  if (it == kinds.end()) return error("Unknown command " + words[0] + " (type /help for the list)");
  p.kind = ParsedLine::Kind::Command;
  Command& c = p.command;
  c.kind = it->second;
  size_t args = words.size() - 1;
  auto expect = [&](size_t min, size_t max, const char* usage) -> std::optional<ParsedLine> {
    if (args < min || args > max) return error(std::string("Usage: ") + usage);
    return std::nullopt;
  };
  switch (c.kind) {
    case Command::Kind::Help:
    case Command::Kind::Sessions:
    case Command::Kind::New:
    case Command::Kind::Fork:
    case Command::Kind::Undo:
    case Command::Kind::Quit:
      if (args) return error("Usage: " + name);
      break;
    case Command::Kind::Resume:
      if (auto e = expect(1, 1, "/resume SESSION_ID")) return *e;
      c.arg = words[1];
      break;
    case Command::Kind::Branch: {
      if (auto e = expect(1, 1, "/branch MESSAGE_ID")) return *e;
      auto id = text::py_int(Json(words[1]));
      if (!id || *id <= 0) return error("/branch needs a message id (a number shown by /resume)");
      c.message_id = *id;
      break;
    }
    case Command::Kind::Model:
      if (auto e = expect(1, 2, "/model NAME [PROVIDER]")) return *e;
      c.arg = words[1];
      if (args == 2) {
        std::string vendor = text::lower(words[2]);
        if (!providers::is_supported_provider(vendor)) return error("Unknown provider: " + words[2]);
        c.provider = vendor;
      }
      break;
    case Command::Kind::Mode: {
      if (auto e = expect(1, 1, "/mode max|ask|flash|off")) return *e;
      auto mode = parse_turn_mode(words[1]);
      if (!mode) return error("Usage: /mode max|ask|flash|off");
      c.mode = *mode;
      break;
    }
    case Command::Kind::Workspace: {
      if (args == 0) return error("Usage: /workspace DIR|--managed");
      // A folder name may hold blanks: everything after the command word.
      c.arg = text::strip(trimmed.substr(words[0].size()));
      c.managed = c.arg == "--managed";
      break;
    }
  }
  return p;
}

std::string commands_help() {
  return "Commands:\n"
         "  /sessions              list saved sessions\n"
         "  /new                   start a new session\n"
         "  /resume ID             continue a saved session (shows its messages)\n"
         "  /branch MESSAGE_ID     continue in a branch that ends at that message\n"
         "  /fork                  continue in a copy of this session\n"
         "  /model NAME [PROVIDER] use another model\n"
         "  /mode max|ask|flash|off\n"
         "  /workspace DIR         work in another folder\n"
         "  /workspace --managed   start a session in a folder the backend manages\n"
         "  /undo                  restore the workspace to before the last turn (asks first)\n"
         "  /quit                  leave (Ctrl-C twice does too)\n"
         "Ctrl-C during a reply stops the turn. Other text is sent to the model; /skill and\n"
         "/mcp commands go to the backend.\n";
}

}  // namespace tolva::chat
