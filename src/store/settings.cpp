// Settings (dotted keys, JSON values) and internal markers. Credential-valued parts of
// a setting are swapped for references into the credential file before the row is
// written, and swapped back on every read.
#include <cctype>
#include <map>

#include "platform/ids.h"
#include "platform/log.h"
#include "store/credentials.h"
#include "store/internal.h"
#include "store/settings_cache.h"
#include "store/store.h"

namespace tolva::store {

namespace {

constexpr const char* REF_KEY = "$credential";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The rule of the header: the last dotted segment, case and "-"/"_" ignored, ends in
// apikey, token, secret or password.
bool is_secret_name(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view segment = dot == std::string_view::npos ? name : name.substr(dot + 1);
  std::string folded;
  for (char c : segment) {
    if (c != '-' && c != '_') folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return ends_with(folded, "apikey") || ends_with(folded, "token") || ends_with(folded, "secret") ||
         ends_with(folded, "password");
}

bool is_headers_name(std::string_view name) {
  if (name.size() != 7) return false;
  std::string folded;
  for (char c : name) folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return folded == "headers";
}

std::optional<std::string> reference_id(const Json& v) {
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  auto it = v.find(REF_KEY);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Copy of `value` with every secret string replaced by a reference; the secrets go
// to `secrets` under fresh ids.
Json seal(const Json& value, bool secret, std::map<std::string, std::string>& secrets) {
  if (reference_id(value)) return value;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (!secret || s.empty()) return value;
    std::string id = ids::hex32();
    secrets[id] = s;
    return Json{{REF_KEY, id}};
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(seal(item, secret, secrets));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [name, member] : value.items()) {
      bool member_secret = secret || is_secret_name(name);
      if (is_headers_name(name) && member.is_object()) {
        Json headers = Json::object();
        for (const auto& [header, header_value] : member.items()) headers[header] = seal(header_value, true, secrets);
        out[name] = std::move(headers);
      } else {
        out[name] = seal(member, member_secret, secrets);
      }
    }
    return out;
  }
  return value;
}

void collect_references(const Json& value, std::vector<std::string>& out) {
  if (auto id = reference_id(value)) {
    out.push_back(*id);
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_references(item, out);
  }
}

Json unseal(const Json& value, const CredentialStore& credentials) {
  if (auto id = reference_id(value)) {
    if (auto secret = credentials.get(*id)) return *secret;
    log::logger("store")->warn("a stored credential is missing from the credential file");
    return nullptr;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(unseal(item, credentials));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [name, member] : value.items()) out[name] = unseal(member, credentials);
    return out;
  }
  return value;
}

}  // namespace

Json Store::decode_setting(std::string_view stored, bool* plain) const {
  std::string error;
  auto parsed = json_text::parse(stored, &error);
  if (!parsed) throw std::runtime_error("setting value is not valid JSON: " + error);
  if (plain) {
    std::vector<std::string> references;
    collect_references(*parsed, references);
    *plain = references.empty();
  }
  return unseal(*parsed, *credentials_);
}

std::optional<Json> Store::find_setting(std::string_view key) const {
  // Values holding credentials are decoded on every read, as the credential file may
  // change without the row changing; the rest are kept until the table changes.
  return settings_cache_->find(key,
                               [&](const std::string& stored, bool& keep) { return decode_setting(stored, &keep); });
}

Json Store::get_setting(std::string_view key, const Json& fallback) const {
  auto value = find_setting(key);
  return value ? std::move(*value) : fallback;
}

Json Store::set_setting(std::string_view key, const Json& value) {
  return write_setting(key, [&](const std::optional<Json>&) { return value; }, false);
}

Json Store::update_setting(std::string_view key, const SettingChange& change) {
  return write_setting(key, change, true);
}

Json Store::write_setting(std::string_view key, const SettingChange& change, bool read_current) {
  // One write transaction reads the current row and writes the new one, so two changes
  // of the same setting never lose each other. The secrets are written before the row
  // that refers to them, and the row's old secrets are dropped only once the new row is
  // committed.
  std::lock_guard guard(CredentialStore::lock());
  double updated_at = detail::now();
  Json value;
  std::vector<std::string> added;
  std::vector<std::string> replaced;
  bool replaced_plain_secret = false;
  try {
    detail::write_tx(*pool_, [&](sql::Connection& conn) {
      std::optional<Json> current;
      auto old = conn.query("SELECT value FROM settings WHERE key = ?", key);
      if (old.next()) {
        std::string stored = old.text("value");
        if (read_current) current = decode_setting(stored);
        if (auto parsed = json_text::parse(stored)) {
          collect_references(*parsed, replaced);
          std::map<std::string, std::string> plain;
          seal(*parsed, is_secret_name(key), plain);
          replaced_plain_secret = !plain.empty();
        }
      }
      value = change(current);
      std::map<std::string, std::string> secrets;
      Json sealed = seal(value, is_secret_name(key), secrets);
      for (const auto& [id, secret] : secrets) added.push_back(id);
      credentials_->update(secrets, {});
      conn.run("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, ?)", key,
               json_text::stored(sealed), updated_at);
    });
  } catch (...) {
    try {
      credentials_->update({}, added);
    } catch (...) {
      // An unreferenced secret left in the file is harmless.
    }
    throw;
  }
  try {
    credentials_->update({}, replaced);
  } catch (const std::exception& e) {
    // The setting is saved; a secret nothing refers to any more stays behind unread.
    log::exception(*log::logger("store"), "dropping replaced credentials", e);
  }
  if (replaced_plain_secret) {
    // A value written in the clear by an older build: fold the log into the main file
    // now, so the page that held it is overwritten (freed space is zeroed) instead of
    // lingering until some later checkpoint.
    try {
      pool_->acquire()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& e) {
      log::exception(*log::logger("store"), "checkpoint after moving a credential", e);
    }
  }
  return Json{{"key", std::string(key)}, {"value", value}, {"updatedAt", updated_at}};
}

Json Store::list_settings() const {
  auto rows = detail::read_tx(*pool_, [&](sql::Connection& conn) {
    std::vector<std::pair<std::string, std::string>> out;
    auto row = conn.query("SELECT key, value FROM settings ORDER BY key");
    while (row.next()) out.emplace_back(row.text("key"), row.text("value"));
    return out;
  });
  Json result = Json::object();
  for (const auto& [key, stored] : rows) {
    try {
      result[key] = decode_setting(stored);
    } catch (const std::exception&) {
      log::logger("store")->warn("setting {} holds undecodable text; left out of the listing", key);
    }
  }
  return result;
}

std::optional<std::string> Store::get_meta(std::string_view key) const {
  return detail::read_tx(*pool_, [&](sql::Connection& conn) -> std::optional<std::string> {
    auto row = conn.query("SELECT value FROM state_meta WHERE key = ?", key);
    if (!row.next()) return std::nullopt;
    return row.text("value");
  });
}

void Store::set_meta(std::string_view key, std::string_view value) {
  detail::write_tx(*pool_, [&](sql::Connection& conn) {
    conn.run("INSERT OR REPLACE INTO state_meta (key, value) VALUES (?, ?)", key, value);
  });
}

}  // namespace tolva::store
