// What workspace checkpoints cost on a large tree: the first snapshot of a
// 50,000-file workspace that also holds a 200 MB untracked file (left out by the size
// cap), the next snapshot after a one-file change, and the shadow repository's size
// after 100 turns that each change one file. Real git, in a temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "guards/checkpoints.h"

namespace {

namespace stdfs = std::filesystem;

constexpr int DIRS = 500;
constexpr int FILES_PER_DIR = 100;
constexpr off_t LARGE_FILE_BYTES = 200LL * 1024 * 1024;

// One temporary folder with the workspace, made once for all benchmarks.
struct Tree {
  stdfs::path root;
  stdfs::path ws;

  Tree() {
    std::string pattern = (stdfs::temp_directory_path() / "tolva-bench-checkpoints-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    ws = root / "ws";
    for (int d = 0; d < DIRS; ++d) {
      stdfs::path dir = ws / ("pkg" + std::to_string(d / 50)) / ("mod" + std::to_string(d));
      stdfs::create_directories(dir);
      for (int f = 0; f < FILES_PER_DIR; ++f) {
        std::ofstream(dir / ("file" + std::to_string(f) + ".txt"))
            << "module " << d << " file " << f << "\n" << std::string(80, 'a' + (f % 26)) << "\n";
      }
    }
    // Written as a hole: its size is what the cap looks at.
    int fd = ::open((ws / "dataset.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, LARGE_FILE_BYTES) != 0) throw std::runtime_error("cannot create the large file");
    ::close(fd);
  }
  ~Tree() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  // A fresh data directory, so the next snapshot is a first one.
  std::string fresh_data(const std::string& name) const {
    std::error_code ec;
    stdfs::remove_all(root / name, ec);
    return (root / name).string();
  }
  void touch_one(int turn) const {
    std::ofstream(ws / "pkg0" / "mod0" / "file0.txt") << "turn " << turn << "\n";
  }
};

const Tree& tree() {
  static auto* t = new Tree();
  return *t;
}

uint64_t folder_bytes(const stdfs::path& dir) {
  uint64_t total = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

void BM_FirstSnapshot(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    state.PauseTiming();
    tolva::guards::CheckpointManager manager(t.fresh_data("first"));
    state.ResumeTiming();
    auto snap = manager.snapshot("s", t.ws.string(), "t1");
    if (!snap.commit || snap.left_out.size() != 1) {
      state.SkipWithError(("snapshot failed, left out " + std::to_string(snap.left_out.size())).c_str());
      break;
    }
  }
  state.counters["repo_bytes"] = static_cast<double>(folder_bytes(t.root / "first" / "checkpoints"));
}
BENCHMARK(BM_FirstSnapshot)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_NextSnapshot(benchmark::State& state) {
  const Tree& t = tree();
  tolva::guards::CheckpointManager manager(t.fresh_data("next"));
  if (!manager.snapshot("s", t.ws.string(), "t0").commit) state.SkipWithError("first snapshot failed");
  int turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    t.touch_one(++turn);
    state.ResumeTiming();
    if (!manager.snapshot("s", t.ws.string(), "t").commit) state.SkipWithError("snapshot failed");
  }
}
BENCHMARK(BM_NextSnapshot)->Unit(benchmark::kMillisecond)->Iterations(10);

// Each iteration is one turn: change one file, snapshot. The counters are the shadow
// repository's size at the end, and what the 100 turns added to the first snapshot.
void BM_HundredTurns(benchmark::State& state) {
  const Tree& t = tree();
  tolva::guards::CheckpointManager manager(t.fresh_data("turns"));
  if (!manager.snapshot("s", t.ws.string(), "t0").commit) state.SkipWithError("first snapshot failed");
  stdfs::path repo = t.root / "turns" / "checkpoints";
  uint64_t after_first = folder_bytes(repo);
  int turn = 0;
  for (auto _ : state) {
    t.touch_one(++turn);
    if (!manager.snapshot("s", t.ws.string(), "t" + std::to_string(turn)).commit) state.SkipWithError("failed");
  }
  uint64_t after = folder_bytes(repo);
  state.counters["repo_bytes"] = static_cast<double>(after);
  state.counters["added_bytes"] = static_cast<double>(after - after_first);
}
BENCHMARK(BM_HundredTurns)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
