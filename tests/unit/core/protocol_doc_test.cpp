// docs/protocol.md and docs/protocol.schema.json are the application developers'
// reference: every method the backend registers must have its own heading in the one
// and its own entry in the other, and the schema carries the version initialize reports.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/backend.h"
#include "platform/json_text.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace tolva::core {
namespace {

// The text of docs/<name>, empty when it is missing.
std::string read_doc(const std::string& name) {
  std::ifstream in(std::string(tolva::testing::source_dir()) + "/docs/" + name);
  std::stringstream doc;
  doc << in.rdbuf();
  return doc.str();
}

TEST(ProtocolDoc, EveryRegisteredMethodIsDocumented) {
  testing::TempDir dir;
  TolvaBackend backend(dir.path(), {});
  std::string text = read_doc("protocol.md");
  ASSERT_FALSE(text.empty()) << "docs/protocol.md is missing";
  for (const auto& method : backend.method_names())
    EXPECT_NE(text.find("`" + method + "`"), std::string::npos) << method << " is not in docs/protocol.md";
}

TEST(ProtocolDoc, TheSchemaDescribesExactlyTheRegisteredMethods) {
  testing::TempDir dir;
  TolvaBackend backend(dir.path(), {});
  auto schema = json_text::parse(read_doc("protocol.schema.json"));
  ASSERT_TRUE(schema && schema->is_object()) << "docs/protocol.schema.json is not JSON";
  Json described = json_text::get_object(*schema, "methods");
  std::vector<std::string> names = backend.method_names();
  for (const auto& method : names) EXPECT_TRUE(described.contains(method)) << method << " has no schema entry";
  for (const auto& [method, _] : described.items())
    EXPECT_TRUE(backend.has_method(method) || method == "shutdown") << method << " is described but not served";
  Json version = json_text::get_object(json_text::get_object(*schema, "$defs"), "ProtocolVersion");
  EXPECT_EQ(json_text::get_string(version, "const"), PROTOCOL_VERSION);
}

}  // namespace
}  // namespace tolva::core
