// How long a user stop takes to end an agent run whose model call is in flight: the
// time from raising the stop flag to run()'s return. The provider is in-process and
// only ends when its transfer is aborted, so this measures the loop's own poll and
// abandon path. The target is under 0.2 s (the poll is 0.1 s).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "agent/agent_runner.h"
#include "agent/graph_emitter.h"
#include "store/store.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace {

using namespace std::chrono_literals;

class SilentGraph : public tolva::agent::RunGraphEmitter {
 public:
  tolva::Json make_run_node(std::string_view id, const std::optional<std::string>&, int64_t, std::string_view,
                            const std::optional<std::string>&, std::string_view) override {
    return tolva::Json{{"id", id}, {"parentId", nullptr}};
  }
  void complete_run_node(tolva::Json&) override {}
  void fail_run_node(tolva::Json&, std::string_view) override {}
  void emit_run_event(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                      const tolva::Json&) override {}
  void emit_reasoning(std::string_view, std::string_view, std::string_view, std::string_view) override {}
};

void BM_StopDuringModelCall(benchmark::State& state) {
  tolva::testing::TempDir dir("tolva-bench-stop");
  auto store = std::make_shared<tolva::store::Store>(dir.path() / "data");
  std::string session_id = store->create_session({}).id;

  for (auto _ : state) {
    auto provider = std::make_shared<tolva::testing::ScriptedProvider>("openai");
    auto finished = std::make_shared<std::atomic<bool>>(false);
    provider->then(tolva::testing::hold_until_stopped(finished));
    tolva::agent::AgentRunnerConfig config;
    config.store = store;
    config.provider = provider;
    config.graph = std::make_shared<SilentGraph>();
    config.registry = std::make_shared<tolva::tools::ToolRegistry>();
    tolva::agent::AgentRunner runner(config);

    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
      while (provider->call_count() == 0) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
      stopped_at = std::chrono::steady_clock::now();
      *stop = true;
    });
    tolva::agent::AgentRunRequest request;
    request.address.session_id = session_id;
    request.address.turn_id = "bench";
    request.run_title = "bench";
    request.message = "hello";
    request.persisted_user_content = "hello";
    request.model = "gpt-6-astra";
    request.interrupt_check = [stop] { return stop->load(); };
    runner.run(request);
    auto returned_at = std::chrono::steady_clock::now();
    stopper.join();
    state.SetIterationTime(std::chrono::duration<double>(returned_at - stopped_at).count());
    while (!*finished) std::this_thread::sleep_for(1ms);
  }
}
BENCHMARK(BM_StopDuringModelCall)->Arg(10)->Arg(130)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
