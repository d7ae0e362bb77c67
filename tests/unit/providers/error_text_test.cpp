// Error bodies redacted and capped, stream error values rendered, HTTP failures in
// their fixed shapes.
#include <gtest/gtest.h>

#include "providers/error_text.h"

namespace tolva::providers {
namespace {

TEST(SanitizeBodySnippet, RedactsTrimsAndCaps) {
  // Expected values from the same patterns run through Python's re.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "<empty body>"},
      {"  \n ", "<empty body>"},
      {"  padded body  ", "padded body"},
      {"Authorization: Bearer abc\"def", "Authorization: Bearer [redacted]\"def"},
      {"header authorization=Bearer\tx.y'z", "header authorization=Bearer\t[redacted]'z"},
      {"got bearer abcdefgh12 from x", "got Bearer [redacted] from x"},
      {"BEARER   a.b_c-d.e.f.g ok", "Bearer [redacted] ok"},
      {"bearer short", "bearer short"},
      {"bearer ab/cd+ef==gh tail", "Bearer [redacted] tail"},
      {R"({"auth":"Bearer ab\/cd+ef\/gh=="})", R"({"auth":"Bearer [redacted]"})"},
      {"key sk-proj-abcdefgh1234 was wrong", "key sk-[redacted] was wrong"},
      {"SK-abcdefghijk", "SK-abcdefghijk"},
      {"sk-short1", "sk-short1"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(sanitize_body_snippet(body), expected) << body;

  EXPECT_EQ(sanitize_body_snippet(std::string(2500, 'a')), std::string(2000, 'a') + "\u2026(+500 more chars)");
  std::string accents;
  for (int i = 0; i < 2001; ++i) accents += "\u00e9";
  std::string kept;
  for (int i = 0; i < 2000; ++i) kept += "\u00e9";
  EXPECT_EQ(sanitize_body_snippet(accents), kept + "\u2026(+1 more chars)");
  EXPECT_EQ(sanitize_body_snippet("bad \xff byte"), "bad \xef\xbf\xbd byte");
}

TEST(RedactErrorBody, OwnKeyFirstThenPatterns) {
  const std::string key = "my-secret-key-123";
  EXPECT_EQ(redact_error_body("Incorrect API key provided: my-secret-key-123 (my-secret-key-123)", key),
            "Incorrect API key provided: [redacted] ([redacted])");
  EXPECT_EQ(redact_error_body("Bearer abcdefghijkl and my-secret-key-123", key),
            "Bearer [redacted] and [redacted]");
  EXPECT_EQ(redact_error_body("no key here", std::nullopt), "no key here");
  // A key echoed in escaped forms is found too: JSON with "\/", URL-encoded in either case.
  const std::string slashed = "kA1/b+C2=d/E3";
  const std::vector<std::pair<std::string, std::string>> echoes = {
      {R"({"error":"Incorrect API key provided: kA1\/b+C2=d\/E3"})", R"({"error":"Incorrect API key provided: [redacted]"})"},
      {"key=kA1%2Fb%2BC2%3Dd%2FE3&x=1", "key=[redacted]&x=1"},
      {"key=kA1%2fb%2bC2%3dd%2fE3", "key=[redacted]"},
      {"plain kA1/b+C2=d/E3.", "plain [redacted]."},
  };
  for (const auto& [body, expected] : echoes) EXPECT_EQ(redact_error_body(body, slashed), expected) << body;
  EXPECT_EQ(redact_error_body(R"({"k":"a\"q"})", std::string("a\"q")), R"({"k":"[redacted]"})");
  EXPECT_EQ(redact_error_body("", std::string()), "<empty body>");
}

TEST(FormatStreamError, Values) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"code", "x"}, {"message", "m"}}, "x: m"},
      {Json{{"type", "server_error"}, {"code", "c"}, {"message", "boom"}}, "server_error: boom"},
      {Json{{"message", "just"}}, "just"},
      {Json{{"type", ""}, {"code", 500}, {"message", "m"}}, "500: m"},
      {Json{{"code", "rate"}, {"detail", "\u00e9"}}, "{\"code\": \"rate\", \"detail\": \"\u00e9\"}"},
      {Json{{"message", ""}}, "{\"message\": \"\"}"},
      {Json{{"message", "Bearer abcdefghijkl leaked"}}, "Bearer [redacted] leaked"},
      {Json("  text  "), "text"},
      {Json(""), "unknown"},
      {Json(42), "unknown"},
      {Json(nullptr), "unknown"},
      {Json::array({1}), "unknown"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_stream_error(value), expected) << value.dump();
}

TEST(HttpErrorText, FixedShapesWithRedaction) {
  const std::string key = "my-secret-key-123";
  http::HttpError unauthorized(401, http::Headers{}, R"({"error": "Incorrect API key provided: my-secret-key-123"})",
                               false);
  EXPECT_EQ(http_error_text(unauthorized, "OpenAI", key),
            R"(OpenAI HTTP 401: {"error": "Incorrect API key provided: [redacted]"})");
  http::HttpError empty(500, http::Headers{}, "", false);
  EXPECT_EQ(http_error_text(empty, "Anthropic", std::nullopt), "Anthropic HTTP 500: <empty body>");
  http::HttpError transport(http::ErrorKind::Transport, "Operation timed out after 120000 milliseconds");
  EXPECT_EQ(http_error_text(transport, "xAI", key), "xAI request failed: Operation timed out after 120000 milliseconds");
  http::HttpError stream(http::ErrorKind::Stream, "connection closed");
  EXPECT_EQ(http_error_text(stream, "Local provider", key), "Local provider stream error: connection closed");
}

}  // namespace
}  // namespace tolva::providers
