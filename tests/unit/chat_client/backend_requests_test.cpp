#include "backend_requests.h"

#include <gtest/gtest.h>

namespace tolva::chat {
namespace {

TEST(ChatBackendRequests, PermissionChoices) {
  struct Case {
    std::string typed;
    std::optional<std::string> answer;  // wire form; nullopt asks again
  } cases[] = {
      {"y", R"({"approved":true,"scope":"once"})"},
      {" Once ", R"({"approved":true,"scope":"once"})"},
      {"S", R"({"approved":true,"scope":"session"})"},
      {"a", R"({"approved":true,"scope":"session"})"},
      {"always", R"({"approved":true,"scope":"session"})"},
      {"\r", R"({"approved":false,"reason":"Denied by the user"})"},
      {"n", R"({"approved":false,"reason":"Denied by the user"})"},
      {"", R"({"approved":false,"reason":"Denied by the user"})"},
      {"maybe", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = permission_answer(c.typed);
    EXPECT_EQ(a ? std::optional<std::string>(json_text::wire(*a)) : std::nullopt, c.answer) << c.typed;
  }
}

TEST(ChatBackendRequests, ClarifyPicksAnOptionOrKeepsTheText) {
  Json params = {{"question", "Which database?"}, {"options", {"SQLite", "Postgres"}}, {"requestId", "r"}};
  EXPECT_EQ(clarify_question(params), "Question: Which database?\n  1. SQLite\n  2. Postgres\n");
  struct Case {
    std::string typed;
    std::string answer;
  } cases[] = {
      {"2", R"({"answer":"Postgres","cancelled":false})"},
      {"3", R"({"answer":"3","cancelled":false})"},
      {" MySQL please ", R"({"answer":"MySQL please","cancelled":false})"},
      {"  ", R"({"answer":null,"cancelled":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text::wire(clarify_answer(c.typed, params)), c.answer) << c.typed;
}

TEST(ChatBackendRequests, RequestsATerminalCannotServe) {
  // The browser tool falls back to its own reader when the reason says "unavailable".
  auto browser = unserved_request_answer("browser/navigate", {{"url", "https://example.com"}});
  ASSERT_TRUE(browser);
  EXPECT_NE(json_text::get_string(*browser, "reason").find("unavailable"), std::string::npos);
  auto open = unserved_request_answer("artifacts/open", {{"path", "/ws/a.png"}});
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["opened"], false);
  EXPECT_FALSE(unserved_request_answer("files/reveal", Json::object()));
}

}  // namespace
}  // namespace tolva::chat
