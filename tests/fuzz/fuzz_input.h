// Helpers shared by the fuzz targets: read boundaries derived from the input itself,
// so one input always splits the same way and the fuzzer explores splits as it
// mutates bytes, and a check that aborts loudly (a fuzzing find) when an invariant
// breaks. Each target is one file defining LLVMFuzzerTestOneInput.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tolva::fuzz {

// Aborts with the failed condition: libFuzzer records the input as a crash.
#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

// Piece lengths (1..max_piece) covering `size` bytes, drawn from a generator seeded
// with the input's bytes.
inline std::vector<size_t> split_points(std::string_view input, size_t max_piece) {
  uint64_t state = 1469598103934665603ull;
  for (unsigned char c : input) state = (state ^ c) * 1099511628211ull;
  std::vector<size_t> pieces;
  for (size_t done = 0; done < input.size();) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    size_t piece = 1 + static_cast<size_t>(state % max_piece);
    if (piece > input.size() - done) piece = input.size() - done;
    pieces.push_back(piece);
    done += piece;
  }
  return pieces;
}

}  // namespace tolva::fuzz
