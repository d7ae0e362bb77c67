// Reading text settings the way every resolution does: the shared optional-string
// rule (trimmed; null, missing and blank are absent). Pure helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_text.h"
#include "platform/text.h"
#include "store/store.h"

namespace tolva::providers::detail {

// Store failures propagate.
inline std::optional<std::string> setting_text(const store::Store& store, std::string_view key) {
  auto value = store.find_setting(key);
  return value ? text::optional_string(&*value) : std::nullopt;
}

}  // namespace tolva::providers::detail
