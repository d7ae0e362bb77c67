// docs/protocol.md is the application developers' reference: every method the backend
// registers must have its own heading there.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/backend.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace tolva::core {
namespace {

TEST(ProtocolDoc, EveryRegisteredMethodIsDocumented) {
  testing::TempDir dir;
  TolvaBackend backend(dir.path(), {});
  std::ifstream in(std::string(tolva::testing::source_dir()) + "/docs/protocol.md");
  ASSERT_TRUE(in) << "docs/protocol.md is missing";
  std::stringstream doc;
  doc << in.rdbuf();
  std::string text = doc.str();
  for (const auto& method : backend.method_names())
    EXPECT_NE(text.find("`" + method + "`"), std::string::npos) << method << " is not in docs/protocol.md";
}

}  // namespace
}  // namespace tolva::core
