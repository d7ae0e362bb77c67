// Call telemetry: the process-wide sink and the recorded one-shot call.
#include "providers/call_telemetry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/scripted_provider.h"

namespace tolva::providers {
namespace {

using testing::ScriptedProvider;

class CallTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_emitter([this](const Json& record) { sent.push_back(record); });
  }
  void TearDown() override { set_emitter({}); }
  std::vector<Json> sent;
};

TEST_F(CallTelemetryTest, RecordsGoOutCutAndRoundedAndABrokenOrMissingSinkIsHarmless) {
  CallRecord record;
  record.purpose = std::string(100, 'p');
  record.duration_ms = 1234.5678;
  record_call(record);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["purpose"], std::string(80, 'p'));
  EXPECT_DOUBLE_EQ(sent[0]["duration_ms"].get<double>(), 1234.6);
  EXPECT_EQ(sent[0]["call_type"], CALL_TYPE_LLM_API);

  set_emitter([](const Json&) { throw std::runtime_error("sink down"); });
  EXPECT_NO_THROW(record_call(record));
  set_emitter({});
  EXPECT_NO_THROW(record_call(record));
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(CallTelemetryTest, AOneShotCallRecordsItsOutcomeAndRethrows) {
  ScriptedProvider provider("anthropic");
  provider.then_text("A title").then_error("Anthropic HTTP 500: overloaded sk-ant-secret");
  ResponseRequest request;
  request.model = "claude-x";
  EXPECT_EQ(create_response_recorded(provider, request, "inline_title").content, "A title");
  EXPECT_THROW(create_response_recorded(provider, request, "final_synthesis"), std::runtime_error);
  ASSERT_EQ(sent.size(), 2u);
  for (const Json& r : sent) {
    EXPECT_EQ(r["provider"], "anthropic");
    EXPECT_EQ(r["model"], "claude-x");
    EXPECT_EQ(r["attempt"], 1);
    EXPECT_TRUE(r["retry_reason"].is_null());
    EXPECT_TRUE(r["duration_ms"].is_number());
    EXPECT_EQ(r.dump().find("secret"), std::string::npos);
  }
  EXPECT_EQ(sent[0]["purpose"], "inline_title");
  EXPECT_EQ(sent[0]["outcome"], "ok");
  EXPECT_TRUE(sent[0]["error_kind"].is_null());
  EXPECT_EQ(sent[1]["purpose"], "final_synthesis");
  EXPECT_EQ(sent[1]["outcome"], "error");
  EXPECT_EQ(sent[1]["error_kind"], "server");
  // The request itself carries no label for a provider that does not own its retries.
  EXPECT_FALSE(provider.calls()[0].telemetry_purpose);
}

TEST_F(CallTelemetryTest, AProviderThatOwnsItsRetriesGetsTheLabelAndRecordsItself) {
  ScriptedProvider provider("xai");
  provider.set_owns_retries(true);
  provider.then_text("ok");
  ResponseRequest request;
  request.model = "grok";
  create_response_recorded(provider, request, "inline_title");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(provider.calls()[0].telemetry_purpose, "inline_title");
}

}  // namespace
}  // namespace tolva::providers
