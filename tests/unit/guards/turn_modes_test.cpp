// Ask and Flash modes: the router's reply parser and its call, the Flash catalogue
// rewrite, and which flags give which tool set.
#include <gtest/gtest.h>

#include "guards/ask_mode.h"
#include "guards/flash_mode.h"
#include "guards/turn_modes.h"
#include "platform/text.h"
#include "providers/auxiliary.h"
#include "scripted_aux_fixture.h"

namespace tolva::guards {
namespace {

// Covers the turn modes from the router's yes-or-no reply to the tool set a turn gets. Parsing is
// tried on its own first, then through ask_router_requires_edit with scripted replies, where an
// unparseable reply leads to another request. The Ask scope, the wrapped message and the Flash
// catalogue rewrite are compared as exact values. The last test walks through the flag
// combinations and compares registries by their tool names.
TEST(AskRouter, AcceptsOnlyABareYesOrNo) {
  struct Case {
    std::string reply;
    std::optional<bool> expected;
  };
  std::vector<Case> cases = {{"Yes", true},        {" No\n", false},         {"\tYes  ", true},
                             {"Yes.", std::nullopt}, {"yes", std::nullopt}, {"No, because", std::nullopt},
                             {"", std::nullopt},     {"NO", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_ask_router_reply(c.reply), c.expected) << "[" << c.reply << "]";
}

using AskRouterCall = testing::ScriptedAuxTest;

TEST_F(AskRouterCall, SendsThePromptAndTheCutMessageAndReasksUntilAReplyParses) {
  provider->then(reply("Yes.")).then(reply(" No\n"));
  std::string message;
  // Each of these characters takes two bytes, so a cut that counted bytes instead of characters
  // would give a different text below.
  for (int i = 0; i < 17000; ++i) message += "\xC3\xA9";
  // The first reply has a full stop and does not parse, so a second request is made; its No,
  // trimmed, means that no edit is needed.
  EXPECT_FALSE(ask_router_requires_edit(*client(), message, std::string("sk-test"), [] { return false; }));
  ASSERT_EQ(requests.size(), 2u);
  std::string user = requests[0].input_items.at(0).value("content", "");
  EXPECT_EQ(user, std::string(ASK_ROUTER_PROMPT) + text::cp_cut(message, ASK_ROUTER_MESSAGE_CHARS));
  EXPECT_TRUE(text::ends_with(ASK_ROUTER_PROMPT, "No additional text apart from that.\n\nUser query:\n"));
  EXPECT_EQ(requests[0].max_output_tokens, ASK_ROUTER_MAX_TOKENS);
}

TEST_F(AskRouterCall, ThreeUnparseableRepliesFail) {
  provider->then(reply("Maybe")).then(reply("Maybe")).then(reply("Maybe"));
  // After the third bad reply the failure reaches the caller as an exception, so it cannot be
  // mistaken for a yes or a no.
  EXPECT_THROW(ask_router_requires_edit(*client(), "fix it", std::nullopt, {}), providers::AuxiliaryParseError);
  EXPECT_EQ(requests.size(), 3u);
}

TEST(AskMode, ScopeDeniesEveryWorkspaceWriteAndTheWrapPrefixesTheMessage) {
  ExecutionScope scope = ask_scope();
  ASSERT_EQ(scope.rules().size(), 1u);
  EXPECT_EQ(scope.rules()[0], (ScopeRule{"**", "any", std::string(ASK_SCOPE_SOURCE)}));
  // The any rule on ** applies both to an existing nested file and to a new one at the top level,
  // which is what makes the mode read-only for the workspace.
  EXPECT_NE(scope.matching_rule("src/deep/a.txt", true), nullptr);
  EXPECT_NE(scope.matching_rule("new.txt", false), nullptr);
  EXPECT_EQ(wrap_ask_message("hi"), "[" + std::string(ASK_MODE_PROMPT) + "]\n\nhi");
}

TEST(FlashCatalog, ReplacesTheCatalogueOrAppendsThePointerOnce) {
  const std::string pointer(FLASH_CATALOG);
  const std::string marker(FULL_CATALOG_MARKER);
  struct Case {
    std::string name;
    std::string prompt;
    std::string expected;
  };
  // The catalogue runs from the marker to the end of the prompt, so text after it goes too.
  // Without a blank line right before the marker the cut moves back to the last blank line: in A,
  // blank line, B, marker, the B is lost as well. With no blank line at all, only the text before
  // the marker stays.
  std::vector<Case> cases = {
      {"after a blank line", "Intro\n\n" + marker + ":\n- a\n- b\n", "Intro\n\n" + pointer},
      {"blank lines before, text after", "Intro\n\nMore  \n\n" + marker + "\n- a", "Intro\n\nMore\n\n" + pointer},
      {"marker alone, cut at the last blank line", "A\n\nB\n" + marker + "\n- a", "A\n\n" + pointer},
      {"marker alone without a blank line", "A " + marker + " x", "A\n\n" + pointer},
      {"marker at the start", marker + "\n- a", pointer},
      {"no marker", "Be helpful.  \n", "Be helpful.\n\n" + pointer},
      {"already ends with the pointer", "Intro\n\n" + pointer + "\n", "Intro\n\n" + pointer + "\n"},
      {"empty prompt", "", pointer},
  };
  for (const auto& c : cases) {
    std::string once = apply_flash_catalog(c.prompt);
    EXPECT_EQ(once, c.expected) << c.name;
    // A second pass must change nothing, so a prompt that is rewritten again does not collect a
    // second pointer.
    EXPECT_EQ(apply_flash_catalog(once), once) << c.name;
  }
}

// A null registry means the full tool set; the made-up name <full> lets that case be compared like
// a list of tools.
std::vector<std::string> names_of(const std::shared_ptr<tools::ToolRegistry>& registry) {
  return registry ? registry->names() : std::vector<std::string>{"<full>"};
}

TEST(TurnModes, MaxWinsOverFlashAndTheRegistryFollowsAgoraThenAskThenFlash) {
  for (bool max : {false, true}) {
    for (bool flash : {false, true}) {
      ResolvedModes modes = resolve_modes(max, flash);
      EXPECT_EQ(modes.max, max);
      EXPECT_EQ(modes.flash, flash && !max);
    }
  }

  std::vector<std::string> ask = create_ask_registry().names();
  std::vector<std::string> flash = create_flash_registry().names();
  // A registry with one recognisable tool, so its name in the result proves that the factory was
  // used.
  auto agora_factory = [] {
    tools::ToolRegistry registry;
    registry.register_tool({.name = "agora_only"});
    return registry;
  };
  for (bool a : {false, true}) {
    for (bool f : {false, true}) {
      EXPECT_EQ(names_of(registry_for_modes(a, f, true, agora_factory)), std::vector<std::string>{"agora_only"});
      // Agora without a factory gives the full set even when Ask or Flash is on, so the other two
      // flags are not a fallback.
      EXPECT_EQ(names_of(registry_for_modes(a, f, true)), std::vector<std::string>{"<full>"});
      // Ask is tested before Flash, so with both flags set the Ask tools are expected.
      std::vector<std::string> expected = a ? ask : f ? flash : std::vector<std::string>{"<full>"};
      EXPECT_EQ(names_of(registry_for_modes(a, f, false)), expected) << a << f;
    }
  }

  auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  EXPECT_TRUE(has(ask, "scratch_note"));
  EXPECT_TRUE(has(ask, "read_file"));
  // The same four names are checked both ways: absent from Ask, present in Flash. A misspelt name
  // would therefore fail the Flash check instead of passing unnoticed.
  for (const char* writer : {"write_file", "patch", "terminal", "run_shell"}) {
    EXPECT_FALSE(has(ask, writer)) << writer;
    EXPECT_TRUE(has(flash, writer)) << writer;
  }
  // Checks one direction: a registered Flash tool must be on the allowed list, while an allowed
  // name without a registered tool would not fail here.
  for (const auto& name : flash) {
    EXPECT_NE(std::find(FLASH_ALLOWED_TOOLS.begin(), FLASH_ALLOWED_TOOLS.end(), name), FLASH_ALLOWED_TOOLS.end());
  }
  auto entry = create_ask_registry().entry("scratch_note");
  ASSERT_TRUE(entry);
  // scratch_note is offered in Ask mode although it takes notes, so it has to be registered as
  // non-mutating and without approval.
  EXPECT_FALSE(entry->mutating);
  EXPECT_EQ(entry->category, "productivity");
  EXPECT_EQ(entry->approval, "never");
}

}  // namespace
}  // namespace tolva::guards
