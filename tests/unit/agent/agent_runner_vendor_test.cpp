// Whole runs against the fake OpenAI Responses server, through the real provider and
// the workspace tool registry: a tool call, its result and the final reply; the
// iteration cap; the shared call budget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent_runner_fixture.h"
#include "providers/ambient.h"
#include "providers/openai_responses.h"
#include "support/fake_responses_server.h"
#include "tools/workspace_registry.h"

namespace tolva::agent::test {
namespace {

using ::testing::HasSubstr;
using testing::FakeResponsesServer;
using testing::ResponsesStream;

class VendorRunTest : public AgentRunnerTest {
 protected:
  VendorRunTest() : env_(server_.environment()) {
    env_.set("OPENAI_API_KEY", std::nullopt);
    providers::set_ambient_oauth("", std::nullopt);
  }

  void SetUp() override {
    AgentRunnerTest::SetUp();
    workspace = dir.path() / "workspace";
    std::filesystem::create_directories(workspace);
    std::ofstream(workspace / "notes.txt") << "the secret word is lantern\n";
    registry = std::make_shared<tools::ToolRegistry>(tools::create_workspace_registry());
  }

  AgentRunnerConfig vendor_config() {
    AgentRunnerConfig c = config();
    c.provider = std::make_shared<providers::OpenAIProvider>(std::string("sk-test"));
    return c;
  }

  AgentRunRequest vendor_request() {
    AgentRunRequest r = request("What is the secret word in notes.txt?");
    r.workspace_path = workspace.string();
    return r;
  }

  static ResponsesStream read_notes_step() {
    ResponsesStream stream("resp_1");
    stream.function_call("fc_1", "call_1", "read_file", {R"({"path": )", R"("notes.txt"})"}).completed();
    return stream;
  }

  FakeResponsesServer server_;
  testing::ScopedEnv env_;
  std::filesystem::path workspace;
};

TEST_F(VendorRunTest, ToolCallItsResultAndTheFinalReply) {
  ResponsesStream answer("resp_2");
  answer.message("msg_1", {"The word is ", "lantern."}).completed();
  server_.reply({read_notes_step().response(), answer.response()});

  AgentRunResult result = AgentRunner(vendor_config()).run(vendor_request());

  EXPECT_EQ(result.final_text, "The word is lantern.");
  EXPECT_EQ(streamed, "The word is lantern.");
  auto requests = server_.model_requests();
  ASSERT_EQ(requests.size(), 2u);
  Json second = requests[1].json();
  Json output;
  for (const Json& item : second["input"]) {
    if (item.value("type", "") == "function_call_output") output = item;
  }
  ASSERT_TRUE(output.is_object()) << second.dump();
  EXPECT_EQ(output["call_id"], "call_1");
  EXPECT_THAT(output["output"].get<std::string>(), HasSubstr("lantern"));
  // The registry's definitions went with every call.
  bool offered = false;
  Json first = requests[0].json();
  for (const Json& tool : first["tools"]) offered = offered || tool.value("name", "") == "read_file";
  EXPECT_TRUE(offered);

  auto messages = store->get_session(session_id).messages;
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2].role, "tool");
  EXPECT_EQ(messages[3].content, "The word is lantern.");
}

TEST_F(VendorRunTest, IterationCapAfterTheToolStep) {
  server_.reply({read_notes_step().response()});
  AgentRunRequest run = vendor_request();
  run.limits.max_iterations = 1;
  try {
    AgentRunner(vendor_config()).run(run);
    FAIL() << "expected the iteration cap";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Agent iteration budget exhausted after 1 model calls");
  }
  EXPECT_EQ(server_.model_requests().size(), 1u);
}

TEST_F(VendorRunTest, CallBudgetStop) {
  server_.reply({read_notes_step().response()});
  AgentRunRequest run = vendor_request();
  run.call_budget = std::make_shared<CallBudget>(1);
  AgentRunResult result = AgentRunner(vendor_config()).run(run);
  EXPECT_EQ(result.output_failure_kind, "call_budget");
  EXPECT_EQ(result.final_text, "Stopped: this request reached its total work budget.");
  EXPECT_EQ(server_.model_requests().size(), 1u);
}

}  // namespace
}  // namespace tolva::agent::test
