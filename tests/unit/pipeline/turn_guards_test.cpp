// A turn's safety nets in-process, on real git: where a turn's scope comes from, and
// the snapshot and sweep around a leaf of any depth (chapters included), including a
// leaf that fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "guards/scope_sweep.h"
#include "pipeline/turn_guards.h"
#include "platform/text.h"
#include "store/store.h"
#include "support/file_tree.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tolva::pipeline {
namespace {

namespace stdfs = std::filesystem;
using guards::ExecutionScope;
using guards::ScopeRule;
using tolva::testing::slurp;
using tolva::testing::write_bytes;

class TurnGuardsTest : public ::testing::Test {
 protected:
  TurnGuardsTest() {
    stdfs::create_directories(ws);
    services.data_dir = tmp.path() / "data";
    services.store = std::make_shared<store::Store>(services.data_dir);
    services.checkpoints = std::make_shared<guards::CheckpointManager>(services.data_dir.string());
  }
  LeafScope where(int64_t depth, std::shared_ptr<const ExecutionScope> scope) {
    return LeafScope{"s1", "t1", depth, ws.string(), std::move(scope)};
  }
  // Subjects of the commits under the session's scope key, newest first.
  std::vector<std::string> scope_snapshots() {
    auto r = services.checkpoints->run(guards::scope_key("s1"), {"log", "--format=%s"}, ws.string(),
                                       std::chrono::seconds(30), false);
    return r.ok ? text::splitlines(text::strip(r.out)) : std::vector<std::string>{};
  }

  tolva::testing::TempDir tmp{"tolva-turn-guards"};
  tolva::testing::ScopedEnv env{{{"HOME", (tmp.path() / "home").string()}}};
  stdfs::path ws = tmp.path() / "ws";
  TurnServices services;
  std::shared_ptr<const ExecutionScope> config_scope = std::make_shared<ExecutionScope>(
      std::vector<ScopeRule>{{"config/**", "modify", "Do not modify the config."}});
};

TEST_F(TurnGuardsTest, AChapterLeafIsSnapshottedUnderItsDepthAndSwept) {
  write_bytes(ws / "config/s.json", "old\n");
  turn::LeafResult result = run_scoped_leaf(services, where(2, config_scope), [&] {
    write_bytes(ws / "config/s.json", "new\n");
    write_bytes(ws / "src/a.txt", "in scope\n");
    return turn::LeafResult{"Done.", false, std::nullopt};
  });
  EXPECT_EQ(slurp(ws / "config/s.json"), "old\n");
  EXPECT_EQ(slurp(ws / "src/a.txt"), "in scope\n");
  EXPECT_TRUE(text::starts_with(result.final_text, "Done.\n\n[scope-guard] Reverted out-of-scope changes to: "
                                                   "config/s.json")) << result.final_text;
  EXPECT_EQ(scope_snapshots(), std::vector<std::string>{"t1-leaf-2"});
}

TEST_F(TurnGuardsTest, AFailedLeafPassesItsErrorOnUnsweptAndNoScopeTakesNoSnapshot) {
  write_bytes(ws / "config/s.json", "old\n");
  EXPECT_THROW(run_scoped_leaf(services, where(0, config_scope),
                               [&]() -> turn::LeafResult {
                                 write_bytes(ws / "config/s.json", "new\n");
                                 throw std::runtime_error("HTTP 500");
                               }),
               std::runtime_error);
  EXPECT_EQ(slurp(ws / "config/s.json"), "new\n");

  stdfs::remove_all(services.checkpoints->shadow_dir(guards::scope_key("s1")));
  for (const auto& scope : {std::shared_ptr<const ExecutionScope>(), std::make_shared<const ExecutionScope>()}) {
    turn::LeafResult result = run_scoped_leaf(services, where(0, scope), [&] {
      write_bytes(ws / "config/s.json", "newer\n");
      return turn::LeafResult{"Done.", false, std::nullopt};
    });
    EXPECT_EQ(result.final_text, "Done.");
    EXPECT_EQ(slurp(ws / "config/s.json"), "newer\n");
    EXPECT_FALSE(stdfs::exists(services.checkpoints->shadow_dir(guards::scope_key("s1"))));
  }
}

TEST_F(TurnGuardsTest, ATurnsOwnScopeComesFirstAgoraBeforeAsk) {
  ExecutionScope agora({{"a/**", "any", "Agora."}});
  ExecutionScope ask({{"b/**", "any", "Ask."}});
  // No auxiliary client: only a scope of the turn's own can be non-empty.
  EXPECT_EQ(*resolve_turn_scope(services, {agora, ask}, nullptr, "Do not edit a.txt.", std::nullopt), agora);
  EXPECT_EQ(*resolve_turn_scope(services, {std::nullopt, ask}, nullptr, "Do not edit a.txt.", std::nullopt), ask);
  EXPECT_FALSE(resolve_turn_scope(services, {}, nullptr, "Do not edit a.txt.", std::nullopt)->active());
}

}  // namespace
}  // namespace tolva::pipeline
