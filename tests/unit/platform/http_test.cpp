// The HTTP client against a scripted local server: requests and recorded headers,
// streamed events, error statuses and their texts, redirects, caps, time-outs,
// cancellation, proxies.
#include "platform/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace tolva::http {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedResponse;
using testing::StreamChunk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Sets (or, with nullptr, unsets) environment variables for one test and puts the
// previous values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Tests talk to 127.0.0.1 only; a proxy from the developer's shell must not interfere.
const ScopedEnv& no_proxies() {
  static ScopedEnv* env = new ScopedEnv({{"http_proxy", nullptr}, {"HTTP_PROXY", nullptr},
                                         {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                                         {"all_proxy", nullptr}, {"ALL_PROXY", nullptr}});
  return *env;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)no_proxies(); }
  std::string url(const std::string& path) const { return server.base_url() + path; }

  FakeHttpServer server;
  HttpClient client;
};

// Runs `fn`, expecting an HttpError, and returns it.
template <typename Fn>
HttpError catch_http_error(Fn&& fn) {
  try {
    fn();
  } catch (const HttpError& e) {
    return e;
  }
  ADD_FAILURE() << "no HttpError thrown";
  return HttpError(ErrorKind::Transport, "none");
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nothing listens there now
  return ntohs(addr.sin_port);
}

TEST_F(HttpClientTest, PostJsonRoundTrip) {
  ScriptedResponse answer = ScriptedResponse::json(200, Json{{"id", "resp_1"}});
  answer.headers = {{"X-Request-Id", "req-9"}};
  server.route("POST", "/v1/responses", answer);

  Response r = client.post_json(url("/v1/responses"), R"({"model":"m","input":"hé"})",
                                {{"Authorization", "Bearer sk-test"}, {"OpenAI-Beta", "x"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_text::parse(r.body).value_or(Json()), (Json{{"id", "resp_1"}}));
  EXPECT_EQ(r.headers.get("x-request-id"), "req-9");  // lookup ignores case
  EXPECT_EQ(r.effective_url, url("/v1/responses"));

  ASSERT_EQ(server.request_count(), 1u);
  auto req = server.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/responses");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(req.header("OpenAI-Beta"), "x");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_FALSE(req.has_header("Expect"));
  EXPECT_EQ(req.json(), (Json{{"model", "m"}, {"input", "hé"}}));

  // GET with a query; the path is recorded without it.
  server.route("GET", "/v1/models", ScriptedResponse::text(200, "ok"));
  EXPECT_EQ(client.get(url("/v1/models?limit=2")).body, "ok");
  EXPECT_EQ(server.requests().back().target, "/v1/models?limit=2");
}

TEST_F(HttpClientTest, ManyThreadsAtOnce) {
  server.route("POST", "/echo", ScriptedResponse::text(200, "fine"));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        try {
          if (client.post_json(url("/echo"), "{}").body == "fine") ++ok;
        } catch (...) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 30);
  EXPECT_EQ(server.request_count(), 30u);
}

// Events split across many small writes reach the handler while the stream is still
// open: the last event releases the stall that would otherwise hold the body open.
TEST_F(HttpClientTest, StreamedEventsArriveIncrementally) {
  std::string wire = testing::sse_stream({{"response.created", Json{{"type", "response.created"}}},
                                          {"response.output_text.delta", Json{{"delta", "Hé"}}},
                                          {"response.completed", Json{{"type", "response.completed"}}}});
  ScriptedResponse answer;
  answer.content_type = "text/event-stream";
  answer.chunks.emplace();
  for (size_t i = 0; i < wire.size(); i += 7) answer.chunks->push_back({wire.substr(i, 7), 2ms});
  answer.stall = true;
  server.route("POST", "/v1/responses", answer);

  std::vector<SseEvent> events;
  Options opt;
  opt.idle_timeout = 5s;  // turns a failure to deliver early into an error, not a hang
  Response r = client.stream_sse({"POST", url("/v1/responses"), {}, "{}"}, opt, [&](const SseEvent& e) {
    events.push_back(e);
    if (e.event == "response.completed") server.release_stalls();
    return true;
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "text/event-stream");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].event, "response.output_text.delta");
  EXPECT_EQ(events[1].data, R"({"delta":"Hé"})");
}

TEST_F(HttpClientTest, LinesAndEarlyStop) {
  server.route("GET", "/ndjson", ScriptedResponse::sse({"{\"a\":1}\n{\"b\"", ":2}\r\n{\"c\":3}"}));
  std::vector<std::string> lines;
  client.stream_lines({"GET", url("/ndjson"), {}, {}}, {}, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));

  // A handler that says stop ends the call normally even though the stream stalls.
  server.route("GET", "/stall", ScriptedResponse::sse({"data: 1\n\n"}, /*stall=*/true));
  int seen = 0;
  Response r = client.stream_sse({"GET", url("/stall"), {}, {}}, {}, [&](const SseEvent&) {
    ++seen;
    return false;
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(server.wait_for_client_disconnects(1));
}

// An error status never reaches the event parser; its body and headers travel in the
// error, and the texts take the shapes the error classifier reads.
TEST_F(HttpClientTest, ErrorStatusCarriesBodyAndHeaders) {
  ScriptedResponse denied = ScriptedResponse::text(401, "{\"error\":\"bad key sk-abc\xff\"}", "application/json");
  denied.headers = {{"Retry-After", "7"}};
  server.route("POST", "/v1/responses", denied);

  const Request req{"POST", url("/v1/responses"), {}, "{}"};
  HttpError plain = catch_http_error([&] { client.request(req); });
  bool handler_called = false;
  HttpError streamed = catch_http_error([&] {
    client.stream_sse(req, {}, [&](const SseEvent&) { return handler_called = true; });
  });
  EXPECT_FALSE(handler_called);
  for (const HttpError* e : {&plain, &streamed}) {
    EXPECT_EQ(e->kind(), ErrorKind::Status);
    EXPECT_EQ(e->status(), 401);
    EXPECT_EQ(e->body(), "{\"error\":\"bad key sk-abc\xff\"}");
    EXPECT_EQ(e->retry_after(), 7.0);
    EXPECT_STREQ(e->what(), "HTTP 401");  // never the body: it may echo secrets
    EXPECT_EQ(e->message("OpenAI"), "OpenAI HTTP 401: {\"error\":\"bad key sk-abc\xEF\xBF\xBD\"}");
    auto redact = [](std::string_view s) {
      std::string out(s);
      out.replace(out.find("sk-abc"), 6, "[redacted]");
      return out;
    };
    EXPECT_EQ(e->message("Anthropic", redact), "Anthropic HTTP 401: {\"error\":\"bad key [redacted]\xEF\xBF\xBD\"}");
  }

  // Asked not to throw, the same answer comes back as a response.
  Options lenient;
  lenient.throw_on_status = false;
  Response r = client.request(req, lenient);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.get("retry-after"), "7");
}

TEST(HttpError, RetryAfterForms) {
  struct Case {
    Headers headers;
    std::optional<double> want;
  };
  const Case cases[] = {
      {{{"retry-after", "20"}}, 20.0},
      {{{"Retry-After", " 1.5 "}}, 1.5},
      {{{"retry-after-ms", "250"}, {"retry-after", "9"}}, 0.25},
      {{{"retry-after-ms", "soon"}, {"retry-after", "9"}}, 9.0},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 0.0},  // a date in the past
      {{{"retry-after", "-3"}}, std::nullopt},
      {{{"retry-after", "later"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    HttpError e(429, c.headers, "", false);
    EXPECT_EQ(e.retry_after(), c.want) << (c.headers.empty() ? "" : c.headers.items().back().second);
  }
  // A date in the future counts down from now.
  char date[64];
  time_t later = std::time(nullptr) + 120;
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
  auto secs = HttpError(503, {{"Retry-After", date}}, "", false).retry_after();
  ASSERT_TRUE(secs.has_value());
  EXPECT_GT(*secs, 100.0);
  EXPECT_LE(*secs, 120.0);

  EXPECT_EQ(HttpError(ErrorKind::Stream, "boom").message("xAI"), "xAI stream error: boom");
  EXPECT_EQ(HttpError(ErrorKind::Cancelled, "stopped").message("OpenAI"), "OpenAI request cancelled");
}

TEST_F(HttpClientTest, RedirectsRefusedUnlessFollowed) {
  ScriptedResponse moved = ScriptedResponse::text(302, "");
  moved.headers = {{"Location", "/new"}};
  server.route("POST", "/old", moved);
  server.route("GET", "/new", ScriptedResponse::text(200, "landed"));

  HttpError e = catch_http_error([&] { client.post_json(url("/old"), "{}", {{"Authorization", "Bearer k"}}); });
  EXPECT_EQ(e.kind(), ErrorKind::Status);
  EXPECT_EQ(e.status(), 302);
  EXPECT_EQ(e.headers().get("location"), "/new");
  EXPECT_EQ(server.request_count(), 1u);

  Options follow;
  follow.follow_redirects = true;
  Response r = client.post_json(url("/old"), "{}", {}, follow);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "landed");
  EXPECT_EQ(r.effective_url, url("/new"));
  EXPECT_EQ(server.requests().back().method, "GET");
}

TEST_F(HttpClientTest, BodyCaps) {
  server.route("GET", "/big", ScriptedResponse::text(200, std::string(1000, 'x')));
  server.route("GET", "/big-error", ScriptedResponse::text(500, std::string(1000, 'e')));
  server.route("GET", "/big-event", ScriptedResponse::sse({"data: " + std::string(500, 'd') + "\n\n"}));
  Options opt;
  opt.max_body_bytes = 100;
  opt.max_error_body_bytes = 50;

  HttpError over = catch_http_error([&] { client.get(url("/big"), {}, opt); });
  EXPECT_EQ(over.kind(), ErrorKind::Transport);
  EXPECT_EQ(over.message("OpenAI"), "OpenAI request failed: response body larger than 100 bytes");

  Options cut = opt;
  cut.truncate_over_cap = true;
  Response r = client.get(url("/big"), {}, cut);
  EXPECT_EQ(r.body, std::string(100, 'x'));
  EXPECT_TRUE(r.truncated);

  HttpError err = catch_http_error([&] { client.get(url("/big-error"), {}, opt); });
  EXPECT_EQ(err.status(), 500);
  EXPECT_EQ(err.body(), std::string(50, 'e'));
  EXPECT_TRUE(err.body_truncated());

  HttpError event = catch_http_error([&] {
    client.stream_sse({"GET", url("/big-event"), {}, {}}, opt, [](const SseEvent&) { return true; });
  });
  EXPECT_EQ(event.kind(), ErrorKind::Stream);
  EXPECT_THAT(event.message("OpenAI"), StartsWith("OpenAI stream error: event larger than 100 bytes"));
}

// A listening socket that accepts connections (through the kernel's backlog) but
// never answers.
class MuteListener {
 public:
  MuteListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~MuteListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(HttpClientTest, IdleTimeouts) {
  Options opt;
  opt.idle_timeout = 300ms;
  auto ignore = [](const SseEvent&) { return true; };

  // No answer at all: the request failed.
  MuteListener mute;
  HttpError none = catch_http_error([&] { client.stream_sse({"GET", mute.url(), {}, {}}, opt, ignore); });
  EXPECT_EQ(none.kind(), ErrorKind::Transport);
  EXPECT_EQ(none.message("OpenAI"), "OpenAI request failed: timed out after 300 ms without data");

  // A 2xx answer that goes quiet, before or after its first event: the stream broke.
  ScriptedResponse silent;
  silent.content_type = "text/event-stream";
  silent.stall = true;
  server.route("GET", "/silent", silent);
  server.route("GET", "/stalled", ScriptedResponse::sse({"data: first\n\n"}, /*stall=*/true));
  for (const char* path : {"/silent", "/stalled"}) {
    HttpError e = catch_http_error([&] { client.stream_sse({"GET", url(path), {}, {}}, opt, ignore); });
    EXPECT_EQ(e.kind(), ErrorKind::Stream) << path;
    EXPECT_EQ(e.message("OpenAI"), "OpenAI stream error: timed out after 300 ms without data") << path;
  }
  EXPECT_TRUE(server.wait_for_client_disconnects(2));
}

TEST_F(HttpClientTest, StopDuringStalledStream) {
  server.route("POST", "/v1/responses", ScriptedResponse::sse({"data: first\n\n"}, /*stall=*/true));
  std::atomic<bool> stop{false};
  std::atomic<bool> got_event{false};
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    while (!got_event) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);  // let the stream sit idle first
    stopped_at = std::chrono::steady_clock::now();
    stop = true;
  });
  Options opt;
  opt.should_stop = [&] { return stop.load(); };
  HttpError e = catch_http_error([&] {
    client.stream_sse({"POST", url("/v1/responses"), {}, "{}"}, opt, [&](const SseEvent&) {
      got_event = true;
      return true;
    });
  });
  auto returned_at = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
  EXPECT_LT(returned_at - stopped_at, 1s);  // a generous "does not hang" bound
  EXPECT_TRUE(server.wait_for_client_disconnects(1));

  // A stop raised before the call sends nothing.
  stop = true;
  size_t before = server.request_count();
  EXPECT_EQ(catch_http_error([&] { client.get(url("/v1/responses"), {}, opt); }).kind(), ErrorKind::Cancelled);
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(HttpClientTest, HandlerExceptionPropagatesAndClosesStream) {
  server.route("GET", "/s", ScriptedResponse::sse({"data: x\n\n"}, /*stall=*/true));
  EXPECT_THROW(client.stream_sse({"GET", url("/s"), {}, {}}, {},
                                 [](const SseEvent&) -> bool { throw std::logic_error("parse failed"); }),
               std::logic_error);
  EXPECT_TRUE(server.wait_for_client_disconnects(1));
}

TEST_F(HttpClientTest, ConnectionRefused) {
  HttpError e = catch_http_error([&] { client.get("http://127.0.0.1:" + std::to_string(closed_port()) + "/x"); });
  EXPECT_EQ(e.kind(), ErrorKind::Transport);
  EXPECT_THAT(e.message("OpenAI"), StartsWith("OpenAI request failed: "));
  EXPECT_THAT(e.what(), StartsWith("request failed: "));
}

TEST_F(HttpClientTest, HeadersWithControlCharactersAreRefused) {
  for (const std::string& value : {"Bearer k\r\nX-Evil: 1"s, "Bearer k\n"s, "Bearer a\0b"s, "Bearer \x7f"s}) {
    try {
      client.get(url("/x"), {{"Authorization", value}});
      ADD_FAILURE() << "accepted a header with control characters";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("Authorization"));
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("Bearer")));
    }
  }
  EXPECT_THROW(client.get(url("/x"), {{"Bad Name", "v"}}), std::invalid_argument);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, ProxyVariablesHonoured) {
  server.route("GET", "http://vendor.invalid/v1/models", ScriptedResponse::text(200, "via proxy"));
  server.route("GET", "/direct", ScriptedResponse::text(200, "direct"));
  const std::string proxy = server.base_url();
  for (const char* variable : {"http_proxy", "HTTP_PROXY"}) {
    ScopedEnv env({{variable, proxy.c_str()}});
    EXPECT_EQ(client.get("http://vendor.invalid/v1/models").body, "via proxy") << variable;
    EXPECT_EQ(server.requests().back().target, "http://vendor.invalid/v1/models");
  }
  // no_proxy sends the request straight to the host, past an unusable proxy.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  for (const char* variable : {"http_proxy", "HTTP_PROXY"}) {
    ScopedEnv env({{variable, dead_proxy.c_str()}, {"no_proxy", "127.0.0.1"}});
    EXPECT_EQ(client.get(url("/direct")).body, "direct") << variable;
  }
}

TEST(CaBundle, SearchOrder) {
  {
    ScopedEnv env({{"SSL_CERT_FILE", "/tmp/custom-ca.pem"}});
    EXPECT_EQ(ca_bundle_path(), "/tmp/custom-ca.pem");
  }
  ScopedEnv env({{"SSL_CERT_FILE", nullptr}});
  std::error_code ec;
  bool system = std::filesystem::is_regular_file("/etc/ssl/certs/ca-certificates.crt", ec);
  EXPECT_EQ(ca_bundle_path(), system ? "/etc/ssl/certs/ca-certificates.crt" : "");
}

}  // namespace
}  // namespace tolva::http

namespace tolva::http {
namespace {

// A name pinned to an address reaches it without a look-up; a peer check that refuses
// the address stops the call before a byte is sent; the socket opener sees each
// connection first and may lead it elsewhere.
TEST_F(HttpClientTest, PinnedAddressesPeerCheckAndSocketOpener) {
  server.route("GET", "/pinned", ScriptedResponse::text(200, "here"));
  std::string url = "http://pinned.invalid:" + std::to_string(server.port()) + "/pinned";
  Options pinned;
  pinned.pinned_addresses = {"pinned.invalid:" + std::to_string(server.port()) + ":127.0.0.1"};
  EXPECT_EQ(HttpClient().get(url, {}, pinned).body, "here");

  std::atomic<int> checked{0};
  Options refused = pinned;
  refused.peer_check = [&](const ::sockaddr* address, unsigned) {
    ++checked;
    return address->sa_family != AF_INET;
  };
  HttpError e = catch_http_error([&] { HttpClient().get(url, {}, refused); });
  EXPECT_EQ(e.kind(), ErrorKind::Transport);
  EXPECT_GE(checked.load(), 1);
  EXPECT_EQ(server.request_count(), 1u);

  // Led from a closed port to the server's.
  Options led;
  led.open_socket = [&](int family, int socktype, int protocol, ::sockaddr* address, unsigned*) {
    reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(static_cast<uint16_t>(server.port()));
    return ::socket(family, socktype | SOCK_CLOEXEC, protocol);
  };
  EXPECT_EQ(HttpClient().get("http://127.0.0.1:" + std::to_string(closed_port()) + "/pinned", {}, led).body, "here");
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace tolva::http
