// Call telemetry over the real binary: every model-call attempt of a turn reaches the
// application as a `telemetry/call` notification of scalars only.
#include <gtest/gtest.h>

#include <set>

#include "support/local_vendor.h"
#include "support/rpc_client.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using testing::BackendProcess;
using testing::ChatStream;
using testing::LocalVendor;
using testing::ScriptedResponse;

bool is_telemetry(const Json& n, const std::string& purpose) {
  return n.value("method", "") == "telemetry/call" && n["params"].value("purpose", "") == purpose;
}

std::vector<Json> records(const BackendProcess& b, const std::string& purpose) {
  std::vector<Json> out;
  for (const Json& n : b.notifications()) {
    if (is_telemetry(n, purpose)) out.push_back(n["params"]);
  }
  return out;
}

TEST(CallTelemetry, ARetriedTurnSendsOneRecordPerAttemptWithoutPromptOrKey) {
  const std::string key = "sk-local-secret-0123456789abcdef";
  const std::string prompt = "summarise the quarterly figures zebra-7731";
  LocalVendor vendor;
  vendor.answers({ScriptedResponse::json(500, {{"error", {{"message", "upstream broke for " + key}}}}),
                  ChatStream().content("Done.").finish("stop").done().response()});
  BackendProcess b;
  b.call("settings/set", {{"key", "agent.retry_base_delay"}, {"value", 0}});
  std::string sid = b.call("session/new")["session"]["id"].get<std::string>();
  Json params = testing::local_prompt(sid, prompt, vendor);
  params["localApiKey"] = key;
  EXPECT_EQ(b.call("chat/prompt", params, 60s)["message"], "Done.");
  // The title call runs beside the turn and reports on its own.
  ASSERT_TRUE(b.wait_notification([](const Json& n) { return is_telemetry(n, "inline_title"); }, 20s));

  const std::vector<Json> turn = records(b, "main_turn");
  ASSERT_EQ(turn.size(), 2u);
  const std::set<std::string> members = {"call_type", "purpose", "provider", "model",      "attempt",
                                         "retry_reason", "outcome", "error_kind", "duration_ms"};
  for (const Json& record : turn) {
    std::set<std::string> seen;
    for (const auto& [name, _] : record.items()) seen.insert(name);
    EXPECT_EQ(seen, members) << record.dump();
    EXPECT_EQ(record["call_type"], "llm_api");
    EXPECT_EQ(record["provider"], "local");
    EXPECT_EQ(record["model"], "test-model");
    EXPECT_TRUE(record["duration_ms"].is_number()) << record.dump();
  }
  EXPECT_EQ(turn[0]["attempt"], 1);
  EXPECT_TRUE(turn[0]["retry_reason"].is_null());
  EXPECT_EQ(turn[0]["outcome"], "error");
  EXPECT_EQ(turn[0]["error_kind"], "server");
  EXPECT_EQ(turn[1]["attempt"], 2);
  EXPECT_EQ(turn[1]["retry_reason"], "server");
  EXPECT_EQ(turn[1]["outcome"], "ok");
  EXPECT_TRUE(turn[1]["error_kind"].is_null());

  const std::vector<Json> title = records(b, "inline_title");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0]["outcome"], "ok");
  EXPECT_EQ(title[0]["attempt"], 1);

  for (const Json& n : b.notifications()) {
    if (n.value("method", "") != "telemetry/call") continue;
    const std::string text = n.dump();
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find("zebra-7731"), std::string::npos) << text;
    EXPECT_EQ(text.find("upstream broke"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tolva
