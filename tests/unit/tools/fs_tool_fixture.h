// Shared set-up of the file-tool tests: a workspace, a data directory with a store, a
// registry holding the file tools, and a context for one fresh turn. Calls go through
// dispatch, so each test sees the JSON the model would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ids.h"
#include "store/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/fs/filesystem_tools.h"
#include "tools/tool_registry.h"

namespace tolva::tools {

class FsToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TOLVA_DISABLE_FILE_STATE_GUARD", std::nullopt);
    env.set("TOLVA_BUNDLED_SKILLS_DIR", std::nullopt);
    root = std::filesystem::canonical(tmp.path());
    ws = root / "ws";
    data = root / "data";
    std::filesystem::create_directories(ws);
    std::filesystem::create_directories(data / "uploads");
    store = std::make_shared<store::Store>(data);
    register_filesystem_tools(registry);
    context.address.session_id = "session-1";
    context.workspace.path = ws.string();
    context.workspace.uploads_root = (data / "uploads").string();
    context.workspace.data_dir = data.string();
    context.workspace.execution_auth_mode = "autonomous";
    context.services.store = store;
    context.address.turn_id = ids::hex32();  // the file-state registry is process-wide
  }

  // The decoded result of one call.
  Json call(const std::string& tool, const Json& arguments) const { return call_as(context, tool, arguments); }
  Json call_as(const ToolContext& ctx, const std::string& tool, const Json& arguments) const {
    return Json::parse(registry.dispatch(tool, arguments.dump(), ctx));
  }

  // A new turn of the same session: new task id, new read-dedupe state.
  void next_turn() {
    context.address.turn_id = ids::hex32();
    context.read_state = std::make_shared<RunReadState>();
  }

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Moves the modification time, as an edit by another program would.
  static void bump_mtime(const std::filesystem::path& path, int seconds = 7) {
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(seconds));
  }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  std::filesystem::path root, ws, data;
  std::shared_ptr<store::Store> store;
  ToolRegistry registry;
  ToolContext context;
};

}  // namespace tolva::tools
