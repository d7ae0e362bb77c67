// The settings table kept in memory between writes, so that the settings read on
// every model call cost no database work while nothing changed. Any commit by another
// connection (this process's other operations, another backend on the same data
// folder, a hand edit) is noticed through SQLite's data version of a connection kept
// for that purpose, checked on every read; the whole table is then read again in one
// statement; a database file replaced under the same path is opened and read anew.
// Private to the store.
// Threading: every operation may be called from any thread; one lock guards the cache
// and its connection, held for the check (and the reload when there is one).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tolva::store {

namespace sql {
class Connection;
}

class SettingsCache {
 public:
  explicit SettingsCache(std::filesystem::path db);
  ~SettingsCache();
  SettingsCache(const SettingsCache&) = delete;
  SettingsCache& operator=(const SettingsCache&) = delete;

  // Turns a stored text into its value; `keep` false when the value must not be held
  // in memory (it carries credentials, whose file may change on its own).
  using Decode = std::function<Json(const std::string& stored, bool& keep)>;

  // The decoded value of `key` as now stored, nullopt when there is no row. Throws
  // what reading the table or `decode` throws.
  std::optional<Json> find(std::string_view key, const Decode& decode);

 private:
  struct Entry {
    std::string stored;
    std::optional<Json> value;  // decoded, when it may be kept
  };
  void refresh_locked();

  const std::filesystem::path db_;
  const pid_t owner_pid_;
  std::mutex mu_;
  std::unique_ptr<sql::Connection> conn_;            // guarded by mu_
  std::optional<int64_t> version_;                   // guarded by mu_; nullopt: not loaded
  std::map<std::string, Entry, std::less<>> rows_;   // guarded by mu_
};

}  // namespace tolva::store
