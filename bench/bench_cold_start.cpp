// How long the release backend takes from spawn to its `initialize` answer, with a
// new data folder and with one that already exists, beside `/bin/cat` spawned on the
// same pipes and echoing one line (the cost of a process start and one round trip).
// Also the resident size once `initialize` is answered.
//
// Usage: bench_cold_start [repeats]   (default 30; figures are medians)
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "process_figures.h"
#include "support/temp_dir.h"

namespace {

using namespace tolva;

const std::string INITIALIZE =
    R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"clientInfo": {"name": "bench"}}})"
    "\n";

struct Start {
  double answer_ms = 0;
  double rss_mb = 0;
};

Start start_backend(const std::filesystem::path& home) {
  // No registry look-up and no vendor keys: the start alone.
  std::vector<std::string> env = {"HOME=" + home.string(), "TOLVA_DATA_DIR=" + (home / "data").string(),
                                  "TOLVA_NPM_REGISTRY_URL="};
  auto begin = std::chrono::steady_clock::now();
  bench::Child child({TOLVA_BACKEND_BINARY}, env);
  child.write(INITIALIZE);
  std::string line = child.read_line();
  Start s{bench::seconds_since(begin) * 1000, bench::rss_mb(child.pid())};
  if (line.find("\"protocolVersion\"") == std::string::npos) throw std::runtime_error("unexpected answer: " + line);
  child.wait();
  return s;
}

double start_cat() {
  auto begin = std::chrono::steady_clock::now();
  bench::Child child({"/bin/cat"}, {});
  child.write(INITIALIZE);
  child.read_line();
  double ms = bench::seconds_since(begin) * 1000;
  child.wait();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  try {
    std::vector<double> fresh, existing, cat, rss;
    for (int r = 0; r < repeats; ++r) {
      testing::TempDir home("tolva-bench-start");
      fresh.push_back(start_backend(home.path()).answer_ms);
      auto again = start_backend(home.path());
      existing.push_back(again.answer_ms);
      rss.push_back(again.rss_mb);
      cat.push_back(start_cat());
    }
    std::printf("cold_start: spawn to the initialize answer, median of %d\n", repeats);
    std::printf("  new data folder      %7.2f ms\n", bench::median(fresh));
    std::printf("  existing data folder %7.2f ms   (rss after the answer %.2f MB)\n", bench::median(existing),
                bench::median(rss));
    std::printf("  /bin/cat, one line   %7.2f ms\n", bench::median(cat));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cold_start failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
