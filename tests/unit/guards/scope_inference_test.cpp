// Scope inference: when the extraction call is made, what it sends, and what a reply
// or a failure turns into.
#include "guards/scope_inference.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "providers/auxiliary.h"
#include "scripted_aux_fixture.h"

namespace tolva::guards {
namespace {

using tolva::testing::ScriptedProvider;
using ScopeInferenceTest = testing::ScriptedAuxTest;

TEST_F(ScopeInferenceTest, SendsTheFirstSixteenThousandCharactersWithTheFixedPrompt) {
  provider->then(reply(R"(```json
{"rules": [{"glob": "a.txt", "action": "modify", "source": "Do not edit a.txt."}]}
```)"));
  std::string prompt = "Do not edit a.txt. ";
  for (int i = 0; i < 20000; ++i) prompt += "\xC3\xA9";
  auto scope = infer_scope(client(), prompt, std::string("sk-test"));
  EXPECT_EQ(scope, ExecutionScope({{"a.txt", "modify", "Do not edit a.txt."}}));
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  std::string user = sent.input_items.at(0).value("content", "");
  EXPECT_EQ(text::cp_len(user), SCOPE_PROMPT_CAP);
  EXPECT_EQ(user, text::cp_cut(prompt, SCOPE_PROMPT_CAP));
  EXPECT_EQ(sent.instructions, std::string(SCOPE_EXTRACTION_SYSTEM));
  EXPECT_EQ(sent.max_output_tokens, SCOPE_REPLY_MAX_TOKENS);
  EXPECT_TRUE(text::starts_with(SCOPE_EXTRACTION_SYSTEM, "You translate explicit file-modification prohibitions"));
  EXPECT_TRUE(text::ends_with(SCOPE_EXTRACTION_SYSTEM, "a wrong rule blocks correct work."));
}

TEST_F(ScopeInferenceTest, NoCueOrADisabledGuardMakesNoCall) {
  provider->then(reply(R"({"rules": [{"glob": "**", "action": "any", "source": "x"}]})"));
  EXPECT_FALSE(infer_scope(client(), "Fix main.go and add a test", std::nullopt).active());
  EXPECT_FALSE(inferred_turn_scope(false, client(), "Do not touch config", std::nullopt).active());
  EXPECT_FALSE(infer_scope(nullptr, "Do not touch config", std::nullopt).active());
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(inferred_turn_scope(true, client(), "Do not touch config", std::nullopt).active());
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(ScopeInferenceTest, FailuresAndUnusableRepliesGiveTheEmptyScope) {
  // A reply that never parses is asked again, then given up.
  provider->then(reply("no json here")).then(reply("still none")).then(reply("nothing"));
  EXPECT_FALSE(infer_scope(client(), "Never edit the lockfile", std::nullopt).active());
  EXPECT_EQ(requests.size(), static_cast<size_t>(providers::AUX_PARSE_ATTEMPTS));

  auto failing = std::make_shared<ScriptedProvider>();
  failing->then_error("boom", 10);
  provider = failing;
  EXPECT_FALSE(infer_scope(client(), "Never edit the lockfile", std::nullopt).active());

  provider = std::make_shared<ScriptedProvider>();
  provider->then(reply(R"({"rules": [{"glob": "/abs", "source": "x"}, {"glob": "../up", "source": "y"}]})"));
  EXPECT_FALSE(infer_scope(client(), "Never edit the lockfile", std::nullopt).active());
}

}  // namespace
}  // namespace tolva::guards
