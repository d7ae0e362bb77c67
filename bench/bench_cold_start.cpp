// How long the release backend takes from spawn to its `initialize` answer, with a
// new data folder and with one that already exists, beside `/bin/cat` spawned on the
// same pipes and echoing one line (the cost of a process start and one round trip).
// Also the resident size once `initialize` is answered, and the CPU time of the whole
// process life (start, the answer, exit at end of input), which a busy machine blurs
// less than the wall time.
//
// Usage: bench_cold_start [repeats]   (default 30; figures are medians)
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "process_figures.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace {

using namespace tolva;

const std::string INITIALIZE =
    R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"clientInfo": {"name": "bench"}}})"
    "\n";

struct Start {
  double answer_ms = 0;
  double rss_mb = 0;
  double cpu_ms = 0;
};

Start start_backend(const std::filesystem::path& home) {
  // No registry look-up and no vendor keys: the start alone.
  std::vector<std::string> env = {"HOME=" + home.string(), "TOLVA_DATA_DIR=" + (home / "data").string(),
                                  "TOLVA_NPM_REGISTRY_URL="};
  auto begin = std::chrono::steady_clock::now();
  bench::Child child({testing::backend_binary()}, env);
  child.write(INITIALIZE);
  std::string line = child.read_line();
  Start s{bench::seconds_since(begin) * 1000, bench::rss_mb(child.pid())};
  if (line.find("\"protocolVersion\"") == std::string::npos) throw std::runtime_error("unexpected answer: " + line);
  s.cpu_ms = child.wait() * 1000;
  return s;
}

Start start_cat() {
  auto begin = std::chrono::steady_clock::now();
  bench::Child child({"/bin/cat"}, {});
  child.write(INITIALIZE);
  child.read_line();
  Start s{bench::seconds_since(begin) * 1000, bench::rss_mb(child.pid())};
  s.cpu_ms = child.wait() * 1000;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a file
  try {
    std::vector<Start> fresh, existing, cat;
    for (int r = 0; r < repeats; ++r) {
      testing::TempDir home("tolva-bench-start");
      fresh.push_back(start_backend(home.path()));
      existing.push_back(start_backend(home.path()));
      cat.push_back(start_cat());
    }
    auto row = [](const char* label, const std::vector<Start>& runs) {
      std::vector<double> wall, cpu, rss;
      for (const auto& s : runs) {
        wall.push_back(s.answer_ms);
        cpu.push_back(s.cpu_ms);
        rss.push_back(s.rss_mb);
      }
      std::printf("  %-22s %8.2f %10.2f %9.2f\n", label, bench::median(wall), bench::median(cpu),
                  bench::median(rss));
    };
    std::printf("cold_start: spawn to the initialize answer, median of %d\n", repeats);
    std::printf("  %-22s %8s %10s %9s\n", "", "wall ms", "cpu ms", "rss MB");
    row("new data folder", fresh);
    row("existing data folder", existing);
    row("/bin/cat, one line", cat);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cold_start failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
