// The `session/update` vocabulary, byte for byte as it goes out on stdout.
#include <gtest/gtest.h>

#include "turn/session_events.h"

namespace tolva::turn {
namespace {

struct Case {
  const char* name;
  Json params;
  const char* wire;
};

TEST(SessionEventsTest, EveryUpdateTypeHasItsMembersInOrder) {
  Json node = {{"id", "n1"}, {"kind", "llm"}};
  const Case cases[] = {
      {"chunk", agent_message_chunk("s", "Hi"),
       R"({"sessionId":"s","update":{"type":"agent_message_chunk","delta":"Hi"}})"},
      {"reset", agent_message_reset("s"), R"({"sessionId":"s","update":{"type":"agent_message_reset"}})"},
      {"reasoning", reasoning_delta("s", "t", "n1", "think"),
       R"({"sessionId":"s","update":{"type":"reasoning_delta","turnId":"t","nodeId":"n1","delta":"think"}})"},
      {"run_graph", run_graph_update("s", run_graph_event("node_started", "s", "t", "Fix it", "running", node, 12.5)),
       R"({"sessionId":"s","update":{"type":"run_graph","event":{"type":"node_started","sessionId":"s",)"
       R"("turnId":"t","title":"Fix it","status":"running","node":{"id":"n1","kind":"llm"},"timestamp":12.5}}})"},
      {"run level", run_graph_update("s", run_graph_event("run_started", "s", "t", "T", "running", nullptr, 3.0)),
       R"({"sessionId":"s","update":{"type":"run_graph","event":{"type":"run_started","sessionId":"s",)"
       R"("turnId":"t","title":"T","status":"running","node":null,"timestamp":3.0}}})"},
      {"actions", actions_updated("s", "t", Json::array({{{"id", "a"}}})),
       R"({"sessionId":"s","update":{"type":"actions_updated","event":{"sessionId":"s","turnId":"t",)"
       R"("actions":[{"id":"a"}]}}})"},
      {"final", final_update("s", "done", false, std::nullopt),
       R"({"sessionId":"s","update":{"type":"final","message":"done","interrupted":false,"outputFailureKind":null}})"},
      {"final kind", final_update("s", "", true, "call_budget"),
       R"({"sessionId":"s","update":{"type":"final","message":"","interrupted":true,)"
       R"("outputFailureKind":"call_budget"}})"},
      {"final image edit", final_update_without_kind("s", "Done", false),
       R"({"sessionId":"s","update":{"type":"final","message":"Done","interrupted":false}})"},
      {"error", error_update("s", "Local provider base URL is required", "t"),
       R"({"sessionId":"s","update":{"type":"error","message":"Local provider base URL is required","turnId":"t"}})"},
      {"output failure", output_failure_update("s", "boom", "t", "provider_http_400"),
       R"({"sessionId":"s","update":{"type":"error","message":"boom","turnId":"t","category":"output_failure",)"
       R"("failureKind":"provider_http_400"}})"},
      {"title", session_title_update("s", "Fix login"),
       R"({"sessionId":"s","update":{"type":"session_title","title":"Fix login"}})"},
      {"permission", permission_requested("s", {{"toolName", "terminal"}}),
       R"({"sessionId":"s","update":{"type":"permission_requested","event":{"toolName":"terminal"}}})"},
      {"clarification", clarification_requested("s", {{"question", "q"}}),
       R"({"sessionId":"s","update":{"type":"clarification_requested","event":{"question":"q"}}})"},
      {"output files", output_files("s", "t", Json::array()),
       R"({"sessionId":"s","update":{"type":"output_files","event":{"turnId":"t","files":[]}}})"},
      {"artifact", artifact_created("s", "t", {{"path", "/a.png"}}, 2, 4, 2),
       R"({"sessionId":"s","update":{"type":"artifact_created","event":{"sessionId":"s","turnId":"t",)"
       R"("artifact":{"path":"/a.png"},"index":2,"total":4,"waveSize":2}}})"},
      {"artifact batch", artifact_created("s", "t", nullptr, std::nullopt, 4, 2),
       R"({"sessionId":"s","update":{"type":"artifact_created","event":{"sessionId":"s","turnId":"t",)"
       R"("artifact":null,"total":4,"waveSize":2}}})"},
      {"cron", cron_run("s", "daily", "ok"), R"({"sessionId":"s","update":{"type":"cron_run","job":"daily","message":"ok"}})"},
      {"heartbeat", eval_heartbeat("s", "t", "e1", "/ws/.tolva/eval"),
       R"({"sessionId":"s","update":{"type":"eval_heartbeat","turnId":"t","evalRunId":"e1",)"
       R"("evalPath":"/ws/.tolva/eval"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text::wire(c.params), c.wire) << c.name;
}

TEST(SessionEventsTest, RequestAnnouncementsGoToThePayloadsOwnSession) {
  Json payload = {{"sessionId", "s1"}, {"toolName", "terminal"}};
  EXPECT_EQ(json_text::wire(*permission_requested_for(payload)),
            R"({"sessionId":"s1","update":{"type":"permission_requested","event":{"sessionId":"s1",)"
            R"("toolName":"terminal"}}})");
  // The id is passed on as the payload has it.
  EXPECT_EQ(json_text::wire(*clarification_requested_for({{"sessionId", 7}, {"question", "q"}})),
            R"({"sessionId":7,"update":{"type":"clarification_requested","event":{"sessionId":7,"question":"q"}}})");
  for (const Json& unaddressed : {Json{{"toolName", "x"}}, Json{{"sessionId", ""}}, Json{{"sessionId", nullptr}},
                                  Json{{"sessionId", 0}}, Json("not an object")}) {
    EXPECT_EQ(permission_requested_for(unaddressed), std::nullopt) << unaddressed.dump();
    EXPECT_EQ(clarification_requested_for(unaddressed), std::nullopt) << unaddressed.dump();
  }
}

TEST(SessionEventsTest, NonAsciiTextLeavesAsAsciiEscapes) {
  std::string wire = json_text::wire(agent_message_chunk("s", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"));
  EXPECT_EQ(wire, R"({"sessionId":"s","update":{"type":"agent_message_chunk","delta":"caf\u00e9 \u2713 \ud83d\ude00"}})");
  for (unsigned char c : wire) EXPECT_LT(c, 0x80);
}

TEST(SessionEventsTest, CronMessageKeepsFiveHundredCharacters) {
  std::string reply;
  for (int i = 0; i < 600; ++i) reply += "\xC3\xA9";  // 600 two-byte characters
  std::string sent = cron_run("s", "job", reply)["update"]["message"];
  EXPECT_EQ(sent.size(), 1000u);
}

}  // namespace
}  // namespace tolva::turn
