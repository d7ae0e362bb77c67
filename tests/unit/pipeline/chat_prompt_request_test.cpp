// The typed chat/prompt request: what each parameter becomes, the checks and their
// texts, and the client turn-id rule.
#include <gtest/gtest.h>

#include <fstream>

#include "host/jsonrpc.h"
#include "pipeline/chat_prompt_request.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace tolva::pipeline {
namespace {

using std::nullopt;
using OptText = std::optional<std::string>;

// Each row breaks a rule and must be refused with the exact text shown. Blank text counts as
// missing, and null attachments count as none, so that row fails for want of a message and not for
// its type.
TEST(ChatPromptRequest, RefusalsKeepTheirCodeAndText) {
  struct Case {
    Json params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json{{"message", "hi"}}, "sessionId is required"},
      {Json{{"sessionId", "  "}, {"message", "hi"}}, "sessionId is required"},
      {Json{{"sessionId", "s"}, {"message", "   "}}, "message or attachment is required"},
      {Json{{"sessionId", "s"}, {"attachments", nullptr}}, "message or attachment is required"},
      {Json{{"sessionId", "s"}, {"message", "hi"}, {"attachments", "a.txt"}}, "attachments must be an array"},
      {Json{{"sessionId", "s"}, {"message", "hi"}, {"attachments", Json::array({Json{{"id", "1"}}})}},
       "attachment id, name, and path are required"},
  };
  for (const auto& c : cases) {
    try {
      parse_chat_prompt(c.params);
      // Reached only if the parse did not throw. It records the failure and lets the remaining
      // rows run.
      ADD_FAILURE() << "accepted " << c.params.dump();
    } catch (const host::RpcError& e) {
      EXPECT_EQ(e.code(), host::INVALID_PARAMS) << c.params.dump();
      EXPECT_EQ(e.message(), c.message) << c.params.dump();
    }
  }
}

// Sends nearly every parameter at once, many padded with blanks, so a value read from the wrong
// key or left untrimmed shows up in the field it should have filled.
TEST(ChatPromptRequest, EveryParameterIsReadTrimmedWithBlankAsAbsent) {
  tolva::testing::TempDir dir;
  const auto file = dir.path() / "notes.txt";
  // A real file of five bytes: the attachment below names no size, so the 5 expected later has to
  // come from the file itself.
  std::ofstream(file) << "12345";
  const Json params = {
      {"sessionId", " s1 "},
      {"message", "  hello  "},
      {"attachments", Json::array({Json{{"id", " a1 "}, {"name", "notes.txt"}, {"path", file.string()}}})},
      {"workspacePath", " /ws "},
      {"turnId", " turn-1 "},
      {"model", " gpt-6-astra "},
      {"provider", "  "},
      {"maxMode", true},
      {"flashMode", true},
      {"askMode", "yes"},
      {"imageEdit", 0},
      {"agoraMode", 1},
      {"agoraLabel", " A "},
      {"agoraGroupId", ""},
      {"agoraReview", Json{{"kind", "ensemble"}}},
      {"baseUrl", " http://b:1 "},
      {"base_url", "http://c:2"},
      {"auxProvider", "anthropic"},
      {"auxModel", " claude-haiku-5-5 "},
      {"apiKey", " generic "},
      {"openAiApiKey", "o"},
      {"anthropicApiKey", "a"},
      {"bedrockApiKey", "b"},
      {"xaiApiKey", "x"},
      {"localApiKey", "l"},
      {"deepSeekApiKey", "d"},
      {"fireworksApiKey", "f"},
      {"openRouterApiKey", "  "},
      {"exaApiKey", "e"},
      {"openAiAuthMode", " oauth "},
      {"openAiAccessToken", "tok"},
      {"openAiAccountId", "acct"},
  };
  ChatPromptRequest r = parse_chat_prompt(params);
  EXPECT_EQ(r.session_id, "s1");
  EXPECT_EQ(r.message, "hello");
  ASSERT_EQ(r.attachments.size(), 1u);
  EXPECT_EQ(r.attachments[0]["id"], "a1");
  EXPECT_EQ(r.attachments[0]["size"], 5);
  EXPECT_EQ(r.workspace_path, "/ws");
  EXPECT_EQ(r.turn_id, "turn-1");
  EXPECT_TRUE(r.max_mode);
  EXPECT_FALSE(r.flash_mode);  // Max wins
  // Flags need not be booleans: "yes" and 1 turn one on, 0 turns it off.
  EXPECT_TRUE(r.ask_mode);
  EXPECT_FALSE(r.image_edit);
  EXPECT_TRUE(r.agora_mode);
  EXPECT_EQ(r.agora_label, "A");
  EXPECT_EQ(r.agora_group_id, nullopt);
  EXPECT_EQ(r.agora_review, (Json{{"kind", "ensemble"}}));
  EXPECT_EQ(r.route.model, "gpt-6-astra");
  EXPECT_EQ(r.route.provider, nullopt);
  // Both spellings were sent, and baseUrl wins over base_url.
  EXPECT_EQ(r.route.local_base_url, "http://b:1");
  EXPECT_EQ(r.route.aux_provider, "anthropic");
  EXPECT_EQ(r.route.aux_model, "claude-haiku-5-5");
  EXPECT_EQ(r.keys.api_key, "generic");
  // Keys are filed under the vendor's name. The blank OpenRouter key must leave no entry at all,
  // which comparing the whole map checks. The comparator has to match the field's type, or the two
  // maps could not be compared.
  const std::map<std::string, std::string, std::less<>> vendor_keys = {
      {"openai", "o"}, {"anthropic", "a"}, {"bedrock", "b"},  {"xai", "x"},
      {"local", "l"},  {"deepseek", "d"},  {"fireworks", "f"}};
  EXPECT_EQ(r.keys.vendor_keys, vendor_keys);
  EXPECT_EQ(r.keys.exa_api_key, "e");
  EXPECT_EQ(r.keys.openai_auth_mode, "oauth");
  EXPECT_EQ(r.keys.openai_access_token, "tok");
  EXPECT_EQ(r.keys.openai_account_id, "acct");

  // An attachment alone is a message; absent flags are off.
  ChatPromptRequest attachment_only =
      parse_chat_prompt(Json{{"sessionId", "s"}, {"attachments", params["attachments"]}});
  // A missing message becomes an empty string, unlike the optional fields, which become nullopt.
  EXPECT_EQ(attachment_only.message, "");
  EXPECT_FALSE(attachment_only.max_mode || attachment_only.flash_mode || attachment_only.agora_mode);
  EXPECT_EQ(attachment_only.agora_review, nullopt);
}

TEST(ChatPromptRequest, LocalAddressAndFlashTakeTheirPrecedence) {
  const Json base = {{"sessionId", "s"}, {"message", "hi"}};
  struct Case {
    Json extra;
    OptText local_base_url;
    bool flash;
  };
  const std::vector<Case> cases = {
      {Json::object(), nullopt, false},
      {Json{{"base_url", "http://c"}}, "http://c", false},
      {Json{{"base_url", "http://c"}, {"baseUrl", "http://b"}}, "http://b", false},
      {Json{{"baseUrl", "http://b"}, {"localBaseUrl", " "}}, "http://b", false},
      {Json{{"baseUrl", "http://b"}, {"localBaseUrl", "http://a"}, {"flashMode", "on"}}, "http://a", true},
      {Json{{"flashMode", true}, {"maxMode", false}}, nullopt, true},
      {Json{{"flashMode", true}, {"maxMode", "x"}}, nullopt, false},
  };
  for (const auto& c : cases) {
    Json params = base;
    // Adds the row's members to a fresh copy of the base, so no row sees the values of another.
    params.update(c.extra);
    ChatPromptRequest r = parse_chat_prompt(params);
    EXPECT_EQ(r.route.local_base_url, c.local_base_url) << c.extra.dump();
    EXPECT_EQ(r.flash_mode, c.flash) << c.extra.dump();
  }
}

// An id that breaks the rule does not fail the request; a generated one takes its place.
TEST(TurnId, ClientIdsAreKeptOnlyWhenTheyAreSafeFolderNames) {
  struct Case {
    Json given;
    bool kept;
  };
  // The rows mark the edges: 64 characters are kept and 65 are not. Hyphens are fine inside
  // abc-123, but an id made only of them is refused, as are slashes and letters outside ASCII.
  std::vector<Case> cases = {
      {"abc-123", true},           {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {"a/b", false},              {"../x", false},              {"caf\xc3\xa9", false},
      {"---", false},              {"", false},                  {nullptr, false},
      {"  abc  ", true},  // trimmed first, like every text parameter
  };
  for (const auto& c : cases) {
    std::string id = parse_chat_prompt(Json{{"sessionId", "s"}, {"message", "hi"}, {"turnId", c.given}}).turn_id;
    if (c.kept) {
      // The given value is read as a string only for kept rows; doing so for the null row would
      // throw.
      EXPECT_EQ(id, text::strip(c.given.get<std::string>()));
    } else {
      // A generated id is 32 lowercase hex digits. None of the refused rows has that form, so one
      // let through by mistake would fail here.
      EXPECT_EQ(id.size(), 32u) << c.given.dump();
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tolva::pipeline
