// The chat turn in-process, for what the protocol tests cannot set up: the
// environment the turn's credentials are read from.
#include <gtest/gtest.h>

#include <map>

#include "host/jsonrpc.h"
#include "pipeline/chat_turn.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace tolva::pipeline {
namespace {

class ChatTurnTest : public ::testing::Test {
 protected:
  ChatTurnTest() {
    services_.data_dir = tmp_.path() / "data";
    services_.store = std::make_shared<store::Store>(services_.data_dir);
    services_.hub = std::make_shared<turn::RunGraphHub>(services_.store, nullptr);
    services_.interrupts = std::make_shared<host::InterruptRegistry>();
    services_.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    session_id_ = services_.store->create_session(store::NewSession{}).id;
  }

  // The error a turn with these extra parameters is answered with.
  host::RpcError refusal(const Json& extra) {
    Json params = {{"sessionId", session_id_}, {"message", "hi"}};
    params.update(extra);
    try {
      run_chat_prompt(services_, parse_chat_prompt(params));
    } catch (const host::RpcError& e) {
      return e;
    } catch (const std::exception& e) {
      return host::RpcError(host::INTERNAL_ERROR, e.what());
    }
    return host::RpcError(0, "answered");
  }

  tolva::testing::TempDir tmp_{"tolva-pipeline"};
  TurnServices services_;
  std::map<std::string, std::string> env_;
  std::string session_id_;
};

TEST_F(ChatTurnTest, ARouteFailureIsAnsweredAsItselfWhateverOtherKeysHold) {
  // Another vendor's key that can never be sent only matters once the keys are used.
  env_["ANTHROPIC_API_KEY"] = "sk-ant\nX-Injected: 1";
  struct Case {
    Json extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json{{"provider", "local"}}, "Local provider model is required"},
      {Json{{"auxProvider", "fireworks"}, {"auxModel", "accounts/fireworks/models/glm-5p2"}},
       "Aux model (Fireworks) is not connected"},
  };
  for (const auto& c : cases) {
    host::RpcError e = refusal(c.extra);
    EXPECT_EQ(e.code(), host::INVALID_PARAMS) << c.extra.dump();
    EXPECT_EQ(e.message(), c.message);
  }
}

}  // namespace
}  // namespace tolva::pipeline
