// web_extract through dispatch against a fake server reached only through the test
// seams: redirects checked hop by hop, connections only to approved addresses, body
// limits and charsets, retries, the content window, notes mode and stops.
#include <chrono>
#include <thread>

#include "platform/text.h"
#include "support/raw_http_server.h"
#include "web_tool_fixture.h"

namespace tolva::tools::web {
namespace {

using testing::ScriptedResponse;
using namespace std::chrono_literals;

// The body stays empty and only Location matters. The 302 default is the status that the "HTTP
// Error 302" texts expected below carry.
ScriptedResponse redirect(const std::string& location, int status = 302) {
  ScriptedResponse r = ScriptedResponse::text(status, "");
  r.headers.emplace_back("Location", location);
  return r;
}

ScriptedResponse html(const std::string& body) { return ScriptedResponse::text(200, body, "text/html"); }

TEST_F(WebToolTest, RedirectToAPrivateAddressFailsBeforeItIsRequested) {
  struct Case {
    std::string last_hop;
    std::string_view refusal;
  };
  // One last hop is a literal private address and the other a host name, so each is refused with
  // its own message: the first from the URL alone, the second after its look-up.
  for (const Case& c : {Case{"http://10.0.0.5/secret", PRIVATE_TARGET_ERROR},
                        Case{"http://inside.example/secret", PRIVATE_RESOLVE_ERROR}}) {
    server.route("GET", "/r1", redirect("http://b.example/r2"));
    server.route("GET", "/r2", redirect(c.last_hop));
    // The count runs on across both turns of the loop, so the test compares the difference. Two
    // new requests are /r1 and /r2; a third would mean the refused hop had been contacted.
    size_t before = server.request_count();
    Json r = extract({{"url", "http://a.example/r1"}});
    EXPECT_EQ(r["error"], "Fetch failed: HTTP Error 302: " + std::string(c.refusal)) << c.last_hop;
    EXPECT_EQ(server.request_count() - before, 2u) << c.last_hop;
    EXPECT_FALSE(r["success"]);
  }
  for (const auto& p : paths()) EXPECT_NE(p, "/secret");
}

TEST_F(WebToolTest, ConnectsOnlyToTheAddressesTheCheckApproved) {
  // Public at the check, loopback at any later look-up.
  net->answers["rebind.example"] = {{"93.184.216.20"}, {"127.0.0.1"}};
  server.route("GET", "/", html("<p>hello</p>"));
  Json r = extract({{"url", "http://rebind.example/"}});
  // With no connection opened this loop would pass without checking anything. The request count of
  // 1 below proves that one was made, and so that it went to the first answer.
  for (const auto& a : net->opened_addresses()) EXPECT_EQ(a, "93.184.216.20");
  EXPECT_EQ(server.request_count(), 1u);
  // The final URL's own check sees the second answer and refuses the page.
  EXPECT_EQ(r["error"], PRIVATE_RESOLVE_ERROR);
  EXPECT_EQ(r["finalUrl"], "http://rebind.example/");
}

TEST_F(WebToolTest, AFailedLookUpFailsTheFetchWithoutAnotherLookUp) {
  Json r = extract({{"url", "http://nowhere.example/"}});
  // Only the prefix is compared, since the rest is the look-up's own error text. The two checks
  // below show that the failure comes before any connection is opened.
  EXPECT_TRUE(text::starts_with(r["error"].get<std::string>(), "Fetch failed: ")) << r;
  EXPECT_TRUE(net->opened_addresses().empty());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(WebToolTest, TenRedirectsAreFollowedAndElevenFail) {
  // Odd hops send a relative Location, resolved against the hop's own URL.
  for (int i = 0; i < 11; ++i) {
    std::string next = "/h" + std::to_string(i + 1);
    server.route("GET", "/h" + std::to_string(i), redirect(i % 2 ? next : "http://site.example" + next));
  }
  server.route("GET", "/h11", html("<p>end</p>"));
  // Starting at /h1, the hops /h1 to /h10 each redirect once, which makes exactly ten before /h11
  // answers with the page.
  Json ten = extract({{"url", "http://site.example/h1"}});
  EXPECT_EQ(ten["content"], "end") << ten;
  EXPECT_EQ(ten["finalUrl"], "http://site.example/h11");
  // Starting one hop earlier adds an eleventh redirect. The chain itself is sound and ends in a
  // page, so the count alone causes this failure.
  Json eleven = extract({{"url", "http://site.example/h0"}});
  EXPECT_TRUE(text::starts_with(eleven["error"].get<std::string>(), "Fetch failed: HTTP Error 302: too many"))
      << eleven;
}

TEST_F(WebToolTest, BodiesByTypeSizeAndCharset) {
  // One byte over the 3,000,000 limit is the smallest body that must be cut. It is still a
  // success: the metadata reports 3,000,000 bytes read and sets truncatedBytes.
  server.route("GET", "/big", ScriptedResponse::text(200, std::string(3'000'001, 'a')));
  // These six bytes are Cyrillic letters in windows-1251 and not valid UTF-8, so the expected word
  // appears only if the charset parameter of the header is used for decoding.
  server.route("GET", "/cyr",
               ScriptedResponse::text(200, "<p>\xCF\xF0\xE8\xE2\xE5\xF2</p>", "text/html; charset=windows-1251"));
  server.route("GET", "/pdf", ScriptedResponse::text(200, "%PDF-1.4", "application/pdf"));
  server.route("GET", "/png", ScriptedResponse::text(200, "\x89PNG", "image/png"));
  // The raw step is given no header list, so this page arrives without a Content-Type. It needs
  // its own server, hence the separate public address mapped to that server's port.
  testing::RawHttpServer bare_server({testing::RawStep::response(200, "<title>T</title><p>a &amp; b</p>")});
  net->answers["bare.example"] = {{"93.184.216.30"}};
  net->port_for["93.184.216.30"] = bare_server.port();

  Json big = extract({{"url", "http://site.example/big"}});
  EXPECT_EQ(big["metadata"], Json({{"status", 200}, {"contentType", "text/plain"}, {"bytesRead", 3'000'000},
                                   {"truncatedBytes", true}}));
  // Characters are counted before the content window is applied, so this is the whole kept body
  // and not the part returned in content.
  EXPECT_EQ(big["originalChars"], 3'000'000);

  EXPECT_EQ(extract({{"url", "http://site.example/cyr"}})["content"], "\u041f\u0440\u0438\u0432\u0435\u0442");

  Json pdf = extract({{"url", "http://site.example/pdf"}});
  EXPECT_TRUE(text::starts_with(pdf["error"].get<std::string>(), "web_extract cannot read PDFs.")) << pdf;
  EXPECT_EQ(pdf["contentType"], "application/pdf");
  EXPECT_EQ(pdf["finalUrl"], "http://site.example/pdf");

  EXPECT_EQ(extract({{"url", "http://site.example/png"}})["error"], "Unsupported content type: image/png");

  Json bare = extract({{"url", "http://bare.example/"}});
  // A missing type is reported as null, yet the body is read as HTML: the title is taken out and
  // &amp; decoded. Treated as plain text, it would have kept its tags and references.
  EXPECT_EQ(bare["content"], "a & b") << bare;
  EXPECT_EQ(bare["title"], "T");
  EXPECT_TRUE(bare["contentType"].is_null());
}

TEST_F(WebToolTest, TransientStatusesAreRetriedOthersAreNot) {
  // Two 503 answers followed by a page need three sends, so the count of 3 shows that each busy
  // answer led to one more try.
  server.route_sequence("GET", "/flaky",
                        {ScriptedResponse::text(503, "busy"), ScriptedResponse::text(503, "busy"), html("<p>ok</p>")});
  Json ok = extract({{"url", "http://site.example/flaky"}});
  EXPECT_EQ(ok["content"], "ok") << ok;
  EXPECT_EQ(server.request_count(), 3u);

  server.route("GET", "/gone", ScriptedResponse::text(404, "no"));
  Json gone = extract({{"url", "http://site.example/gone"}});
  EXPECT_EQ(gone["error"], "Fetch failed: HTTP Error 404: Not Found");
  // The count still includes the three sends for /flaky, so 4 means that the 404 was asked for
  // once and taken as final.
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(WebToolTest, ContentWindowFollowsOffsetAndLimit) {
  std::string page;
  // Ten letters 4,500 times give 45,000 characters. The default window returns 20,000 and points
  // to 20,000 as the next offset; starting at 40,000 leaves 5,000, so nothing follows and
  // nextOffset is absent.
  for (int i = 0; i < 4'500; ++i) page += "abcdefghij";
  server.route("GET", "/long", ScriptedResponse::text(200, page));
  Json first = extract({{"url", "http://site.example/long"}});
  EXPECT_EQ(first["contentChars"], 20'000);
  EXPECT_EQ(first["truncated"], true);
  EXPECT_EQ(first["nextOffset"], 20'000);
  EXPECT_FALSE(first.contains("offset"));

  Json last = extract({{"url", "http://site.example/long"}, {"offset", 40'000}});
  EXPECT_EQ(last["contentChars"], 5'000);
  EXPECT_EQ(last["truncated"], false);
  EXPECT_FALSE(last.contains("nextOffset"));
  EXPECT_EQ(last["offset"], 40'000);
  EXPECT_EQ(last["content"], page.substr(40'000));

  // A limit of 10 is raised to the smallest window, 1,000 characters, rather than refused.
  EXPECT_EQ(extract({{"url", "http://site.example/long"}, {"limit", 10}})["contentChars"], 1'000);
}

TEST_F(WebToolTest, NotesModeSendsThePageToTheSidecar) {
  with_sidecar();
  server.route("GET", "/short", html("<title>Short</title><p>Body text.</p>"));
  // The sidecar is given at most 80,000 characters of a page. With 85,000 the text is cut, the
  // request says so, and nextOffset tells the caller where the unread 5,000 begin.
  std::string long_page(85'000, 'x');
  server.route("GET", "/long", ScriptedResponse::text(200, long_page));

  Json notes = extract({{"url", "http://site.example/short"}, {"prompt", " list it "}});
  // An assertion that stops the test is needed here, because the lines below index into calls. The
  // prompt's outer spaces must be gone from the instruction sent.
  ASSERT_EQ(sidecar->calls.size(), 1u);
  EXPECT_EQ(sidecar->calls[0].task, "web_extract");
  EXPECT_EQ(sidecar->calls[0].max_tokens, 1200);
  EXPECT_EQ(sidecar->calls[0].user,
            "Instruction: list it\n\nPage: Short (http://site.example/short)\n\nPage text:\nBody text.");
  EXPECT_EQ(notes["mode"], "notes");
  EXPECT_EQ(notes["content"], "The notes.");
  EXPECT_EQ(notes["readChars"], 10);
  EXPECT_EQ(notes["answeredBy"], "auxiliary");
  EXPECT_EQ(notes["note"], UNTRUSTED_NOTE);

  Json long_notes = extract({{"url", "http://site.example/long"}});
  ASSERT_EQ(sidecar->calls.size(), 2u);
  EXPECT_TRUE(text::starts_with(sidecar->calls[1].user, "Instruction: Return the page's main content"));
  // A plain text page has no title, which leaves two spaces between "Page:" and the bracketed URL.
  // With no prompt given, the default instruction is used.
  EXPECT_NE(sidecar->calls[1].user.find("\nPage:  (http://site.example/long)\n(page text is truncated)\n\nPage text:\n"),
            std::string::npos);
  EXPECT_EQ(long_notes["readChars"], 80'000);
  EXPECT_EQ(long_notes["nextOffset"], 80'000);

  // When the sidecar fails, the page is still returned in raw mode. The window is then the usual
  // 20,000, and nextOffset must follow it and not the 80,000 the sidecar was offered, or the
  // caller would skip text.
  sidecar->failure = "helper down";
  Json raw = extract({{"url", "http://site.example/long"}});
  EXPECT_EQ(raw["sidecarError"], "helper down");
  EXPECT_EQ(raw["mode"], "raw");
  EXPECT_EQ(raw["contentChars"], 20'000);
  EXPECT_EQ(raw["nextOffset"], 20'000);
}

TEST_F(WebToolTest, RawModeWithAPromptSaysItWasIgnored) {
  server.route("GET", "/", html("<p>x</p>"));
  // No sidecar is set up in this test, so nothing can act on the prompt. The call still succeeds
  // in raw mode and flags the unused argument.
  Json r = extract({{"url", "http://site.example/"}, {"prompt", "what?"}});
  EXPECT_EQ(r["promptIgnored"], true);
  EXPECT_EQ(r["mode"], "raw");
}

TEST_F(WebToolTest, AStopKeepsFinishedPagesAndMarksTheRestInterrupted) {
  server.route("GET", "/one", html("<p>one</p>"));
  ScriptedResponse stall = ScriptedResponse::text(200, "", "text/html");
  // Part of the body is sent before the stall, so the stop lands in the middle of a page. That
  // partial text must not count as an extracted page.
  stall.chunks = std::vector<testing::StreamChunk>{{"<p>partial", 0ms}};
  stall.stall = true;
  server.route("GET", "/two", stall);
  // The stopper thread writes the flag while the extraction reads it, hence the atomic. Shared
  // ownership keeps it alive for the callback stored in context.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  context.services.interrupt_check = [stopped] { return stopped->load(); };
  std::thread stopper([&] {
    // The second request is the one for /two, so the stop is raised after /one has been served and
    // before /three is asked for.
    if (server.wait_for_requests(2, 30s)) stopped->store(true);
  });
  // The second page never ends on its own: only the stop can end this call.
  Json r = extract({{"urls", {"http://site.example/one", "http://site.example/two", "http://site.example/three"}}});
  // The join has to come before the ASSERT below, which returns on failure: destroying a thread
  // that is still joinable would end the whole process.
  stopper.join();
  server.release_stalls();
  ASSERT_EQ(r["results"].size(), 3u);
  EXPECT_EQ(r["results"][0]["content"], "one");
  for (int i : {1, 2}) {
    EXPECT_EQ(r["results"][i]["error"], "Interrupted by user.") << i;
    EXPECT_EQ(r["results"][i]["interrupted"], true);
  }
  EXPECT_EQ(r["status"], "interrupted");
  EXPECT_EQ(r["interrupted"], true);
  EXPECT_EQ(r["pagesExtracted"], 1);
  // One finished page is enough for success, even though the status of the call is interrupted.
  EXPECT_EQ(r["success"], true);
  for (const auto& p : paths()) EXPECT_NE(p, "/three");
}

TEST_F(WebToolTest, UrlArguments) {
  server.route("GET", "/", html("<p>x</p>"));
  Json six = extract({{"urls", {"http://a.example/1", "http://a.example/2", "http://a.example/3",
                                "http://a.example/4", "http://a.example/5", "http://a.example/6"}}});
  // The duration differs from run to run, so it is removed before the whole object is compared.
  // Six URLs are refused as a set, with no results for the first five.
  six.erase("durationMs");
  EXPECT_EQ(six, Json({{"success", false}, {"error", "web_extract accepts at most 5 URLs per call"},
                       {"results", Json::array()}}));
  EXPECT_EQ(extract({{"urls", {"http://a.example/", 3}}})["error"], "urls must contain only URL strings");
  EXPECT_EQ(extract({{"url", 7}})["error"], "url must contain only URL strings");
  EXPECT_EQ(extract({{"url", "  "}})["error"],
            "web_extract needs a URL: pass {\"url\": \"https://...\"} or {\"urls\": [\"https://...\", ...]}");

  // The same URL in both keys is fetched once; one URL puts its page on top as well.
  Json once = extract({{"url", " http://site.example/ "}, {"urls", {"http://site.example/"}}});
  // The count covers the whole test, so 1 also shows that none of the refused calls above sent a
  // request. The two spellings match once the outer spaces are trimmed.
  EXPECT_EQ(server.request_count(), 1u);
  ASSERT_EQ(once["results"].size(), 1u);
  EXPECT_EQ(once["content"], "x");
  EXPECT_EQ(once["url"], "http://site.example/");
  EXPECT_EQ(once["source"], "site.example");
  EXPECT_EQ(once["pagesExtracted"], 1);

  // Two pages: no page keys on top.
  Json two = extract({{"urls", {"http://site.example/", "http://10.0.0.1/"}}});
  EXPECT_FALSE(two.contains("content"));
  EXPECT_EQ(two["results"][1]["error"], PRIVATE_TARGET_ERROR);
  // A refused page does not fail the call as long as another page was read; its error stays in its
  // own result.
  EXPECT_EQ(two["success"], true);
}

}  // namespace
}  // namespace tolva::tools::web
