// The permission gate of tool handlers and the interruptible blocking call under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/json_text.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "tools/abandonable.h"
#include "tools/permission_policy.h"
#include "tools/tool_context.h"
#include "tools/tool_registry.h"

namespace tolva::tools {
namespace {

using namespace std::chrono_literals;

// A stop flag a test raises and the code under test polls.
struct StopFlag {
  // The lambda from check() copies this pointer, so a poller that still holds the check can read
  // the flag after the StopFlag itself has gone out of scope.
  std::shared_ptr<std::atomic<bool>> raised = std::make_shared<std::atomic<bool>>(false);
  InterruptCheck check() const {
    return [raised = raised] { return raised->load(); };
  }
};

// Blocks the worker until released, so a test controls when it ends.
struct Gate {
  // Guards open, which goes from false to true once and is not reset, so a released gate lets
  // later waiters straight through.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is tested before sleeping and again after each wake-up, so a release() that
    // ran first is not missed and a spurious wake-up does not open the gate.
    cv.wait(lock, [&] { return open; });
  }
};

// Member order matters here: tmp_ must exist before store_ opens a directory under it, and store_
// before policy_ takes it. Destruction runs the other way, so the fixture drops its policy and
// store before the temporary directory goes.
class PermissionGateTest : public ::testing::Test {
 protected:
  PermissionGateTest()
      : store_(std::make_shared<store::Store>(tmp_.path() / "data")),
        policy_(std::make_shared<PermissionPolicy>(store_)) {
    context_.address.session_id = "s1";
    context_.address.turn_id = "turn-internal";
    // In this mode the gate consults the saved policy and then the requester; the autonomous test
    // overrides it to skip both.
    context_.workspace.execution_auth_mode = "passive";
    context_.services.permission_policy = policy_;
    // Captures this and reads answer_ at call time, so a test changes the reply between gate()
    // calls by assigning answer_. Each request also leaves its payload in payloads_, which is how
    // tests tell an asked question from a saved decision.
    context_.services.permission_requester = [this](const Json& payload) {
      payloads_.push_back(payload);
      return answer_;
    };
  }
  // An empty optional means the tool may run; a value is the error object that the handler should
  // return in place of doing its work.
  std::optional<Json> gate() { return require_permission(context_, "write_file", "Write a.txt", "10 bytes", args_); }

  testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<PermissionPolicy> policy_;
  ToolContext context_;
  Json args_ = {{"path", "a.txt"}};
  Json answer_ = Json::object();
  std::vector<Json> payloads_;
};

TEST_F(PermissionGateTest, AutonomousModeAsksNoOneAndIgnoresSavedDenials) {
  // The denial is stored first so that the nullopt below can only come from the mode taking
  // precedence over the policy.
  policy_->set_permanent("write_file", "deny");
  context_.workspace.execution_auth_mode = "autonomous";
  EXPECT_EQ(gate(), std::nullopt);
  EXPECT_TRUE(payloads_.empty());
}

TEST_F(PermissionGateTest, SavedDecisionsAnswerWithoutAsking) {
  policy_->set_permanent("write_file", "deny");
  EXPECT_EQ(gate(), (Json{{"error", "Permission denied for write_file by saved policy"}}));
  policy_->set_permanent("write_file", "allow");
  EXPECT_EQ(gate(), std::nullopt);
  // Covers both calls above: neither the saved denial nor the saved approval reached the
  // requester.
  EXPECT_TRUE(payloads_.empty());
}

TEST_F(PermissionGateTest, WithoutARequesterTheCallIsRefused) {
  // With nothing saved the decision is "ask", and having nobody to ask ends in a refusal, not an
  // approval.
  context_.services.permission_requester = nullptr;
  EXPECT_EQ(gate(), (Json{{"error", "Permission denied: no approval handler is available for write_file"}}));
}

TEST_F(PermissionGateTest, AskSendsThePayloadAndOnlyTrueApproves) {
  // The fixture sets only "turn-internal"; the payload checked below must carry this display id in
  // its place.
  context_.address.display_turn_id = "turn-shown";
  // Approval needs the JSON boolean true. The string "yes", the number 1 and a missing key are
  // refused just like false.
  struct Case {
    Json answer;
    bool approved;
  };
  const Case cases[] = {
      {Json{{"approved", true}}, true},
      {Json{{"approved", "yes"}}, false},
      {Json{{"approved", 1}}, false},
      {Json{{"approved", false}}, false},
      {Json::object(), false},
      {Json{{"approved", false}, {"reason", "main process request handler is unavailable"}}, false},
  };
  for (const auto& c : cases) {
    answer_ = c.answer;
    auto result = gate();
    if (c.approved) {
      EXPECT_EQ(result, std::nullopt) << c.answer.dump();
    } else {
      // The refusal text is the same for each rejected answer; even the "reason" in the last case
      // is not passed on.
      EXPECT_EQ(result, (Json{{"error", "Permission denied for write_file"}})) << c.answer.dump();
    }
  }
  ASSERT_EQ(payloads_.size(), std::size(cases));
  // Comparing the dumped text, not the parsed object, pins the order of the keys as well as their
  // values.
  EXPECT_EQ(payloads_[0].dump(),
            R"({"sessionId":"s1","turnId":"turn-shown","toolName":"write_file","summary":"Write a.txt",)"
            R"("detail":"10 bytes","arguments":{"path":"a.txt"}})");
  // Nothing was remembered: every answer above came without a scope.
  EXPECT_EQ(policy_->decide("s1", "write_file"), "ask");
}

TEST_F(PermissionGateTest, AnswerScopesAreRemembered) {
  answer_ = {{"approved", true}, {"scope", "session"}};
  EXPECT_EQ(gate(), std::nullopt);
  EXPECT_EQ(policy_->decide("s1", "write_file"), "allow");
  // Session scope binds the approval to s1, so another session must still ask.
  EXPECT_EQ(policy_->decide("s2", "write_file"), "ask");

  answer_ = {{"approved", true}, {"scope", "always"}};
  // s2 has no decision yet, so this call reaches the requester and its "always" answer is written
  // to the permanent policy.
  context_.address.session_id = "s2";
  EXPECT_EQ(gate(), std::nullopt);
  EXPECT_EQ(policy_->permanent(), (Json{{"write_file", "allow"}}));

  // Takes back the saved "allow"; otherwise it would answer for s3 and the requester would not be
  // called.
  policy_->set_permanent("write_file", "ask");
  // The scope is honoured for refusals too: "yes" is not true, so the call is denied, and "always"
  // then stores that denial permanently.
  answer_ = {{"approved", "yes"}, {"scope", "always"}};
  context_.address.session_id = "s3";
  EXPECT_EQ(gate(), (Json{{"error", "Permission denied for write_file"}}));
  EXPECT_EQ(policy_->permanent(), (Json{{"write_file", "deny"}}));
  // Emptied so that the check after the next call proves the saved denial answered without a
  // request. The error text also changes, gaining "by saved policy".
  payloads_.clear();
  EXPECT_EQ(gate(), (Json{{"error", "Permission denied for write_file by saved policy"}}));
  EXPECT_TRUE(payloads_.empty());

  policy_->set_permanent("write_file", "ask");
  answer_ = {{"approved", true}, {"scope", "once"}};
  // A fresh session is needed because s1 still holds the session approval from the first step.
  context_.address.session_id = "s4";
  EXPECT_EQ(gate(), std::nullopt);
  EXPECT_EQ(policy_->decide("s4", "write_file"), "ask");
}

TEST_F(PermissionGateTest, AStopEndsTheWaitAndDispatchReportsIt) {
  StopFlag stop;
  // Shared with the requester because the worker may still be waiting on it after dispatch has
  // returned.
  auto gate_open = std::make_shared<Gate>();
  context_.services.interrupt_check = stop.check();
  context_.services.permission_requester = [gate_open](const Json&) {
    gate_open->wait();
    return Json{{"approved", true}};
  };
  ToolRegistry registry;
  registry.register_tool({.name = "write_file",
                          .description = "w",
                          .handler =
                              [](const Json& arguments, const ToolContext& context) {
                                // The stop is thrown out of this call, so the handler does not
                                // reach the "written" result; dispatch turns the exception into an
                                // error text.
                                if (auto refusal = require_permission(context, "write_file", "s", "d", arguments)) {
                                  return *refusal;
                                }
                                return Json{{"written", true}};
                              },
                          .mutating = true});

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.raised->store(true);
  });
  auto started = std::chrono::steady_clock::now();
  std::string out = registry.dispatch("write_file", R"({"path": "a"})", context_);
  auto waited = std::chrono::steady_clock::now() - started;
  // The thread uses stop by reference, so it must be joined before the test body ends.
  stopper.join();
  Json result = *json_text::parse(out);
  // The text is the kind, a colon and a space, then the message, which is empty for this
  // exception.
  EXPECT_EQ(result["error"], "ToolCallInterrupted: ");
  EXPECT_EQ(result["success"], false);
  EXPECT_LT(waited, 5s);  // does not hang behind the unanswered request
  gate_open->release();   // the abandoned worker ends on its own
}

// Without a check there is nothing to poll, so no worker is needed and the returned thread id is
// the caller's own.
TEST(RunAbandonable, WithoutACheckRunsOnTheCallingThread) {
  auto caller = std::this_thread::get_id();
  EXPECT_EQ(run_abandonable([] { return std::this_thread::get_id(); }, nullptr), caller);
}

TEST(RunAbandonable, AStopAlreadyRaisedNeverCallsTheFunction) {
  StopFlag stop;
  stop.raised->store(true);
  auto calls = std::make_shared<std::atomic<int>>(0);
  EXPECT_THROW(run_abandonable([calls] { return ++*calls; }, stop.check()), ToolCallInterrupted);
  // Gives a wrongly started worker time to bump the counter before it is read.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*calls, 0);
}

TEST(RunAbandonable, ValuesAndFailuresComeBackFromTheWorker) {
  StopFlag stop;
  auto caller = std::this_thread::get_id();
  // A check that does not fire still moves the call to another thread.
  EXPECT_NE(run_abandonable([] { return std::this_thread::get_id(); }, stop.check()), caller);
  EXPECT_EQ(run_abandonable([] { return std::string("done"); }, stop.check()), "done");
  // The exception thrown on the worker is rethrown to the caller with its type intact.
  EXPECT_THROW(run_abandonable([]() -> int { throw ValueError("bad"); }, stop.check()), ValueError);
  int side_effect = 0;
  // Covers a function that returns nothing. Capturing a local by reference is fine here because
  // the null check keeps the call on this thread, finished before the next line.
  run_abandonable([&side_effect] { side_effect = 1; }, nullptr);
  EXPECT_EQ(side_effect, 1);
}

TEST(RunAbandonable, AStopDuringTheCallAbandonsTheWorker) {
  StopFlag stop;
  // The worker outlives the call that started it, so the gate and the finished flag are owned
  // jointly and not borrowed from this stack frame.
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.raised->store(true);
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run_abandonable(
                   [gate, finished] {
                     gate->wait();
                     finished->store(true);
                     return std::vector<int>(1000, 7);  // written into the worker's own slot
                   },
                   stop.check()),
               ToolCallInterrupted);
  auto waited = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_LT(waited, 5s);
  // The worker is still blocked in the gate, which shows that the exception came from the stop and
  // not from the function finishing.
  EXPECT_FALSE(*finished);
  gate->release();
  // The test has no handle to join the abandoned worker, so it polls and leaves the loop as soon
  // as the flag is set.
  for (int i = 0; i < 2000 && !*finished; ++i) std::this_thread::sleep_for(10ms);  // up to 20 s on a loaded machine
  EXPECT_TRUE(*finished);
}

}  // namespace
}  // namespace tolva::tools
