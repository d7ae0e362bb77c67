// A workspace, a data directory and a HOME of their own in one temporary folder, with
// a checkpoint manager on real git, for the checkpoint and scope guard tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "guards/checkpoints.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tolva::guards::testing {

namespace stdfs = std::filesystem;

class GuardsTest : public ::testing::Test {
 protected:
  GuardsTest() {
    stdfs::create_directories(ws);
    stdfs::create_directories(home);
  }

  // Writes `content` to the workspace-relative `rel`, creating its folders.
  void write(const std::string& rel, const std::string& content) const {
    stdfs::path p = stdfs::path(ws) / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string read(const std::string& rel) const { return slurp(stdfs::path(ws) / rel); }
  bool exists(const std::string& rel) const {
    std::error_code ec;
    return stdfs::symlink_status(stdfs::path(ws) / rel, ec).type() != stdfs::file_type::not_found;
  }
  static std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every file below `dir` with its bytes, for byte-for-byte comparisons of a tree.
  static std::string tree_bytes(const stdfs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) files[stdfs::relative(e.path(), dir).string()] = slurp(e.path());
    }
    std::string out;
    for (const auto& [name, bytes] : files) out += name + "\n" + std::to_string(bytes.size()) + "\n" + bytes;
    return out;
  }
  // A snapshot that must succeed.
  std::string snap(const std::string& key = "s1", const std::string& label = "t1") {
    auto s = manager.snapshot(key, ws, label);
    EXPECT_TRUE(s.commit) << "snapshot failed";
    return s.commit.value_or("");
  }

  tolva::testing::TempDir tmp{"tolva-guards"};
  std::string ws = (tmp / "ws").string();
  std::string data = (tmp / "data").string();
  std::string home = (tmp / "home").string();
  tolva::testing::ScopedEnv env{{{"HOME", home}}};
  CheckpointManager manager{data};
};

}  // namespace tolva::guards::testing
