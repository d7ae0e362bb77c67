// The real binary over its pipes: framing, concurrency of whole frames, exit paths
// and the data directory.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/rpc_client.h"

namespace tolva {
namespace {

using testing::BackendProcess;

TEST(HostProtocol, FramingCases) {
  BackendProcess b;
  b.send_raw("\n  \n");
  b.send_raw("[1,2,3]\n");
  b.send_raw("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\"\n");
  b.send_raw("{\"jsonrpc\":\"2.0\",\"method\":\"no/such\"}\n");
  b.send_raw("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"no/such\"}\n");
  // An answer to a request nobody is waiting for is dropped without a word.
  b.send_raw("{\"jsonrpc\":\"2.0\",\"id\":1000000,\"result\":{}}\n");
  // A null method is no method: this is an answer too, not a call of "None".
  b.send_raw("{\"jsonrpc\":\"2.0\",\"id\":1000001,\"method\":null,\"result\":{}}\n");
  b.send_raw("{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"caf\xc3\xa9\"}\n");
  auto last = b.response(8);
  ASSERT_TRUE(last) << b.stderr_text();
  EXPECT_EQ(json_text::wire(*last),
            R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: caf\u00e9"}})");
  auto no_such = b.response(7);
  ASSERT_TRUE(no_such);
  EXPECT_EQ(json_text::wire(*no_such),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: no/such"}})");
  // The reader answers framing errors itself, in input order; requests run on
  // their own workers, so ids 7 and 8 may come back in either order.
  auto lines = b.lines();
  ASSERT_EQ(lines.size(), 4u) << b.stderr_text();
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})");
  auto parse = json_text::parse(lines[1]);
  ASSERT_TRUE(parse);
  EXPECT_TRUE((*parse)["id"].is_null());
  EXPECT_EQ((*parse)["error"]["code"], -32700);
  EXPECT_EQ((*parse)["error"]["message"].get<std::string>().rfind("Parse error: ", 0), 0u);
  EXPECT_TRUE(b.stdout_ascii_only());
}

// The real binary's own limit: a line past 64 MiB is refused without being kept, and
// ids come back with the digits they were sent with.
TEST(HostProtocol, OverLongLineIsRefusedAndIdsAreEchoedExactly) {
  BackendProcess b;
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"attachments/upload","params":{"base64":")";
  line.append((size_t{64} << 20) - line.size() + 1, 'A');
  b.send_raw(line + "\"}}\n");
  b.send_raw(R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})" "\n");
  auto refused = b.response(nullptr, std::chrono::seconds(60));
  ASSERT_TRUE(refused) << b.stderr_text();
  EXPECT_EQ(json_text::wire(*refused),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: line longer than the limit of 67108864 bytes"}})");
  ASSERT_TRUE(b.response(Json(18446744073709551616.0)));
  auto lines = b.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind(R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{"ok":true,)", 0), 0u) << lines[1];
}

TEST(HostProtocol, ManyRequestsInOneWriteGetWholeLines) {
  BackendProcess b;
  std::string batch;
  for (int i = 1; i <= 250; ++i)
    batch += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"" +
             (i % 2 ? "ping" : "initialize") + "\"}\n";
  b.send_raw(batch);
  for (int i = 1; i <= 250; ++i) ASSERT_TRUE(b.response(i)) << i;
  auto lines = b.lines();
  EXPECT_EQ(lines.size(), 250u);
  std::set<int64_t> ids;
  for (const auto& line : lines) {
    auto f = json_text::parse(line);
    ASSERT_TRUE(f && f->is_object() && f->contains("result")) << line;
    ids.insert((*f)["id"].get<int64_t>());
  }
  EXPECT_EQ(ids.size(), 250u);
  EXPECT_TRUE(b.stdout_ascii_only());
}

TEST(HostProtocol, ShutdownAnswersAndExitsWithInputOpen) {
  BackendProcess b;
  b.send_raw("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"shutdown\"}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  auto exit = b.wait_exit();
  ASSERT_TRUE(exit) << "still running after shutdown";
  EXPECT_EQ(exit->returncode(), 0);
  ASSERT_TRUE(b.response(1));
  // Waits for the end of the output: the ping after shutdown is never answered.
  EXPECT_FALSE(b.response(2, std::chrono::seconds(5)));
  auto lines = b.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");

  // Sent without an id, shutdown is still answered (with a null id) before the exit.
  BackendProcess quiet;
  quiet.send_raw("{\"jsonrpc\":\"2.0\",\"method\":\"shutdown\"}\n");
  auto quiet_exit = quiet.wait_exit();
  ASSERT_TRUE(quiet_exit) << "still running after shutdown";
  EXPECT_EQ(quiet_exit->returncode(), 0);
  ASSERT_TRUE(quiet.response(nullptr));
  EXPECT_EQ(quiet.lines(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":null,"result":{"ok":true}})"});
}

TEST(HostProtocol, EndOfInputAndSigtermExitZero) {
  {
    BackendProcess b;
    b.call("ping");
    b.close_stdin();
    auto exit = b.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->returncode(), 0);
  }
  {
    BackendProcess b;
    b.call("ping");
    ASSERT_TRUE(b.signal(SIGTERM));
    auto exit = b.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->returncode(), 0);
  }
}

TEST(HostProtocol, DataDirectoryDefaultsAndTildeExpansion) {
  {
    BackendProcess::Options o;
    o.unset_data_dir = true;
    BackendProcess b(o);
    Json init = b.call("initialize");
    EXPECT_EQ(init["dataDir"], (b.home() / ".tolva").string());
    EXPECT_EQ(init["defaults"], (Json{{"provider", "openai"}, {"model", "gpt-6-astra"}}));
    Json ping = b.call("ping");
    EXPECT_EQ(json_text::wire(ping), "{\"ok\":true,\"version\":\"0.1.0\",\"provider\":\"openai\",\"defaultModel\":"
                                     "\"gpt-6-astra\",\"dataDir\":\"" + (b.home() / ".tolva").string() + "\"}");
  }
  {
    BackendProcess::Options o;
    o.env = {{"TOLVA_DATA_DIR", "~/elsewhere/"}};
    BackendProcess b(o);
    EXPECT_EQ(b.call("ping")["dataDir"], (b.home() / "elsewhere").string());
  }
}

}  // namespace
}  // namespace tolva
