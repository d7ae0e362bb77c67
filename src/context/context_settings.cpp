/*
 * Reads the context limits from the stored settings and falls back to built-in values where a
 * setting is missing or unusable. The plain limits go through int_setting; a model's window is
 * looked up in the overrides, then in the prefix table, then in the general setting. The fold
 * budget is derived from the window of the model that writes the summaries.
 */
#include "context/context_settings.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"
#include "providers/auxiliary.h"
#include "store/store.h"

namespace tolva::context {

int64_t int_setting(const store::Store* store, std::string_view key, int64_t fallback, int64_t floor) {
  if (!store) return fallback;
  try {
    auto value = store->find_setting(key);
    if (!value) return fallback;
    auto number = text::py_int(*value);
    // The floor applies to stored numbers only: with floor 2000, a stored 500 gives 2000, while an
    // unreadable value gives the fallback unchanged.
    return number ? std::max(floor, *number) : fallback;
  } catch (...) {
    return fallback;
  }
}

int64_t threshold_tokens(const store::Store* store) {
  return int_setting(store, "context.threshold_tokens", DEFAULT_THRESHOLD_TOKENS, 2000);
}
int64_t run_threshold_tokens(const store::Store* store) {
  return int_setting(store, "context.run_threshold_tokens", DEFAULT_RUN_THRESHOLD_TOKENS, 2000);
}
int64_t reasoning_keep_last(const store::Store* store) {
  return int_setting(store, "context.reasoning_keep_last", DEFAULT_REASONING_KEEP_LAST, 1);
}
int64_t model_window_tokens(const store::Store* store) {
  return int_setting(store, "context.model_window_tokens", DEFAULT_MODEL_WINDOW_TOKENS, 8000);
}
int64_t protect_last_n(const store::Store* store) {
  return int_setting(store, "context.protect_last_n", DEFAULT_PROTECT_LAST_N, 2);
}
int64_t ledger_keep_turns(const store::Store* store) {
  return int_setting(store, "context.ledger_keep_turns", DEFAULT_LEDGER_KEEP_TURNS, 1);
}
int64_t ledger_start_tokens(const store::Store* store) {
  return int_setting(store, "context.ledger_start_tokens", DEFAULT_LEDGER_START_TOKENS, 2000);
}
int64_t entropy_stale_limit(const store::Store* store) {
  return int_setting(store, "context.entropy_stale_results", DEFAULT_ENTROPY_STALE_RESULTS, 2);
}

namespace {

// The first override key (longest first, equal lengths in object order) that starts
// the id; any failure skips the overrides.
std::optional<int64_t> override_window(const std::string& id, const store::Store* store) {
  if (!store) return std::nullopt;
  try {
    auto overrides = store->find_setting("context.model_windows");
    if (!overrides || !overrides->is_object()) return std::nullopt;
    std::vector<std::pair<std::string, const Json*>> keys;
    // Keys are lowercased because the id is. The pointers reach into overrides, which must outlive
    // the loop below.
    for (auto it = overrides->begin(); it != overrides->end(); ++it) keys.emplace_back(text::lower(it.key()), &*it);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return text::cp_len(a.first) > text::cp_len(b.first); });
    for (const auto& [key, value] : keys) {
      if (!text::starts_with(id, key)) continue;
      auto tokens = text::py_int(*value);
      // An unreadable value ends the search; a shorter key that also matches is not tried.
      if (!tokens) return std::nullopt;
      return std::max(MIN_WINDOW_OVERRIDE_TOKENS, *tokens);
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

int64_t resolve_model_window_tokens(const std::optional<std::string>& model, const store::Store* store) {
  // A missing or blank model gives an empty id, which goes straight to the general setting.
  std::string id = model ? text::lstrip_chars(text::lower(text::strip(*model)), "~") : "";
  if (!id.empty()) {
    if (auto tokens = override_window(id, store)) return *tokens;
    // The first matching row wins, so a longer prefix has to stand before a shorter one that it
    // starts with.
    for (const auto& row : MODEL_WINDOW_TOKENS_BY_PREFIX) {
      if (text::starts_with(id, row.prefix)) return row.tokens;
    }
  }
  return model_window_tokens(store);
}

int64_t fold_input_budget_chars(const std::shared_ptr<providers::AuxiliaryClient>& auxiliary,
                                const store::Store* store) {
  std::optional<std::string> model;
  try {
    if (auxiliary) model = auxiliary->resolve_model("compression");
  } catch (...) {
    // Without a model name the budget rests on the general window setting.
    model.reset();
  }
  int64_t window = resolve_model_window_tokens(model, store);
  // The share of the window is cut to whole tokens first, then counted as four characters each.
  return static_cast<int64_t>(static_cast<double>(window) * FOLD_INPUT_WINDOW_RATIO) * 4;
}

}  // namespace tolva::context
