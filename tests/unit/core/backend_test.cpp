// The backend object without the host: static handlers and the bridges to the main
// process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/backend.h"
#include "host/jsonrpc.h"
#include "support/temp_dir.h"

namespace tolva::core {
namespace {

// Backends built in this binary never look anything up on the public npm registry.
const bool kNoRegistry = [] { return ::setenv("TOLVA_NPM_REGISTRY_URL", "", 1) == 0; }();

// Collects the notifications a backend sends, in order, as pairs of method and parameters.
struct Recorder {
  std::vector<std::pair<std::string, Json>> notes;
  // The returned function holds a pointer to this recorder, so the recorder must outlive the
  // backend that uses it. The tests declare it first for that reason of lifetime.
  NotifyFn fn() {
    return [this](const std::string& m, const Json& p) { notes.emplace_back(m, p); };
  }
};

// The backend gets an empty notify function and no main process handler, so these replies must
// need neither.
TEST(Backend, InitializeAndPingBeforeAnySetting) {
  testing::TempDir dir;
  TolvaBackend backend(dir.path() / "data", {});
  Json init = backend.handle("initialize", nullptr);
  // Comparing the serialized text rather than parsed values also pins key order and compact
  // spacing, which a comparison of objects could let slip.
  EXPECT_EQ(json_text::wire(init),
            "{\"protocolVersion\":\"tolva-jsonrpc-0.1\",\"serverInfo\":{\"name\":\"tolva-backend\",\"version\":\"0.1.0\"},"
            "\"capabilities\":{\"sessions\":true,\"sessionBranching\":true,\"settings\":true,\"chat\":true,"
            "\"streaming\":true,\"attachments\":true,\"tools\":true,\"permissions\":true,\"executionAuth\":true,"
            "\"artifacts\":true,\"checkpoints\":true},\"defaults\":{\"provider\":\"openai\","
            "\"model\":\"gpt-6-astra\"},\"dataDir\":\"" +
                (dir.path() / "data").string() + "\"}");
  Json ping = backend.handle("ping", Json::object());
  EXPECT_EQ(json_text::wire(ping), "{\"ok\":true,\"version\":\"0.1.0\",\"provider\":\"openai\",\"defaultModel\":"
                                   "\"gpt-6-astra\",\"dataDir\":\"" +
                                       (dir.path() / "data").string() + "\"}");
  // FAIL is reached when handle returns normally. An exception of another type would not match the
  // catch and would fail the test as well.
  try {
    backend.handle("session/nope", nullptr);
    FAIL() << "unknown method answered";
  } catch (const host::RpcError& e) {
    // This is the standard JSON-RPC code for an unknown method, and the message repeats the
    // requested name.
    EXPECT_EQ(e.code(), -32601);
    EXPECT_EQ(e.message(), "Method not found: session/nope");
  }
}

// Each case pairs a main process handler with the reply request_main must give: no handler, a
// handler that throws, a reply that is not an object, and a proper object.
TEST(Backend, RequestMainTurnsEveryFailureIntoARefusal) {
  testing::TempDir dir;
  Recorder rec;
  struct Case {
    MainRequestFn main;
    std::string expected;
  } cases[] = {
      {{}, R"({"approved": false, "reason": "main process request handler is unavailable"})"},
      {[](const std::string& m, const Json&) -> Json {
         // The text of the exception becomes the reason, so the method name added here must
         // reappear in the expected refusal.
         throw std::runtime_error("Timed out waiting for main process response to " + m);
       },
       R"({"approved": false, "reason": "Timed out waiting for main process response to artifacts/open"})"},
      {[](const std::string&, const Json&) -> Json { return Json::array({1}); },
       R"({"approved": false, "reason": "invalid main process response"})"},
      {[](const std::string&, const Json&) -> Json { return Json{{"opened", true}, {"extra", 1}}; },
       R"({"opened": true, "extra": 1})"},
  };
  // Every case builds its own backend because the handler is fixed at construction; the recorder
  // is shared.
  for (auto& c : cases) {
    TolvaBackend backend(dir.path(), rec.fn(), c.main);
    // The last case shows that an object reply passes through whole, including the unknown key
    // extra, with no approved field added.
    EXPECT_EQ(json_text::stored(backend.request_main("artifacts/open", Json{{"path", "/x"}})), c.expected);
  }
  // Opening an artifact asks the user nothing, so none of the four cases may produce a
  // notification.
  EXPECT_TRUE(rec.notes.empty());
}

// Permission and clarification requests both go to the main process, and those that carry a
// session id also send a session/update notification.
TEST(Backend, UserQuestionsAreAnnouncedAsSessionEvents) {
  testing::TempDir dir;
  Recorder rec;
  std::vector<std::string> asked;
  TolvaBackend backend(dir.path(), rec.fn(), [&](const std::string& m, const Json&) -> Json {
    // The handler records the method name, so the test can tell what was asked apart from what was
    // announced.
    asked.push_back(m);
    return Json{{"approved", "yes"}};
  });
  Json payload = {{"sessionId", "s1"}, {"turnId", "t"}, {"toolName", "terminal"}};
  // The answer is passed through unchanged: only the permission gate decides what approves.
  EXPECT_EQ(backend.request_permission(payload)["approved"], "yes");
  // An empty session id and, two lines below, a missing one: both questions still get asked, but
  // there is no session to announce them to.
  backend.request_permission(Json{{"sessionId", ""}, {"toolName", "x"}});
  backend.request_main("clarify/request", Json{{"sessionId", "s2"}, {"question", "q"}});
  backend.request_main("clarify/request", Json{{"question", "no session"}});
  EXPECT_EQ(asked, (std::vector<std::string>{"permission/request", "permission/request", "clarify/request",
                                             "clarify/request"}));
  // Four requests give two notifications, one for s1 and one for s2. The event carries the full
  // request payload, and the update type tells a permission from a clarification.
  ASSERT_EQ(rec.notes.size(), 2u);
  EXPECT_EQ(rec.notes[0].first, "session/update");
  EXPECT_EQ(json_text::wire(rec.notes[0].second),
            R"({"sessionId":"s1","update":{"type":"permission_requested","event":{"sessionId":"s1","turnId":"t","toolName":"terminal"}}})");
  EXPECT_EQ(json_text::wire(rec.notes[1].second),
            R"({"sessionId":"s2","update":{"type":"clarification_requested","event":{"sessionId":"s2","question":"q"}}})");
}

}  // namespace
}  // namespace tolva::core
