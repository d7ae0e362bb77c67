// The web tools inside whole chat turns over the real binary: refusals that reach no
// server, and web_search against a fake Exa (request, rows, sidecar answer, a 429, a
// reset retried, the key kept out of every frame, log line and stored row).
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text.h"
#include "support/fake_http_server.h"
#include "support/local_vendor.h"
#include "support/raw_http_server.h"
#include "support/rpc_client.h"
#include "support/test_data.h"
#include "support/tool_turns.h"

namespace tolva {
namespace {

namespace stdfs = std::filesystem;
using testing::BackendProcess;
using testing::FakeHttpServer;
using testing::LocalVendor;
using testing::run_tool_turn;
using testing::ScriptedResponse;
using testing::tool_output;
using testing::ToolCall;

// Distinctive on purpose: the tests search raw output for these exact characters, so the value
// must not occur there for any other reason.
const std::string kKey = "exa-e2e-secret-key-4242";
const std::string kAnswer = "Cited answer [1]";
constexpr const char* kUnavailable =
    "Web search needs an Exa API key. Add an Exa API key in Settings (or set EXA_API_KEY) to enable web_search.";

// The error text of a failed web result, as the loop's failure tracker rewrote it.
std::string web_error(const std::optional<Json>& output) {
  // A non-fatal check, because gtest's ASSERT macros only work in functions returning void. The
  // early return below is what keeps a missing output from being dereferenced.
  EXPECT_TRUE(output.has_value());
  if (!output) return "";
  // An absent webFailure reads as false, so an output that merely lacks the flag fails here too,
  // and the dump shows what came instead.
  EXPECT_EQ(output->value("webFailure", false), true) << output->dump();
  return json_text::get_string(*output, "error");
}

std::string new_session(BackendProcess& b) {
  return b.call("session/new", Json::object())["session"]["id"].get<std::string>();
}

TEST(WebTools, ExtractRefusalsReachNoServer) {
  // A live listener on loopback, so a URL that slipped past the refusal would show up in its
  // request count rather than as a connection error.
  FakeHttpServer target;
  target.route("GET", "/", ScriptedResponse::text(200, "<p>private</p>", "text/html"));
  std::string port = std::to_string(target.port());
  BackendProcess b;
  LocalVendor vendor;
  std::string sid = new_session(b);
  Json six = Json::array();
  // Six addresses, one more than the five a call accepts.
  for (int i = 1; i <= 6; ++i) six.push_back("https://example.com/" + std::to_string(i));
  // Each pair holds the call's arguments and the refusal expected for them. The second address is
  // the first in another spelling: 0x7f000001 is the bytes 127, 0, 0, 1, so a check that compares
  // only dotted text would miss it. The urls case must fail on its count, since its addresses are
  // otherwise ordinary.
  std::vector<std::pair<Json, std::string>> cases = {
      {{{"url", "http://127.0.0.1:" + port + "/"}}, "Blocked: URL targets a private or internal network address."},
      {{{"url", "http://0x7f000001:" + port + "/"}}, "Blocked: URL targets a private or internal network address."},
      {{{"url", "http://u:p@example.com/"}}, "Blocked: URLs with embedded credentials are not allowed."},
      {{{"url", "https://x.local/"}}, "Blocked: URL targets a private or internal network address."},
      {{{"url", "https://example.com/?k=sk-" + std::string(30, 'q')}},
       "Blocked: URL contains what appears to be an API key or token. Secrets must not be sent in URLs."},
      {{{"urls", six}}, "web_extract accepts at most 5 URLs per call"},
  };
  std::vector<ToolCall> calls;
  // The id carries the case index, which lets the loop below pair each output with its expected
  // text.
  for (size_t i = 0; i < cases.size(); ++i) calls.push_back({"call_" + std::to_string(i), "web_extract", cases[i].first});
  run_tool_turn(b, vendor, sid, {calls});
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string error = web_error(tool_output(vendor, "call_" + std::to_string(i)));
    // Each case expects attempt 1/3 although all six fail in the same turn, so failures with
    // different arguments must not add up to one count.
    EXPECT_EQ(error, "Web request failed (attempt 1/3): " + cases[i].second) << i;
  }
  // The refusal texts alone would not prove that nothing was sent; this count does.
  EXPECT_EQ(target.request_count(), 0u);
}

class WebSearchTurns : public ::testing::Test {
 protected:
  // The base URL points the backend's searches at the fake server, and the key gives every test
  // the value that expect_key_nowhere looks for.
  static BackendProcess::Options options(const std::string& base) {
    BackendProcess::Options o;
    o.env = {{"EXA_BASE_URL", base}, {"EXA_API_KEY", kKey}};
    return o;
  }
  // Neither a frame, nor a log line, nor the store holds the key.
  void expect_key_nowhere(BackendProcess& b) {
    for (const auto& line : b.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(b.stderr_text().find(kKey), std::string::npos);
    // SQLite in WAL mode can hold recent writes in the -wal file before they reach the main one,
    // so both are searched as raw bytes. Either may be absent, which is skipped.
    for (const char* name : {"state.db", "state.db-wal"}) {
      stdfs::path path = b.data_dir() / name;
      if (!stdfs::exists(path)) continue;
      std::string bytes = testing::read_file_bytes(path);
      EXPECT_EQ(bytes.find(kKey), std::string::npos) << name;
    }
  }
};

TEST_F(WebSearchTurns, SearchRowsAndSidecarAnswer) {
  FakeHttpServer exa;
  // Four rows of which two should survive: the second repeats the first one's URL and the third is
  // not http or https. The empty title of the first row must not cost it its place.
  exa.route("POST", "/search",
            ScriptedResponse::json(
                200, {{"results",
                       {{{"title", ""}, {"url", "https://a.example/"}, {"publishedDate", "2024-05-06T12:00:00Z"},
                         {"text", "alpha"}},
                        {{"title", "again"}, {"url", "https://a.example/"}},
                        {{"title", "ftp"}, {"url", "ftp://b/"}},
                        {{"title", "B"}, {"url", "https://B.Example/y"}, {"text", "beta"}}}}}));
  // The extra slash checks that base and path still join to /search, the one route served here.
  BackendProcess b(options(exa.base_url() + "/"));
  LocalVendor vendor(kAnswer);  // the helper model's calls get this plain answer too
  std::string sid = new_session(b);
  run_tool_turn(b, vendor, sid, {{{"s1", "web_search", {{"query", "q"}}}}});

  // Fatal, because the next line indexes the first request.
  ASSERT_EQ(exa.request_count(), 1u);
  auto req = exa.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("x-api-key"), kKey);
  // Compares the whole body, so an added or missing field fails as well as a changed value.
  EXPECT_EQ(req.json(), Json::parse(R"({"query": "q", "numResults": 5, "contents": {"text": {"maxCharacters": 1000}}})"));

  auto out = tool_output(vendor, "s1");
  ASSERT_TRUE(out) << "no output";
  EXPECT_EQ((*out)["success"], true) << out->dump();
  // Fatal for the indexing below; the four rows sent must have shrunk to two.
  ASSERT_EQ((*out)["results"].size(), 2u);
  EXPECT_EQ((*out)["results"][0]["url"], "https://a.example/");
  // Only the date part of 2024-05-06T12:00:00Z is kept.
  EXPECT_EQ((*out)["results"][0]["timestamp"], "2024-05-06");
  EXPECT_EQ((*out)["results"][1]["url"], "https://B.Example/y");
  // The source is the host in lower case, while the URL above keeps the capitals it was sent with.
  EXPECT_EQ((*out)["results"][1]["source"], "b.example");
  // The rows came with the texts alpha and beta, yet the snippets are expected empty in a result
  // that carries an answer.
  for (const auto& row : (*out)["results"]) EXPECT_EQ(row["snippet"], "");
  EXPECT_EQ((*out)["answer"], kAnswer);
  EXPECT_EQ((*out)["answeredBy"], "auxiliary");

  // The vendor server receives the chat turn's own requests as well as the helper's, so the
  // sidecar call is recognised by the opening words of its prompt.
  bool prompt_seen = false;
  for (const auto& r : vendor.server().chat_requests()) {
    for (const auto& m : json_text::get_array(r.json(), "messages"))
      if (text::starts_with(json_text::get_string(m, "content"),
                            "You are a web search sidecar. Using ONLY the numbered search results provided"))
        prompt_seen = true;
  }
  EXPECT_TRUE(prompt_seen);
  expect_key_nowhere(b);
}

TEST_F(WebSearchTurns, RateLimitIsSentOnceAndRedacted) {
  FakeHttpServer exa;
  // The body echoes the key, so passing the server's error text on unchanged would put it into the
  // tool output.
  exa.route("POST", "/search", ScriptedResponse::text(429, "slow " + kKey));
  BackendProcess b(options(exa.base_url()));
  LocalVendor vendor;
  std::string sid = new_session(b);
  run_tool_turn(b, vendor, sid, {{{"s1", "web_search", {{"query", "q"}}}}});
  EXPECT_EQ(web_error(tool_output(vendor, "s1")),
            "Web request failed (attempt 1/3): Search request failed via Exa: Exa search HTTP 429: slow "
            "[redacted-exa-key]");
  // A 429 is final for the call, unlike the connection resets in the next test.
  EXPECT_EQ(exa.request_count(), 1u);
  expect_key_nowhere(b);
}

TEST_F(WebSearchTurns, TwoResetsThenSuccessMakeThreeSends) {
  // The steps are used up in order: two dropped connections, then a good answer, so success
  // depends on both retries happening.
  testing::RawHttpServer exa({testing::RawStep::connection_reset(), testing::RawStep::connection_reset(),
                              testing::RawStep::response(200, R"({"results": [{"url": "https://a.example/"}]})",
                                                         {"Content-Type: application/json"})});
  BackendProcess b(options(exa.base_url()));
  LocalVendor vendor;
  std::string sid = new_session(b);
  run_tool_turn(b, vendor, sid, {{{"s1", "web_search", {{"query", "q"}}}}});
  auto out = tool_output(vendor, "s1");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["success"], true) << out->dump();
  // One first send plus two retries; the reset connections count as requests too.
  EXPECT_EQ(exa.requests().size(), 3u);
  expect_key_nowhere(b);
}

TEST(WebTools, StatusWithoutAKeyGivesTheReason) {
  BackendProcess::Options opts;
  opts.env = {{"EXA_API_KEY", ""}};
  BackendProcess b(opts);
  // Stays null when web_search is not listed. Indexing null then yields null, which equals neither
  // expected value, so the checks below fail instead of passing by accident.
  Json status;
  Json all = b.call("tools/status");
  for (const auto& s : all["tools"])
    if (s["name"] == "web_search") status = s;
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["unavailableReason"], kUnavailable);
}

}  // namespace
}  // namespace tolva
