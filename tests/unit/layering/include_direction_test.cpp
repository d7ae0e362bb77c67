// Dependencies point down only: a source file under src/ never includes a header from
// a folder ranked above its own, and every folder under src/ has a rank. The checker
// runs on the real tree and, to show it catches what it should, on a small planted one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace {

namespace stdfs = std::filesystem;

// Lowest first; folders in one row share a rank and may include each other.
const std::vector<std::vector<std::string_view>> LAYERS = {
    {"platform"}, {"host"},   {"store"},  {"providers", "tools"}, {"agent"}, {"turn"}, {"context", "guards"},
    {"maxmode"},  {"external", "agora"}, {"pipeline"}, {"core"},
};
// Pairs of one rank where the first may still not include the second.
const std::vector<std::pair<std::string_view, std::string_view>> FORBIDDEN_SIDEWAYS = {{"tools", "providers"}};

std::optional<size_t> rank_of(std::string_view folder) {
  for (size_t rank = 0; rank < LAYERS.size(); ++rank) {
    if (std::find(LAYERS[rank].begin(), LAYERS[rank].end(), folder) != LAYERS[rank].end()) return rank;
  }
  return std::nullopt;
}

bool is_source(const stdfs::path& file) {
  static const std::set<std::string> EXTENSIONS = {".h", ".hpp", ".cpp", ".cc", ".ipp", ".inc"};
  return EXTENSIONS.count(file.extension().string()) > 0;
}

// The quoted target of an `#include "..."` line, else nullopt.
std::optional<std::string> quoted_include(std::string_view line) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (line.empty() || line.front() != '#') return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (line.substr(0, 7) != "include") return std::nullopt;
  line.remove_prefix(7);
  skip_blanks();
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);
  size_t end = line.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(0, end));
}

// One line per breach of the order in the tree below `src`, naming the file (relative
// to `src`), the line, and both folders.
std::vector<std::string> layering_breaches(const stdfs::path& src) {
  std::vector<std::string> breaches;
  for (const auto& entry : stdfs::directory_iterator(src)) {
    if (!entry.is_directory()) continue;
    std::string folder = entry.path().filename().string();
    if (!rank_of(folder)) breaches.push_back(folder + "/: a folder without a place in the layer order");
  }
  for (const auto& entry : stdfs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    stdfs::path rel = entry.path().lexically_relative(src);
    if (std::distance(rel.begin(), rel.end()) < 2) continue;  // main.cpp, pch.h: above every layer
    std::string own = rel.begin()->string();
    std::optional<size_t> own_rank = rank_of(own);
    if (!own_rank) continue;  // reported once for the folder
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::optional<std::string> target = quoted_include(line);
      if (!target) continue;
      size_t slash = target->find('/');
      if (slash == std::string::npos) continue;
      std::string other = target->substr(0, slash);
      std::optional<size_t> other_rank = rank_of(other);
      if (!other_rank) continue;  // not one of ours
      bool sideways_forbidden = std::find(FORBIDDEN_SIDEWAYS.begin(), FORBIDDEN_SIDEWAYS.end(),
                                          std::pair<std::string_view, std::string_view>(own, other)) !=
                                FORBIDDEN_SIDEWAYS.end();
      if (*other_rank > *own_rank) {
        breaches.push_back(rel.generic_string() + ":" + std::to_string(number) + ": " + own + " includes " +
                           *target + ", but " + other + " is above " + own);
      } else if (sideways_forbidden) {
        breaches.push_back(rel.generic_string() + ":" + std::to_string(number) + ": " + own + " includes " +
                           *target + ", but " + own + " may not include " + other);
      }
    }
  }
  std::sort(breaches.begin(), breaches.end());
  return breaches;
}

std::string listed(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "  " + line + "\n";
  return out;
}

TEST(IncludeDirection, NoSourceFileIncludesAHeaderFromAFolderAboveItsOwn) {
  std::vector<std::string> breaches = layering_breaches(stdfs::path(tolva::testing::source_dir()) / "src");
  EXPECT_TRUE(breaches.empty()) << "includes against the layer order (lowest first: platform; host; store; "
                                   "providers, tools; agent; turn; context, guards; maxmode; external, agora; "
                                   "pipeline; core):\n"
                                << listed(breaches);
}

TEST(IncludeDirection, TheCheckerFindsWhatIsPlanted) {
  tolva::testing::TempDir dir;
  const stdfs::path src = dir.path() / "src";
  auto plant = [&](const std::string& rel, const std::string& text) {
    stdfs::create_directories((src / rel).parent_path());
    std::ofstream(src / rel) << text;
  };
  plant("main.cpp", "#include \"core/backend.h\"\n");                       // the top level is exempt
  plant("core/backend.cpp", "#include \"pipeline/turn.h\"\n#include <store/x.h>\n");
  plant("providers/p.cpp", "#include \"tools/t.h\"\n");                     // same rank
  plant("guards/g.cpp", "#include \"context/c.h\"\n");                      // same rank
  plant("platform/fs/deep.h", "// notes\n  #  include \"store/store.h\"\n");  // upward, nested file
  plant("tools/t.cpp", "#include \"tools/t.h\"\n#include \"providers/provider.h\"\n");
  plant("agent/a.cpp", "#include \"gtest/gtest.h\"\n#include \"a.h\"\n");      // not our folders
  plant("maxmode/notes.txt", "#include \"core/backend.h\"\n");                // not a source file
  plant("widgets/w.cpp", "#include \"core/backend.h\"\n");
  EXPECT_EQ(layering_breaches(src),
            (std::vector<std::string>{
                "platform/fs/deep.h:2: platform includes store/store.h, but store is above platform",
                "tools/t.cpp:2: tools includes providers/provider.h, but tools may not include providers",
                "widgets/: a folder without a place in the layer order",
            }));
}

}  // namespace
