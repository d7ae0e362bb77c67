// The stdio host over real pipes, in process: framing, dispatch and requests to the
// main process, with a scripted handler in place of the backend.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "host/jsonrpc.h"
#include "host/server.h"
#include "support/line_reader.h"

namespace tolva::host {
namespace {

using namespace std::chrono_literals;
using testing::LineReader;

// Stands in for the backend: each test puts its functions in the map, and a name not found there
// throws the error that the client sees as code -32601.
class ScriptedHandler : public RequestHandler {
 public:
  // Fill this before start(): the server calls handle() from its own threads, and nothing locks
  // the map.
  std::map<std::string, std::function<Json(const Json&)>> methods;
  Json handle(const std::string& method, const Json& params) override {
    auto it = methods.find(method);
    if (it == methods.end()) throw RpcError(METHOD_NOT_FOUND, "Method not found: " + method);
    return it->second(params);
  }
};

// Runs a server on its own thread between two pipes, with the test as its client. A test scripts
// the handler, calls start(), then exchanges lines through send() and frame(). The harness owns
// all four pipe ends and closes them itself.
class HostHarness {
 public:
  explicit HostHarness(double main_timeout = 240.0, size_t max_line_bytes = MAX_FRAME_BYTES) {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of any program started meanwhile; a stray copy of the
    // write end would hold back the end of input.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    server_fd_in_ = in[0];
    server_fd_out_ = out[1];
    Server::Options options;
    options.in_fd = in[0];
    options.out_fd = out[1];
    options.main_timeout_seconds = main_timeout;
    options.max_line_bytes = max_line_bytes;
    server_ = Server::create(options, [this](NotifyFn, CallMainFn call_main) {
      auto handler = std::make_unique<ScriptedHandler>();
      // Ownership goes to the server, so this plain pointer is good only while the server keeps
      // the handler. It is set during create(), which is why tests can script methods right after
      // construction.
      handler_ = handler.get();
      call_main_ = std::move(call_main);
      return handler;
    });
    reader_ = std::make_unique<LineReader>(from_server_);
  }
  ~HostHarness() {
    // The order matters: closing the input lets run() return, join() waits for that, and only then
    // are the descriptors closed that the loop was using.
    close_input();
    if (loop_.joinable()) loop_.join();
    ::close(from_server_);
    ::close(server_fd_in_);
    ::close(server_fd_out_);
  }
  void start() {
    // The status is written on the loop thread, so read exit_status_ only after join().
    loop_ = std::thread([this] { exit_status_ = server_->run(); });
  }
  // A failed ASSERT here records the failure and leaves send() only; the calling test carries on.
  void send(const std::string& bytes) { ASSERT_TRUE(testing::write_all(to_server_, bytes)); }
  void close_input() {
    if (to_server_ >= 0) ::close(to_server_);
    // Marks the end as closed, so that the destructor does not close the same number again after
    // it may have been reused for another descriptor.
    to_server_ = -1;
  }
  std::optional<Json> frame(std::chrono::milliseconds timeout = 30s) {
    auto line = reader_->next(timeout);
    if (!line) return std::nullopt;
    EXPECT_TRUE(testing::is_ascii(*line)) << *line;
    auto parsed = json_text::parse(*line);
    EXPECT_TRUE(parsed.has_value()) << *line;
    return parsed;
  }
  // The next line as written, unparsed.
  std::optional<std::string> raw(std::chrono::milliseconds timeout = 30s) { return reader_->next(timeout); }
  // Returns only once run() has ended, so close the input or send shutdown first. The destructor
  // then finds nothing left to join.
  void join() { loop_.join(); }

  ScriptedHandler* handler_ = nullptr;
  // Lets a scripted method send a request to the main process, whose part the test plays.
  CallMainFn call_main_;
  std::shared_ptr<Server> server_;
  int exit_status_ = -1;

 private:
  int to_server_ = -1, from_server_ = -1, server_fd_in_ = -1, server_fd_out_ = -1;
  std::unique_ptr<LineReader> reader_;
  std::thread loop_;
};

TEST(Host, FramingErrorsAndUnknownMethods) {
  HostHarness h;
  h.handler_->methods["echo"] = [](const Json& p) { return p; };
  h.start();
  // Blank lines get no answer: the first frame read below already belongs to the array.
  h.send("\n   \n\t\n");
  h.send("[1,2]\n");
  auto invalid = h.frame();
  ASSERT_TRUE(invalid);
  EXPECT_EQ(json_text::wire(*invalid), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})");
  h.send("{\"id\": 3, \"method\": \n");
  auto parse = h.frame();
  ASSERT_TRUE(parse);
  // The text contains id 3, but the line never parsed, so the answer carries a null id.
  EXPECT_TRUE((*parse)["id"].is_null());
  EXPECT_EQ((*parse)["error"]["code"], -32700);
  // rfind from position 0 is a prefix check; the parser's own wording after it is left open.
  EXPECT_EQ((*parse)["error"]["message"].get<std::string>().rfind("Parse error: ", 0), 0u);
  // Invalid UTF-8 is a parse error too, not a crash.
  h.send("{\"id\":4,\"method\":\"echo\",\"params\":{\"a\":\"\xff\"}}\n");
  auto bad_bytes = h.frame();
  ASSERT_TRUE(bad_bytes);
  EXPECT_EQ((*bad_bytes)["error"]["code"], -32700);
  h.send("{\"jsonrpc\":\"2.0\",\"method\":\"nope\"}\n");  // no id: never answered
  h.send("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"nope\"}\n");
  auto unknown = h.frame();
  ASSERT_TRUE(unknown);
  // Reading id 7 here also shows that the call without an id got no answer, since its answer would
  // have come first.
  EXPECT_EQ(json_text::wire(*unknown),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: nope"}})");
  // An object with an id but neither method, result nor error is ignored.
  h.send("{\"id\": 9}\n");
  h.send("{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"echo\",\"params\":{\"t\":\"\xc3\xa9\xf0\x9f\x98\x80\"}}\n");
  auto echo = h.frame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(json_text::wire(*echo), R"({"jsonrpc":"2.0","id":"s","result":{"t":"\u00e9\ud83d\ude00"}})");
  h.close_input();
  h.join();
  // The end of input is a normal way to stop, with status 0.
  EXPECT_EQ(h.exit_status_, 0);
}

// A line is exactly one JSON value: a NUL byte does not end it early, so nothing
// after it is executed or silently dropped.
TEST(Host, ALineWithANulByteIsAParseErrorAndRunsNothing) {
  HostHarness h;
  // Atomic because the handler counts on a server thread while the test reads here.
  std::atomic<int> calls{0};
  h.handler_->methods["settings/set"] = [&](const Json&) {
    ++calls;
    return Json::object();
  };
  h.handler_->methods["ping"] = [](const Json&) { return Json("pong"); };
  h.start();
  // Built by length, since a string made from a plain literal would stop at the NUL.
  const std::string nul(1, '\0');
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","id":70,"method":"ping"})" + nul + R"({"jsonrpc":"2.0","id":71,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":72,"method":"settings/set","params":{"k":1}})" + nul + "garbage",
      R"({"jsonrpc":"2.0","id":73,"method":"settings/set","params":{"k":")" + nul + R"("}})",
  };
  // If the NUL ended a line early, the first row would answer id 70 and the second would run
  // settings/set. Each row must instead give one parse error with a null id.
  for (const auto& line : lines) {
    h.send(line + "\n");
    auto reply = h.frame();
    ASSERT_TRUE(reply);
    EXPECT_TRUE((*reply)["id"].is_null()) << reply->dump();
    EXPECT_EQ((*reply)["error"]["code"], -32700);
    EXPECT_EQ((*reply)["error"]["message"].get<std::string>().rfind("Parse error: ", 0), 0u);
  }
  // Nothing else was answered or run: the next answer is this ping's.
  h.send(R"({"jsonrpc":"2.0","id":74,"method":"ping"})" "\n");
  auto next = h.frame();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["id"], 74);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Host, NumericIdsComeBackAsSent) {
  HostHarness h;
  h.handler_->methods["ping"] = [](const Json&) { return Json("pong"); };
  h.handler_->methods["fail"] = [](const Json&) -> Json { throw RpcError(-32602, "bad"); };
  h.start();
  // Each id would change if it went through a number type: 1e2 could become 100, 1.50 lose its
  // zero, and 9007199254740993, which is 2^53 + 1, does not fit a double. Both methods are used so
  // that results and errors are covered.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"18446744073709551616", "ping"},  // beyond 64 bits
      {"-18446744073709551617", "fail"},
      {"1e2", "ping"},
      {"1.50", "fail"},
      {"-0", "ping"},
      {"7", "ping"},
      {"9007199254740993", "ping"},
  };
  for (const auto& [id, method] : cases) {
    h.send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"}\n");
    // Compared as raw text, because parsing the answer could round the id and hide a change.
    auto line = h.raw();
    ASSERT_TRUE(line) << id;
    EXPECT_EQ(line->rfind(R"({"jsonrpc":"2.0","id":)" + id + ",", 0), 0u) << *line;
    EXPECT_TRUE(json_text::parse(*line)) << *line;
  }
  h.send(R"({"jsonrpc":"2.0","id":12345678901234567890123,"method":"shutdown"})" "\n");
  // No shutdown method is scripted, so the server answers this itself and must keep the long id
  // there too.
  EXPECT_EQ(h.raw(), R"({"jsonrpc":"2.0","id":12345678901234567890123,"result":{"ok":true}})");
}

// An over-long line is refused once, naming the limit; its bytes are dropped up to
// its line feed, however they arrive, and the next line is read as usual.
TEST(Host, OverLongLinesAreRefusedAndSkipped) {
  HostHarness h(240.0, 1000);
  h.handler_->methods["echo"] = [](const Json& p) { return p; };
  h.start();
  const std::string big = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"t":")" + std::string(5000, 'x') + "\"}}";
  // The 5058 bytes go out in eight writes. The limit of 1000 is passed in the second, long before
  // the line feed, yet only one refusal may come.
  for (size_t off = 0; off < big.size(); off += 700) h.send(big.substr(off, 700));
  // The leading line feed ends the over-long line; what follows it is a request of its own.
  h.send("\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"echo\",\"params\":{\"t\":\"ok\"}}\n");
  EXPECT_EQ(h.raw(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: line longer than the limit of 1000 bytes"}})");
  EXPECT_EQ(h.raw(), R"({"jsonrpc":"2.0","id":2,"result":{"t":"ok"}})");
  // Complete in one write, and right at the limit.
  const std::string at_limit = R"({"id":3,"method":"echo","params":{"t":")" +
                               std::string(1000 - 42, 'y') + "\"}}";
  // The text around the y's takes 39 bytes before and 3 after, so 42 + 958 = 1000. The line feed
  // is not counted against the limit.
  ASSERT_EQ(at_limit.size(), 1000u);
  h.send(big + "\n" + at_limit + "\n");
  auto refused = h.frame();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["code"], -32600);
  auto kept = h.frame();
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["id"], 3);
}

TEST(Host, HandlerFailuresBecomeErrorFrames) {
  HostHarness h;
  // The code, message and data of an RpcError all reach the client unchanged.
  h.handler_->methods["bad"] = [](const Json&) -> Json { throw RpcError(-32602, "key is required", Json{{"k", 1}}); };
  // Another exception type becomes code -32603 with its what() text as the message.
  h.handler_->methods["boom"] = [](const Json&) -> Json { throw std::runtime_error("disk on fire"); };
  h.handler_->methods["null"] = [](const Json& p) { return Json{{"params", p}}; };
  h.start();
  h.send("{\"id\":1,\"method\":\"bad\"}\n");
  auto bad = h.frame();
  ASSERT_TRUE(bad);
  EXPECT_EQ(json_text::wire(*bad),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"key is required","data":{"k":1}}})");
  h.send("{\"id\":2,\"method\":\"boom\"}\n");
  auto boom = h.frame();
  ASSERT_TRUE(boom);
  EXPECT_EQ(json_text::wire(*boom), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"disk on fire"}})");
  h.send("{\"id\":3,\"method\":\"null\"}\n");
  auto null_params = h.frame();
  ASSERT_TRUE(null_params);
  // Missing params reach the handler as null, not as an empty object, so handlers must cope with
  // null.
  EXPECT_TRUE((*null_params)["result"]["params"].is_null());
}

TEST(Host, MainRequestsAreAnsweredByIdAndTimeOut) {
  HostHarness h(0.3);
  // The handler waits inside call_main_ until the test answers as the main process, so each round
  // reads the outgoing request before the handler's own reply.
  h.handler_->methods["ask"] = [&h](const Json& p) {
    return h.call_main_(json_text::get_string(p, "method"), Json{{"q", 1}});
  };
  h.start();
  h.send("{\"id\":1,\"method\":\"ask\",\"params\":{\"method\":\"artifacts/open\"}}\n");
  auto request = h.frame();
  ASSERT_TRUE(request);
  // The host's own requests count up from 1000000, so the later rounds here answer 1000001,
  // 1000002 and 1000003.
  EXPECT_EQ(json_text::wire(*request),
            R"({"jsonrpc":"2.0","id":1000000,"method":"artifacts/open","params":{"q":1}})");
  h.send("{\"jsonrpc\":\"2.0\",\"id\":1000000,\"result\":{\"opened\":true}}\n");
  auto answered = h.frame();
  ASSERT_TRUE(answered);
  EXPECT_EQ(json_text::wire(*answered), R"({"jsonrpc":"2.0","id":1,"result":{"opened":true}})");

  // An error answer fails the call with its message, or a fixed text when empty.
  h.send("{\"id\":2,\"method\":\"ask\",\"params\":{\"method\":\"browser/click\"}}\n");
  // This frame is the request to the main process; the reply to id 2 comes only after the error is
  // sent back.
  ASSERT_TRUE(h.frame());
  h.send("{\"jsonrpc\":\"2.0\",\"id\":1000001,\"error\":{\"code\":1,\"message\":\"no window\"}}\n");
  auto failed = h.frame();
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"]["message"], "no window");
  h.send("{\"id\":3,\"method\":\"ask\",\"params\":{\"method\":\"browser/click\"}}\n");
  ASSERT_TRUE(h.frame());
  h.send("{\"jsonrpc\":\"2.0\",\"id\":1000002,\"error\":{\"code\":1}}\n");
  auto empty_error = h.frame();
  ASSERT_TRUE(empty_error);
  EXPECT_EQ((*empty_error)["error"]["message"], "main process request failed");

  // Unanswered: times out with the fixed text; the late answer is dropped.
  h.send("{\"id\":4,\"method\":\"ask\",\"params\":{\"method\":\"artifacts/open\"}}\n");
  // The request is read but left unanswered, so after 0.3 seconds the next frame is the time-out
  // error.
  ASSERT_TRUE(h.frame());
  auto timed_out = h.frame();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ((*timed_out)["error"]["message"], "Timed out waiting for main process response to artifacts/open");
  h.send("{\"jsonrpc\":\"2.0\",\"id\":1000003,\"result\":{}}\n");
  // A late answer matches no waiting call and must not bring out a second reply for id 4.
  EXPECT_FALSE(h.frame(300ms));
}

TEST(Host, UserInteractionRequestsHaveNoTimeOut) {
  HostHarness h(0.2);
  h.handler_->methods["ask"] = [&h](const Json&) { return h.call_main_("permission/request", Json::object()); };
  h.start();
  h.send("{\"id\":1,\"method\":\"ask\"}\n");
  ASSERT_TRUE(h.frame());
  EXPECT_FALSE(h.frame(600ms));  // well past the 0.2 s default: still waiting
  h.send("{\"jsonrpc\":\"2.0\",\"id\":1000000,\"result\":{\"approved\":true}}\n");
  auto answered = h.frame();
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["result"]["approved"], true);
}

TEST(Host, InterruptRunsWhileAWorkerIsBusyAndShutdownStopsReading) {
  HostHarness h;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  h.handler_->methods["chat/prompt"] = [&](const Json&) {
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers both orders: if the interrupt runs first, released is already true and
    // the wait ends at once.
    cv.wait(lock, [&] { return released; });
    return Json{{"done", true}};
  };
  h.handler_->methods["chat/interrupt"] = [&](const Json&) {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
    return Json{{"interrupted", true}};
  };
  h.start();
  // If the two ran one after the other, the prompt would wait for good and the frames below would
  // time out.
  h.send("{\"id\":1,\"method\":\"chat/prompt\"}\n{\"id\":2,\"method\":\"chat/interrupt\"}\n");
  // The turn can only end once the interrupt ran beside it; once released, either
  // answer may be written first.
  auto first = h.frame();
  auto second = h.frame();
  ASSERT_TRUE(first && second);
  std::set<int> ids{(*first)["id"].get<int>(), (*second)["id"].get<int>()};
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
  // Both lines arrive in one write, so the second may already be in the server's buffer; it must
  // still go unanswered.
  h.send("{\"id\":3,\"method\":\"shutdown\"}\n{\"id\":4,\"method\":\"chat/interrupt\"}\n");
  auto shutdown = h.frame();
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(json_text::wire(*shutdown), R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})");
  h.join();  // returns with the input still open
  EXPECT_EQ(h.exit_status_, 0);
  EXPECT_FALSE(h.frame(200ms));
}

// An answer far larger than one write goes out in pieces; answers written at the same
// time by other workers never land inside it.
TEST(Host, LargeAnswersStayWholeBesideOthers) {
  HostHarness h;
  Json big = Json::array();
  // Sixty strings of about 10,000 characters make an answer of some 600 KB, far more than a Linux
  // pipe holds by default. The quote and the accented letter at each end need escaping on the way
  // out.
  for (int i = 0; i < 60; ++i) big.push_back(std::string(10000, static_cast<char>('a' + i % 26)) + "\"\u00e9");
  h.handler_->methods["big"] = [&](const Json&) { return Json{{"items", big}}; };
  h.handler_->methods["small"] = [](const Json& p) { return p; };
  h.start();
  std::string batch;
  // Each third id asks for the big answer: 8 big ones among 16 small.
  for (int i = 1; i <= 24; ++i)
    batch += "{\"id\":" + std::to_string(i) + ",\"method\":\"" + (i % 3 ? "small" : "big") + "\",\"params\":{}}\n";
  h.send(batch);
  std::set<int> ids;
  for (int i = 0; i < 24; ++i) {
    auto f = h.frame();
    // A line with another answer inside it would not parse, so frame() would already report the
    // mix.
    ASSERT_TRUE(f && f->contains("result")) << i;
    int id = (*f)["id"].get<int>();
    ids.insert(id);
    if (id % 3 == 0) EXPECT_EQ((*f)["result"]["items"], big) << id;
  }
  // Answers may come in any order; 24 different ids in 24 frames mean that none was lost or
  // repeated.
  EXPECT_EQ(ids.size(), 24u);
}

}  // namespace
}  // namespace tolva::host
