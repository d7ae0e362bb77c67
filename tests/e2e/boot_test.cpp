// What a start of the real binary does before and after its first answers: the work
// left to the background never shows in an answer, and the libraries that only some
// calls need are not loaded at start.
#include <gtest/gtest.h>

#include <fstream>

#include "store/store.h"
#include "support/rpc_client.h"
#include "support/temp_dir.h"

namespace tolva {
namespace {

using testing::BackendProcess;

// The first request after start-up, sent in the same write as initialize, already
// sees the composer selection the start migrates.
TEST(Boot, FirstRequestsSeeTheMigratedSelection) {
  testing::TempDir home;
  {
    store::Store seed(home.path() / "data");
    seed.set_setting("composer.model", "gpt-5.5");
    seed.set_setting("composer.provider", "openai");
  }
  BackendProcess::Options options;
  options.home = home.path();
  BackendProcess b(options);
  b.send_raw(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"settings/get\",\"params\":{\"key\":\"composer.model\"}}\n");
  auto init = b.response(1);
  auto model = b.response(2);
  ASSERT_TRUE(init && model);
  EXPECT_EQ((*init)["result"]["defaults"]["model"], "gpt-6-astra");
  EXPECT_EQ((*model)["result"]["value"], "gpt-6-astra");
}

TEST(Boot, StartLoadsNoLibraryOnlySomeCallsNeed) {
  BackendProcess b;
  b.call("initialize");
  b.call("session/list");  // the background start-up work is over by now
  std::ifstream maps("/proc/" + std::to_string(b.pid()) + "/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  // HTTP (libcurl and the thirty libraries behind it) waits for the first request
  // out; the YAML and TOML parsers are built in.
  for (const char* name : {"libcurl", "libyaml-cpp", "libtomlplusplus", "libgnutls", "libkrb5"})
    EXPECT_EQ(text.find(name), std::string::npos) << name << " is loaded at start";
}

}  // namespace
}  // namespace tolva
