/*
 * Checks how the command line becomes an Options value or a single error text. parse_options gets
 * the arguments and the starting folder, against which relative folders are resolved, so the
 * results do not depend on where the tests run. A separate check decides whether a folder the user
 * did not name may serve as the workspace.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace tolva::chat {
namespace {

TEST(ChatOptions, ValuesInBothFormsAndFoldersMadeAbsolute) {
  ParseResult r = parse_options({"-p", "  hello there ", "--model=qwen3", "--provider", " Local ", "--workspace", "proj/../ws",
                                 "--data-dir=/tmp/d", "--mode", "FLASH", "--resume", "abc", "-v"},
                                "/home/me");
  // The streamed message is evaluated only when the assertion fails, so the error is dereferenced
  // only if there is one.
  ASSERT_FALSE(r.error) << *r.error;
  const Options& o = r.options;
  EXPECT_EQ(o.prompt, "  hello there ");  // a prompt is sent as typed
  EXPECT_EQ(o.model, "qwen3");
  EXPECT_EQ(o.provider, "local");
  EXPECT_EQ(o.workspace, "/home/me/ws");
  EXPECT_EQ(o.data_dir, "/tmp/d");
  EXPECT_EQ(o.mode, TurnMode::Flash);
  EXPECT_EQ(o.resume, "abc");
  EXPECT_TRUE(o.verbose);
  EXPECT_FALSE(o.help);
  EXPECT_TRUE(parse_options({"--help"}, "/").options.help);
}

TEST(ChatOptions, RefusedCommandLines) {
  // A value may follow "=" only in the long form, hence "-p=" is unknown while "--prompt=" is
  // merely empty. The last two rows show that the conflict is found in either order.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--model"}, "option --model needs a value"},
      {{"--model", " "}, "option --model needs a non-empty value"},
      {{"-p="}, "unknown option: -p="},
      {{"--prompt="}, "option --prompt needs a non-empty value"},
      {{"--provider", "acme"}, "unknown provider: acme (one of: openai, anthropic, bedrock, xai, local, deepseek, "
                               "fireworks, openrouter)"},
      {{"--mode", "turbo"}, "unknown mode: turbo (one of: max, ask, flash, off)"},
      {{"--colour"}, "unknown option: --colour"},
      {{"prompt text"}, "unknown option: prompt text"},
      {{"--managed", "--workspace", "/w"}, "--managed and --workspace cannot be used together"},
      {{"--continue", "--resume", "abc"}, "--continue and --resume cannot be used together"},
      {{"--resume", "--continue"}, "--continue and --resume cannot be used together"},
  };
  for (const auto& c : cases) {
    ParseResult r = parse_options(c.args, "/");
    ASSERT_TRUE(r.error) << c.args[0];
    EXPECT_EQ(*r.error, c.error);
  }
}

TEST(ChatOptions, TheWorkspaceIsTheStartingFolderUnlessNamedOrManaged) {
  // --resume takes the next argument as a session id unless that is another option: "abc" is
  // stored, while "-p" leaves it to the picker. With --managed there is no workspace path at all.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> workspace;
    bool named, pick, last;
    std::optional<std::string> resume;
  } cases[] = {
      {{}, "/home/me/proj", false, false, false, std::nullopt},
      {{"--workspace", "../other"}, "/home/me/other", true, false, false, std::nullopt},
      {{"--managed"}, std::nullopt, false, false, false, std::nullopt},
      {{"--continue"}, "/home/me/proj", false, false, true, std::nullopt},
      {{"--resume"}, "/home/me/proj", false, true, false, std::nullopt},
      {{"--resume", "-p", "hi"}, "/home/me/proj", false, true, false, std::nullopt},
      {{"--resume", "abc"}, "/home/me/proj", false, false, false, "abc"},
  };
  for (const auto& c : cases) {
    ParseResult r = parse_options(c.args, "/home/me/proj");
    ASSERT_FALSE(r.error) << *r.error;
    // The argument count labels the row, because the first row has no argument to print.
    EXPECT_EQ(r.options.workspace, c.workspace) << c.args.size();
    EXPECT_EQ(r.options.workspace_named, c.named);
    EXPECT_EQ(r.options.pick_resume, c.pick);
    EXPECT_EQ(r.options.continue_last, c.last);
    EXPECT_EQ(r.options.resume, c.resume);
  }
}

TEST(ChatOptions, HomeAndRootAreNotWorkspacesUnlessNamed) {
  // The trailing slash does not hide the home folder, and the message repeats the path as it was
  // passed.
  EXPECT_EQ(unnamed_workspace_refusal("/home/me/", "/home/me"),
            "Not letting tools write in your home folder: using a managed folder (--workspace /home/me/ works "
            "there anyway).");
  EXPECT_TRUE(unnamed_workspace_refusal("/", "/home/me"));
  EXPECT_FALSE(unnamed_workspace_refusal("/home/me/proj", "/home/me"));
  EXPECT_FALSE(unnamed_workspace_refusal("/home/me", std::nullopt));
}

}  // namespace
}  // namespace tolva::chat
