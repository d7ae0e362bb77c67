// web_search through dispatch against a fake Exa on 127.0.0.1: the request, row
// normalisation, the sidecar answer, failures with the key redacted, and reset-only
// retries.
#include "platform/text.h"
#include "support/raw_http_server.h"
#include "support/scoped_env.h"
#include "web_tool_fixture.h"

namespace tolva::tools::web {
namespace {

using testing::ScriptedResponse;

// The value has to be distinctive, because the redaction test puts it into a response body and
// expects it to be replaced there.
const std::string kKey = "exa-test-key-0123456789";

class WebSearchTest : public WebToolTest {
 protected:
  void SetUp() override {
    WebToolTest::SetUp();
    // The spaces around the key and the slash after the base address are deliberate: the header
    // must carry the bare key, and the request must still arrive at /search.
    context.keys.exa = " " + kKey + " ";
    use_base(server.base_url() + "/");
  }
  // The base address is read from the environment when a search runs, so a test can call this
  // again to move later searches to another server.
  void use_base(const std::string& base) { env.set("EXA_BASE_URL", base); }
  Json search(const Json& arguments) { return call("web_search", arguments); }

  testing::ScopedEnv env;
};

// Of these five rows two survive. The second repeats the first URL, the third is not a web address
// and the last is not an object. The fourth stays although its text is a number, which becomes an
// empty snippet.
Json exa_rows() {
  return {{"results",
           {{{"title", ""}, {"url", "https://a.example/"}, {"publishedDate", "2024-05-06T12:00:00Z"},
             {"text", "  first text  "}},
            {{"title", "A again"}, {"url", "https://a.example/"}},
            {{"title", "B ftp"}, {"url", "ftp://b/"}},
            {{"title", "B"}, {"url", "https://B.Example/y"}, {"text", 7}},
            "not a row"}}};
}

TEST_F(WebSearchTest, RequestAndNormalisedRowsWithoutSidecar) {
  server.route("POST", "/search", ScriptedResponse::json(200, exa_rows()));
  Json r = search({{"query", "  q  "}});
  ASSERT_EQ(server.request_count(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.header("x-api-key"), kKey);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // The query is trimmed, and without a limit argument five results are asked for.
  EXPECT_EQ(req.json(), Json::parse(R"({"query": "q", "numResults": 5, "contents": {"text": {"maxCharacters": 1000}}})"));

  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["query"], "q");
  EXPECT_EQ(r["provider"], "exa");
  EXPECT_EQ(r["resultCount"], 2);
  ASSERT_EQ(r["results"].size(), 2u);
  // An empty title falls back to the URL, the text is trimmed and the timestamp is cut to its
  // date.
  EXPECT_EQ(r["results"][0], Json({{"title", "https://a.example/"}, {"url", "https://a.example/"},
                                   {"snippet", "first text"}, {"source", "a.example"},
                                   {"timestamp", "2024-05-06"}, {"position", 1}}));
  EXPECT_EQ(r["results"][1]["url"], "https://B.Example/y");
  // The host is lowercased for source while url keeps its spelling. Positions are numbered after
  // rows are dropped, so the fourth row sent becomes number 2.
  EXPECT_EQ(r["results"][1]["source"], "b.example");
  EXPECT_EQ(r["results"][1]["snippet"], "");
  EXPECT_EQ(r["results"][1]["position"], 2);
  EXPECT_FALSE(r.contains("answer"));

  EXPECT_EQ(search({{"query", "q"}, {"limit", 1}})["results"].size(), 1u);
}

TEST_F(WebSearchTest, SidecarAnswerBlanksSnippets) {
  with_sidecar();
  server.route("POST", "/search", ScriptedResponse::json(200, exa_rows()));
  Json r = search({{"query", "q"}});
  ASSERT_EQ(sidecar->calls.size(), 1u);
  EXPECT_EQ(sidecar->calls[0].task, "web_search");
  EXPECT_TRUE(text::starts_with(sidecar->calls[0].system, "You are a web search sidecar. Using ONLY"));
  // The sidecar sees the normalised rows, numbered as in the results. The second has neither date
  // nor text, so its Published line is left out and a placeholder takes the place of the excerpt.
  EXPECT_EQ(sidecar->calls[0].user,
            "Query: q\n\nSearch results:\n\n[1] https://a.example/\nURL: https://a.example/\nPublished: 2024-05-06\n"
            "first text\n\n[2] B\nURL: https://B.Example/y\n(no excerpt)");
  EXPECT_EQ(r["answer"], "The notes.");
  EXPECT_EQ(r["answeredBy"], "auxiliary");
  EXPECT_EQ(r["note"], UNTRUSTED_NOTE);
  for (const auto& row : r["results"]) EXPECT_EQ(row["snippet"], "");

  // An empty message still counts as a failure and is reported under a general error name. With no
  // answer to replace them, the snippets must stay filled.
  sidecar->failure = "";
  Json kept = search({{"query", "q"}});
  EXPECT_EQ(kept["sidecarError"], "RuntimeError");
  EXPECT_EQ(kept["results"][0]["snippet"], "first text");
  EXPECT_FALSE(kept.contains("answer"));
}

TEST_F(WebSearchTest, FailuresAreNotRetriedAndNeverShowTheKey) {
  struct Case {
    ScriptedResponse answer;
    std::string error;
  };
  // The first body echoes the key and ends in spaces, so it checks both redaction and trimming.
  // The last is 65,537 bytes, one more than the bound.
  std::vector<Case> cases = {
      {ScriptedResponse::text(429, "slow " + kKey + "   "), "Exa search HTTP 429: slow [redacted-exa-key]"},
      {ScriptedResponse::text(200, "not json"), "Exa search returned a non-JSON or shapeless body"},
      {ScriptedResponse::json(200, {{"results", Json::array()}}), "Exa search returned no results"},
      {ScriptedResponse::text(200, std::string(65'537, ' ')), "Exa search response exceeded the 65536 byte bound"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    server.route("POST", "/search", c.answer);
    Json r = search({{"query", "q"}});
    EXPECT_EQ(r["error"], "Search request failed via Exa: " + c.error);
    EXPECT_EQ(r["provider"], "exa");
    EXPECT_EQ(r["results"], Json::array());
    // The counter rises by one for each case, so even the 429 is sent once, unlike the 503 that
    // web_extract retries.
    EXPECT_EQ(server.request_count(), ++sent) << c.error;
  }
}

TEST_F(WebSearchTest, ConnectionResetsAreRetriedUpToThreeSends) {
  // Two resets and then a good answer use up exactly the three sends allowed, so the search
  // succeeds on the last one.
  testing::RawHttpServer flaky({testing::RawStep::connection_reset(), testing::RawStep::connection_reset(),
                                testing::RawStep::response(200, exa_rows().dump(), {"Content-Type: application/json"})});
  use_base(flaky.base_url());
  Json r = search({{"query", "q"}});
  EXPECT_EQ(r["success"], true) << r;
  EXPECT_EQ(flaky.requests().size(), 3u);

  // Here every send is reset. The count of 3 shows that the retries end there and the connection
  // error is reported.
  testing::RawHttpServer dead({testing::RawStep::connection_reset()});
  use_base(dead.base_url());
  Json failed = search({{"query", "q"}});
  EXPECT_TRUE(text::starts_with(failed["error"].get<std::string>(), "Search request failed via Exa: Exa search connection error: "))
      << failed;
  EXPECT_EQ(dead.requests().size(), 3u);
}

TEST_F(WebSearchTest, QueryKeyAndAvailability) {
  EXPECT_EQ(search({{"query", "   "}})["error"], "query cannot be empty");
  // A key made of spaces counts as missing. The same reason must then come from the availability
  // check, the registry status and the tool's own result.
  context.keys.exa = "  ";
  const char* reason =
      "Web search needs an Exa API key. Add an Exa API key in Settings (or set EXA_API_KEY) to enable web_search.";
  EXPECT_EQ(exa_available(context).reason, reason);
  Json status;
  for (const auto& s : registry.statuses(&context))
    if (s["name"] == "web_search") status = s;
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["unavailableReason"], reason);
  // The tool function is called directly here, which shows that it refuses without a key by
  // itself, and the zero count below that it does so before sending anything.
  EXPECT_EQ(web_search_tool({{"query", "q"}}, context),
            Json({{"success", false}, {"error", reason}, {"query", "q"}, {"provider", "exa"}, {"results", Json::array()}}));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(WebSearchTest, BaseAddressDropsTrailingSlashes) {
  // Spaces and slashes are mixed at the end, so trimming the spaces has to come first for both
  // slashes to be found and dropped.
  use_base("  http://127.0.0.1:9// ");
  EXPECT_EQ(exa_base_url(), "http://127.0.0.1:9");
  // With the variable unset, the public service address is the default.
  env.set("EXA_BASE_URL", std::nullopt);
  EXPECT_EQ(exa_base_url(), "https://api.exa.ai");
}

}  // namespace
}  // namespace tolva::tools::web
