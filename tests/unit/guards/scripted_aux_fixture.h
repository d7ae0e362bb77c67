// An auxiliary client whose every call goes to a scripted provider, recording the
// requests it sends, for the guards that make one auxiliary call.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "providers/auxiliary.h"
#include "support/scripted_provider.h"

namespace tolva::guards::testing {

class ScriptedAuxTest : public ::testing::Test {
 protected:
  std::shared_ptr<providers::AuxiliaryClient> client() {
    providers::AuxiliaryOptions options;
    options.turn_provider = provider;
    options.env = [](std::string_view) { return std::optional<std::string>(); };
    options.sleep = [](double) {};
    options.jitter = [] { return 0.0; };
    return std::make_shared<providers::AuxiliaryClient>(options);
  }
  // A step answering `text` and recording the request.
  tolva::testing::ScriptedProvider::Step reply(std::string text) {
    return [this, text](const providers::ResponseRequest& request) {
      std::lock_guard lock(mu);
      requests.push_back(request);
      return providers::ProviderResponse{text, {}, {}};
    };
  }

  std::shared_ptr<tolva::testing::ScriptedProvider> provider = std::make_shared<tolva::testing::ScriptedProvider>();
  std::mutex mu;
  std::vector<providers::ResponseRequest> requests;
};

}  // namespace tolva::guards::testing
