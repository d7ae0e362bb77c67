// How long `chat/interrupt` waits behind a large frame: the real backend is sent an
// attachments/upload line of about N MB (0: none) and then the interrupt; the time is
// from the moment the large line has been handed to the pipe to the interrupt's
// answer. The reader only cuts lines and routes them, so the target is under 0.1 s
// whatever the size of the frame ahead.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "platform/json_text.h"
#include "support/rpc_client.h"

namespace {

void BM_InterruptBehindLargeFrame(benchmark::State& state) {
  const size_t megabytes = static_cast<size_t>(state.range(0));
  const std::string payload(megabytes * 1000 * 1000 / 4 * 4, 'A');
  tolva::testing::BackendProcess backend;
  backend.call("ping");
  int64_t round = 0;
  for (auto _ : state) {
    const std::string id = "stop-" + std::to_string(++round);
    const std::string upload = "upload-" + std::to_string(round);
    if (megabytes > 0) {
      state.PauseTiming();
      std::string line = R"({"jsonrpc":"2.0","id":")" + upload +
                         R"(","method":"attachments/upload","params":{"name":"big.bin","base64":")" + payload + "\"}}\n";
      state.ResumeTiming();
      backend.send_raw(line);
    }
    auto handed_over = std::chrono::steady_clock::now();
    backend.send_raw(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"chat/interrupt","params":{"sessionId":"s"}})" "\n");
    auto answer = backend.response(tolva::Json(id), std::chrono::seconds(60));
    auto answered = std::chrono::steady_clock::now();
    if (!answer) {
      state.SkipWithError("no answer to chat/interrupt");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(answered - handed_over).count());
    // Let the upload finish before the next round, so rounds do not pile up.
    if (megabytes > 0) backend.response(tolva::Json(upload), std::chrono::seconds(120));
  }
}
BENCHMARK(BM_InterruptBehindLargeFrame)
    ->Arg(0)
    ->Arg(33)
    ->Arg(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
