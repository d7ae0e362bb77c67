// Pieces of the chat turn that are checked in-process: sandboxes and their seed, the
// turn's closing guarantees and the final-answer writer.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "hub_fixture.h"
#include "support/scripted_provider.h"
#include "turn/final_answer.h"
#include "turn/sandbox.h"
#include "turn/turn_lifecycle.h"

namespace tolva::turn {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(Sandbox, NumbersAreTakenExclusivelyAndSkipTakenOnes) {
  tolva::testing::TempDir root("tolva-sandbox");
  fs::create_directories(root.path() / "sandbox" / "sandbox_3");
  EXPECT_EQ(create_turn_sandbox(root.path(), 3).filename(), "sandbox_4");
  EXPECT_EQ(create_turn_sandbox(root.path(), 1).filename(), "sandbox_1");

  // Overlapping turns that count the same messages still get folders of their own.
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> made;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto path = create_turn_sandbox(root.path(), 5);
      std::lock_guard<std::mutex> lock(mu);
      made.insert(path.filename().string());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.size(), 8u);
}

TEST(Sandbox, SeedCopiesOutputsButNotSandboxesOrScratch) {
  tolva::testing::TempDir root("tolva-seed");
  write(root.path() / "report.md", "r");
  write(root.path() / "data" / "table.csv", "1,2");
  write(root.path() / ".DS_Store", "x");
  write(root.path() / "node_modules" / "pkg" / "index.js", "x");
  write(root.path() / "sandbox" / "sandbox_1" / "old.txt", "x");
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(root.path() / "report.md", old_time);

  fs::path sandbox = create_turn_sandbox(root.path(), 2);
  SeedManifest manifest = seed_sandbox(root.path(), sandbox);
  std::set<std::string> keys;
  for (const auto& [rel, _] : manifest) keys.insert(rel);
  EXPECT_EQ(keys, (std::set<std::string>{"data/table.csv", "report.md"}));
  EXPECT_TRUE(fs::exists(sandbox / "data" / "table.csv"));
  EXPECT_FALSE(fs::exists(sandbox / "sandbox"));
  EXPECT_EQ(fs::last_write_time(sandbox / "report.md"), fs::last_write_time(root.path() / "report.md"));
}

class LifecycleTest : public testing::HubTest {
 protected:
  std::shared_ptr<host::InterruptRegistry> interrupts = std::make_shared<host::InterruptRegistry>();
  std::shared_ptr<TitleHolder> holder = std::make_shared<TitleHolder>("say hi");
};

TEST_F(LifecycleTest, AConfigurationFailureSendsRunFailedThenTheErrorAndUnregisters) {
  {
    TurnLifecycle turn(hub_ptr(), interrupts, sid(), "t1", holder);
    interrupts->request(sid());
    turn.start();
    EXPECT_FALSE(interrupts->is_interrupted(sid()));  // a new turn clears the session's stop
    EXPECT_EQ(interrupts->snapshot_active().size(), 1u);
    turn.fail_before_run("Local provider base URL is required");
  }
  EXPECT_TRUE(interrupts->snapshot_active().empty());
  auto all = updates();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["event"]["type"], "run_started");
  EXPECT_EQ(all[1]["event"]["type"], "run_failed");
  EXPECT_EQ(all[1]["event"]["status"], "failed");
  EXPECT_EQ(all[2], (Json{{"type", "error"}, {"message", "Local provider base URL is required"}, {"turnId", "t1"}}));
  EXPECT_EQ(hub().buffered_turn_count(), 0u);
}

TEST_F(LifecycleTest, ATurnLeftWithoutClosingFailsExactlyOnce) {
  {
    TurnLifecycle turn(hub_ptr(), interrupts, sid(), "t2", holder);
    turn.start();
  }
  EXPECT_TRUE(interrupts->snapshot_active().empty());
  EXPECT_EQ(graph_trace(), (std::vector<std::string>{"run_started", "run_failed"}));
  auto errors = updates_of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["category"], "output_failure");
  EXPECT_EQ(errors[0]["message"], TURN_ABANDONED_TEXT);

  // A closed turn sends nothing more, whatever is called after.
  TurnLifecycle done(hub_ptr(), interrupts, sid(), "t3", holder);
  done.start();
  done.release();
  done.complete(true);
  done.fail_run("late", "provider_or_backend");
  auto last = updates_of("run_graph").back()["event"];
  EXPECT_EQ(last["type"], "run_completed");
  EXPECT_EQ(last["status"], "interrupted");
}

TEST_F(LifecycleTest, FinalAnswerWriterReplacesOrKeepsTheStitchedText) {
  tolva::testing::ScriptedProvider provider;
  providers::ResponseRequest seen;
  provider.then([&](const providers::ResponseRequest& r) {
    seen = r;
    r.emit_delta("One ");
    r.emit_delta("voice.");
    providers::ProviderResponse out;
    out.content = "  One voice.  ";
    return out;
  });
  FinalAnswerRequest request{sid(), "t4", "run", "m", "do it", "step 1 done\nstep 2 done", {}};
  std::string streamed;
  request.emit_delta = [&](std::string_view d) { streamed += d; };
  EXPECT_EQ(synthesize_final_answer(hub(), provider, request), "One voice.");
  EXPECT_EQ(streamed, "One voice.");
  EXPECT_EQ(seen.instructions, std::string(FINAL_SYNTH_SYSTEM));
  EXPECT_EQ(seen.max_output_tokens, FINAL_SYNTH_MAX_TOKENS);
  EXPECT_FALSE(seen.tools && !seen.tools->empty());
  EXPECT_EQ(seen.input_items.at(0)["content"],
            "User's request:\ndo it\n\nRaw results from the run (some steps may have failed or been cut off):\n"
            "step 1 done\nstep 2 done");
  EXPECT_EQ(graph_trace(), (std::vector<std::string>{"node_started:final-answer", "node_completed:final-answer"}));

  provider.then_error("OpenAI HTTP 500: boom");
  EXPECT_EQ(synthesize_final_answer(hub(), provider, request), std::nullopt);
  auto failed = updates_of("run_graph").back()["event"]["node"];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["sequence"], FINAL_ANSWER_SEQUENCE);
}

}  // namespace
}  // namespace tolva::turn
