/*
 * Checks how one typed chat line is sorted into empty, prompt, command or error, and what a parsed
 * command then carries. Both tests go through parse_line, which returns a kind together with a
 * text; for an error that text is the message shown to the user.
 */
#include "commands.h"

#include <gtest/gtest.h>

namespace tolva::chat {
namespace {

using K = ParsedLine::Kind;
using C = Command::Kind;

TEST(ChatCommands, PromptsAndCommandsAreToldApart) {
  // A leading slash alone does not make a command: /etc/hosts, /skill and /MCP stay prompts with
  // their text unchanged, while /frobnicate is an error. Message id 0 is refused with the same
  // text as a word.
  struct Case {
    std::string line;
    K kind;
    std::string text;  // prompt or error text
  } cases[] = {
      {"   ", K::Empty, ""},
      {"  fix the build  ", K::Prompt, "fix the build"},
      {"/etc/hosts looks wrong", K::Prompt, "/etc/hosts looks wrong"},  // a path is not a command
      {"/skill pdf summarise report.pdf", K::Prompt, "/skill pdf summarise report.pdf"},
      {"/MCP github list issues", K::Prompt, "/MCP github list issues"},
      {"/frobnicate", K::Error, "Unknown command /frobnicate (type /help for the list)"},
      {"/resume", K::Error, "Usage: /resume SESSION_ID"},
      {"/branch twelve", K::Error, "/branch needs a message id (a number shown by /resume)"},
      {"/branch 0", K::Error, "/branch needs a message id (a number shown by /resume)"},
      {"/model a b c", K::Error, "Usage: /model NAME [PROVIDER]"},
      {"/model gpt acme", K::Error, "Unknown provider: acme"},
      {"/mode turbo", K::Error, "Usage: /mode max|ask|flash|off"},
      {"/fork now", K::Error, "Usage: /fork"},
      {"/workspace", K::Error, "Usage: /workspace DIR|--managed"},
  };
  for (const auto& c : cases) {
    ParsedLine p = parse_line(c.line);
    EXPECT_EQ(p.kind, c.kind) << c.line;
    EXPECT_EQ(p.text, c.text) << c.line;
  }
}

TEST(ChatCommands, ArgumentsOfEachCommand) {
  ParsedLine p = parse_line("/model qwen3-coder LOCAL");
  ASSERT_EQ(p.kind, K::Command);
  EXPECT_EQ(p.command.kind, C::Model);
  EXPECT_EQ(p.command.arg, "qwen3-coder");
  EXPECT_EQ(p.command.provider, "local");
  EXPECT_FALSE(parse_line("/model claude-sonnet-5-5").command.provider);

  EXPECT_EQ(parse_line("/branch 42").command.message_id, 42);
  EXPECT_EQ(parse_line("/mode Max").command.mode, TurnMode::Max);
  EXPECT_EQ(parse_line("/resume 1b2c").command.arg, "1b2c");
  // The outer blanks go, but the one inside the folder name stays, and the tilde is not expanded
  // at this stage.
  EXPECT_EQ(parse_line("/workspace  ~/My Projects/app ").command.arg, "~/My Projects/app");
  EXPECT_EQ(parse_line("/exit").command.kind, C::Quit);
  EXPECT_EQ(parse_line("/Sessions").command.kind, C::Sessions);
}

}  // namespace
}  // namespace tolva::chat
