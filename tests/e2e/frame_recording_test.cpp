// The protocol tests' frame recording, which the schema check depends on: a test's
// frames land in its process's file, both directions, named after the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/rpc_client.h"

namespace tolva {
namespace {

TEST(FrameRecording, ATestsFramesReachItsProcessFile) {
  const char* dir = std::getenv("TOLVA_FRAME_RECORD_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "recording is off outside ctest";
  {
    testing::BackendProcess b;
    b.call("ping");
  }
  std::string prefix = std::to_string(::getpid()) + "-";
  std::vector<Json> mine;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      auto record = json_text::parse(line);
      ASSERT_TRUE(record) << line;
      if (json_text::get_string(*record, "test") == "FrameRecording.ATestsFramesReachItsProcessFile")
        mine.push_back(*record);
    }
  }
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(json_text::get_string(mine[0], "from"), "app");
  EXPECT_EQ(mine[0]["frame"]["method"], "ping");
  EXPECT_EQ(json_text::get_string(mine[1], "from"), "backend");
  EXPECT_EQ(mine[1]["frame"]["id"], mine[0]["frame"]["id"]);
  EXPECT_EQ(mine[1]["channel"], mine[0]["channel"]);
}

}  // namespace
}  // namespace tolva
