#include "providers/composer_selection.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/log.h"
#include "platform/text.h"
#include "providers/detail/settings_text.h"
#include "store/errors.h"
#include "store/store.h"

namespace tolva::providers {
namespace {

using detail::setting_text;

// Throws when the store cannot be read.
std::optional<ComposerSelection> read_selection_strict(const store::Store& store) {
  auto model = setting_text(store, COMPOSER_MODEL_SETTING);
  auto provider = setting_text(store, COMPOSER_PROVIDER_SETTING);
  if (!model || !provider) return std::nullopt;
  return ComposerSelection{*model, text::lower(*provider)};
}

std::vector<std::string> applied_migration_ids(const store::Store& store) {
  std::vector<std::string> ids;
  auto value = store.find_setting(COMPOSER_MIGRATION_SETTING);
  if (!value) return ids;
  if (value->is_string()) {
    std::string id = text::strip(value->get<std::string>());
    if (!id.empty()) ids.push_back(std::move(id));
  } else if (value->is_array()) {
    for (const auto& member : *value) {
      if (member.is_string()) ids.push_back(member.get<std::string>());
    }
  }
  return ids;
}

std::string apply_default_moves(const std::vector<const DefaultMigration*>& pending, std::string_view provider,
                                std::string model) {
  for (const auto* row : pending) {
    if (row->provider == provider && row->previous_model == model) model = std::string(row->current_model);
  }
  return model;
}

std::optional<std::string> successor_of(std::string_view provider, std::string_view model) {
  for (const auto& row : SUCCEEDED_COMPOSER_MODELS) {
    if (row.provider == provider && row.model == model) return std::string(row.successor);
  }
  return std::nullopt;
}

std::string required_param(const Json& params, std::string_view key) {
  const Json* value = json_text::find(params, key);
  std::string trimmed = value && value->is_string() ? text::strip(value->get<std::string>()) : std::string();
  if (trimmed.empty()) throw store::InvalidArgumentError(std::string(key) + " is required");
  return trimmed;
}

}  // namespace

std::optional<ComposerSelection> read_composer_selection(const store::Store* store) {
  if (!store) return std::nullopt;
  try {
    return read_selection_strict(*store);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json write_composer_selection(store::Store& store, std::string_view model, std::string_view provider) {
  std::string m = text::strip(model);
  std::string p = text::lower(text::strip(provider));
  if (m.empty() || p.empty()) throw std::invalid_argument("composer selection requires both model and provider");
  store.set_setting(COMPOSER_MODEL_SETTING, m);
  store.set_setting(COMPOSER_PROVIDER_SETTING, p);
  return Json{{"model", m}, {"provider", p}};
}

Json set_composer_selection(const Json& params, store::Store& store) {
  std::string model = required_param(params, "model");
  std::string provider = required_param(params, "provider");
  return write_composer_selection(store, model, provider);
}

void migrate_composer_default(store::Store* store) noexcept {
  if (!store) return;
  try {
    std::vector<std::string> applied = applied_migration_ids(*store);
    std::vector<const DefaultMigration*> pending;
    for (const auto& row : COMPOSER_DEFAULT_MIGRATIONS) {
      if (std::find(applied.begin(), applied.end(), row.id) == applied.end()) pending.push_back(&row);
    }
    // A failed read ends the migration here, before any write, so the moves stay pending.
    std::optional<ComposerSelection> selection = read_selection_strict(*store);
    if (selection) {
      std::string model = apply_default_moves(pending, selection->provider, selection->model);
      if (auto next = successor_of(selection->provider, model)) model = *next;
      model = apply_default_moves(pending, selection->provider, model);
      if (model != selection->model) write_composer_selection(*store, model, selection->provider);
    }
    // Pending moves are consumed even without a selection, so a later pick of an old
    // default is the user's own choice and is never moved.
    if (!pending.empty()) {
      std::set<std::string> ids(applied.begin(), applied.end());
      for (const auto* row : pending) ids.insert(std::string(row->id));
      store->set_setting(COMPOSER_MIGRATION_SETTING, Json(std::vector<std::string>(ids.begin(), ids.end())));
    }
  } catch (const std::exception& e) {
    log::exception(*log::logger("composer_selection"), "composer default migration failed", e);
  } catch (...) {
  }
}

bool is_cli_routed(const store::Store* store, std::string_view vendor) {
  if (!store) return false;
  const std::string name = text::lower(text::strip(vendor));
  for (const auto& link : CLI_LINK_SETTINGS) {
    if (link.vendor != name) continue;
    try {
      auto value = store->find_setting(link.setting);
      return value && value->is_boolean() && value->get<bool>();
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

}  // namespace tolva::providers
