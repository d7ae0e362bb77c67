#include "store/settings_cache.h"

#include <unistd.h>

#include "store/sqlite.h"

namespace tolva::store {

SettingsCache::SettingsCache(std::filesystem::path db) : db_(std::move(db)), owner_pid_(::getpid()) {}

SettingsCache::~SettingsCache() = default;

std::optional<Json> SettingsCache::find(std::string_view key, const Decode& decode) {
  bool keep = true;
  if (::getpid() != owner_pid_) {
    // A forked child reads for itself: the cache's connection is the parent's.
    sql::Connection conn(db_);
    auto row = conn.query("SELECT value FROM settings WHERE key = ?", key);
    if (!row.next()) return std::nullopt;
    return decode(row.text("value"), keep);
  }
  std::lock_guard lock(mu_);
  refresh_locked();
  auto it = rows_.find(key);
  if (it == rows_.end()) return std::nullopt;
  Entry& entry = it->second;
  if (entry.value) return *entry.value;
  Json value = decode(entry.stored, keep);
  if (keep) entry.value = value;
  return value;
}

void SettingsCache::refresh_locked() {
  try {
    if (conn_ && !conn_->still_names_file()) {
      conn_.reset();
      version_.reset();
    }
    if (!conn_) conn_ = std::make_unique<sql::Connection>(db_);
    if (version_) {
      // Changes only when another connection committed since the table was read.
      auto check = conn_->prepare("SELECT data_version FROM pragma_data_version");
      if (check.next() && check.opt_integer_at(0) == version_) return;
    }
    version_.reset();
    std::map<std::string, Entry, std::less<>> rows;
    int64_t version = 0;
    {
      // The version and the rows from one snapshot, so no commit falls between them.
      sql::Transaction tx(*conn_, sql::Transaction::Mode::Read);
      {
        auto current = conn_->prepare("SELECT data_version FROM pragma_data_version");
        if (current.next()) version = current.opt_integer_at(0).value_or(0);
      }
      auto row = conn_->prepare("SELECT key, value FROM settings");
      while (row.next()) {
        Entry entry{row.text("value"), std::nullopt};
        auto old = rows_.find(row.text("key"));
        if (old != rows_.end() && old->second.stored == entry.stored) entry.value = std::move(old->second.value);
        rows.emplace(row.text("key"), std::move(entry));
      }
      row.reset();
      tx.commit();
    }
    rows_ = std::move(rows);
    version_ = version;
  } catch (...) {
    // Read again from scratch next time, on a fresh connection.
    rows_.clear();
    version_.reset();
    conn_.reset();
    throw;
  }
}

}  // namespace tolva::store
