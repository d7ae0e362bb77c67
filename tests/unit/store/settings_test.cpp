// Settings encoding, null versus missing, markers, and credential-valued settings kept
// out of the database file.
#include <sys/stat.h>

#include "platform/fs.h"
#include "store_fixture.h"

namespace tolva::store::testing {
namespace {

std::string raw_setting(Store& store, const std::string& key) {
  auto conn = store.connect();
  auto row = conn->query("SELECT value FROM settings WHERE key = ?", key);
  return row.next() ? row.text("value") : "<missing>";
}

std::string database_bytes(const std::filesystem::path& dir) {
  std::string bytes;
  for (const char* name : {"state.db", "state.db-wal"}) {
    bytes += tolva::fs::read_file((dir / name).string()).value_or("");
  }
  return bytes;
}

TEST_F(StoreTest, SettingsAreStoredInTheStoredJsonForm) {
  Json value = Json::parse(R"({"b": 1, "a": [1, "\u00e9"]})");
  Json written = store().set_setting("composer.model", value);
  EXPECT_EQ(written["key"], "composer.model");
  EXPECT_EQ(written["value"], value);
  EXPECT_TRUE(written["updatedAt"].is_number_float());
  EXPECT_EQ(raw_setting(store(), "composer.model"), R"({"b": 1, "a": [1, "\u00e9"]})");
  EXPECT_EQ(store().get_setting("composer.model"), value);

  store().set_setting("local.model", "x");
  EXPECT_EQ(raw_setting(store(), "local.model"), "\"x\"");
  EXPECT_EQ(store().get_setting("local.model"), "x");
}

TEST_F(StoreTest, StoredNullIsAValueAndMissingGivesTheDefault) {
  EXPECT_EQ(store().find_setting("agent.max_iterations"), std::nullopt);
  EXPECT_EQ(store().get_setting("agent.max_iterations", 5), 5);
  store().set_setting("agent.max_iterations", nullptr);
  EXPECT_EQ(raw_setting(store(), "agent.max_iterations"), "null");
  ASSERT_TRUE(store().find_setting("agent.max_iterations"));
  EXPECT_TRUE(store().get_setting("agent.max_iterations", 5).is_null());
}

TEST_F(StoreTest, ListSettingsDecodesEveryRowInKeyOrder) {
  store().set_setting("z.last", true);
  store().set_setting("a.first", 1.5);
  store().set_setting("homeassistant.token", "ha-secret-123");
  Json all = store().list_settings();
  std::vector<std::string> keys;
  for (const auto& [key, value] : all.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.first", "homeassistant.token", "z.last"}));
  EXPECT_EQ(all["a.first"], 1.5);
  EXPECT_EQ(all["homeassistant.token"], "ha-secret-123");
}

TEST_F(StoreTest, MetaMarkersRoundTrip) {
  EXPECT_EQ(store().get_meta("agora_layout_revision"), std::nullopt);
  store().set_meta("agora_layout_revision", "2");
  EXPECT_EQ(store().get_meta("agora_layout_revision"), "2");
}

TEST_F(StoreTest, CredentialValuesNeverReachTheDatabaseFile) {
  // A connection held open keeps the write-ahead log on disk, so it is read too.
  auto held = store().connect();
  Json auxiliary = {{"model", "gpt-mini"}, {"apiKey", "sk-aux-secret-0001"}};
  Json remote = Json::array({{{"name", "search"},
                              {"url", "https://mcp.example"},
                              {"headers", {{"Authorization", "Bearer mcp-secret-0002"}}}}});
  store().set_setting("auxiliary", auxiliary);
  store().set_setting("auxiliary.apiKey", "sk-aux-secret-0003");
  store().set_setting("homeassistant.token", "ha-secret-0004");
  store().set_setting("mcp.remoteServers", remote);
  store().set_setting("xai.client_secret", "xai-secret-0005");

  EXPECT_EQ(store().get_setting("auxiliary"), auxiliary);
  EXPECT_EQ(store().get_setting("auxiliary.apiKey"), "sk-aux-secret-0003");
  EXPECT_EQ(store().get_setting("mcp.remoteServers"), remote);
  EXPECT_EQ(store().get_setting("homeassistant.token"), "ha-secret-0004");
  // Ordinary members of the same values stay readable in the row.
  EXPECT_NE(raw_setting(store(), "auxiliary").find("gpt-mini"), std::string::npos);

  std::string bytes = database_bytes(data_dir());
  ASSERT_FALSE(bytes.empty());
  for (const char* secret : {"sk-aux-secret-0001", "mcp-secret-0002", "sk-aux-secret-0003", "ha-secret-0004",
                             "xai-secret-0005"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "credentials.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Replacing a credential drops the old one from the credential file.
  store().set_setting("homeassistant.token", "ha-secret-0006");
  std::string file = tolva::fs::read_file((data_dir() / "credentials.json").string()).value_or("");
  EXPECT_EQ(file.find("ha-secret-0004"), std::string::npos);
  EXPECT_NE(file.find("ha-secret-0006"), std::string::npos);
}

TEST_F(StoreTest, LegacyPlainCredentialIsReadThenMovedOnNextWrite) {
  {
    auto conn = store().connect();
    conn->run("INSERT INTO settings (key, value, updated_at) VALUES ('homeassistant.token', '\"plain-legacy-77\"', 1)");
  }
  EXPECT_EQ(store().get_setting("homeassistant.token"), "plain-legacy-77");
  store().set_setting("homeassistant.token", "fresh-token-88");
  EXPECT_EQ(store().get_setting("homeassistant.token"), "fresh-token-88");
  std::string bytes = database_bytes(data_dir());
  EXPECT_EQ(bytes.find("plain-legacy-77"), std::string::npos);
  EXPECT_EQ(bytes.find("fresh-token-88"), std::string::npos);
}

TEST_F(StoreTest, UndecodableSettingFailsToRead) {
  {
    auto conn = store().connect();
    conn->run("INSERT INTO settings (key, value, updated_at) VALUES ('broken', '{nope', 1)");
  }
  EXPECT_THROW(store().get_setting("broken"), std::runtime_error);
}

}  // namespace
}  // namespace tolva::store::testing

namespace tolva::store::testing {
namespace {

// A read right after a change sees it, whoever wrote it: this store, another store on
// the same folder (as a second backend would be), or a connection of its own.
TEST_F(StoreTest, SettingReadsSeeEveryWriterAtOnce) {
  Store other(data_dir());
  struct Case {
    const char* writer;
    std::function<void()> write;
    std::optional<Json> expected;
  };
  std::vector<Case> cases = {
      {"this store", [&] { store().set_setting("agent.max_retries", 3); }, Json(3)},
      {"another store", [&] { other.set_setting("agent.max_retries", 4); }, Json(4)},
      {"another store, update", [&] { other.update_setting("agent.max_retries", [](auto&) { return Json(5); }); },
       Json(5)},
      {"a raw connection",
       [&] { store().connect()->run("UPDATE settings SET value = '6' WHERE key = 'agent.max_retries'"); }, Json(6)},
      {"a raw delete", [&] { store().connect()->run("DELETE FROM settings WHERE key = 'agent.max_retries'"); },
       std::nullopt},
      {"another store again", [&] { other.set_setting("agent.max_retries", nullptr); }, Json(nullptr)},
  };
  for (const auto& c : cases) {
    c.write();
    EXPECT_EQ(store().find_setting("agent.max_retries"), c.expected) << c.writer;
    EXPECT_EQ(store().find_setting("agent.max_retries"), c.expected) << c.writer << " (read twice)";
  }
}

}  // namespace
}  // namespace tolva::store::testing
