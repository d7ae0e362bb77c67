#include "providers/catalogue.h"

#include "platform/text.h"

namespace tolva::providers {
namespace {

std::optional<std::string> as_text(const std::optional<std::string_view>& value) {
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace

bool is_supported_provider(std::string_view vendor) { return find_vendor(vendor) != nullptr; }

std::optional<std::string_view> provider_label(std::string_view vendor) {
  if (const Vendor* v = find_vendor(vendor)) return v->label;
  return std::nullopt;
}

std::string provider_label_or_name(std::string_view vendor) {
  return std::string(provider_label(vendor).value_or(vendor));
}

std::optional<std::string_view> provider_api_key_env(std::string_view vendor) {
  if (const Vendor* v = find_vendor(vendor)) return v->key_variable;
  return std::nullopt;
}

std::string infer_provider_for_model(const std::optional<std::string>& model,
                                     const std::optional<std::string>& provider) {
  if (provider) {
    std::string name = text::lower(text::strip(*provider));
    if (is_supported_provider(name)) return name;
  }
  const std::string m = model ? text::strip(*model) : std::string();
  // The rows' ids and prefixes are disjoint, so the table's order decides nothing.
  for (const Vendor& v : VENDORS)
    if (routes_model(v, m)) return std::string(v.name);
  return std::string(OPENAI);
}

std::optional<std::string> low_effort_for_model(std::string_view vendor) {
  return as_text(vendor_or_openai(vendor).flash_effort);
}

std::optional<std::string> title_effort_for_model(std::string_view vendor) {
  return as_text(vendor_or_openai(vendor).title_effort);
}

}  // namespace tolva::providers
