// Several threads writing at once lose nothing: every operation is its own
// transaction on its own connection, and writers queue on the database lock.
#include <thread>

#include "platform/fs.h"
#include "platform/text.h"
#include "store_fixture.h"

namespace tolva::store::testing {
namespace {

TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
  constexpr int THREADS = 6;
  constexpr int PER_THREAD = 15;
  auto s = session();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < PER_THREAD; ++i) {
          std::string tag = std::to_string(t) + "-" + std::to_string(i);
          message(s.id, "user", "message " + tag, "turn-" + std::to_string(t));
          action(s.id, "turn-" + std::to_string(t), "action " + tag);
          store().add_memory("note " + tag);
          store().set_setting("counter." + tag, i);
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures, 0);

  constexpr int TOTAL = THREADS * PER_THREAD;
  auto loaded = store().get_session(s.id);
  EXPECT_EQ(loaded.messages.size(), static_cast<size_t>(TOTAL));
  EXPECT_EQ(loaded.session.message_count, TOTAL);
  int actions = 0;
  for (int t = 0; t < THREADS; ++t) {
    auto turn = store().list_agent_actions(s.id, "turn-" + std::to_string(t));
    actions += static_cast<int>(turn.size());
    // One writer per turn: its sequence numbers are 1..n without gaps or repeats.
    for (size_t i = 0; i < turn.size(); ++i) EXPECT_EQ(turn[i].sequence, static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(actions, TOTAL);
  EXPECT_EQ(store().search_memory("", 1000).size(), static_cast<size_t>(TOTAL));
  EXPECT_EQ(store().list_settings().size(), static_cast<size_t>(TOTAL));
  // Every note made it into the file, each on its own line.
  std::string memory = tolva::fs::read_file((store().memories_dir() / "MEMORY.md").string()).value_or("");
  int lines = 0;
  for (const auto& line : text::split(memory, "\n")) lines += text::starts_with(line, "- note ") ? 1 : 0;
  EXPECT_EQ(lines, TOTAL);
}

// Read-modify-write of one setting from many threads, each on its own connection
// (as another process would be): no change is lost.
TEST_F(StoreTest, ConcurrentUpdatesOfOneSettingLoseNothing) {
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      try {
        Store other(data_dir());
        for (int i = 0; i < PER_THREAD; ++i) {
          other.update_setting("permissions.policy", [&](const std::optional<Json>& current) {
            Json policy = current ? *current : Json::object();
            policy["tool_" + std::to_string(t) + "_" + std::to_string(i)] = "allow";
            return policy;
          });
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store().get_setting("permissions.policy").size(), static_cast<size_t>(THREADS * PER_THREAD));
}

}  // namespace
}  // namespace tolva::store::testing
