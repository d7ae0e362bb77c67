#include "providers/vendors.h"

#include "platform/base_url.h"

namespace tolva::providers {
namespace {

constexpr bool is_wire_api(std::string_view factory) {
  for (std::string_view key : {OPENAI_RESPONSES_FACTORY, ANTHROPIC_MESSAGES_FACTORY, BEDROCK_FACTORY,
                               XAI_RESPONSES_FACTORY, CHAT_COMPLETIONS_FACTORY})
    if (key == factory) return true;
  return false;
}

// A key parameter or variable shared by two rows would hand one vendor's key to another.
template <typename Field>
constexpr bool unique_across_rows(Field field) {
  for (size_t i = 0; i < VENDORS.size(); ++i)
    for (size_t j = i + 1; j < VENDORS.size(); ++j)
      if (VENDORS[i].*field == VENDORS[j].*field) return false;
  return true;
}

// Routing tries the rows in order; overlapping ids or prefixes would make that order
// matter.
constexpr bool models_route_to_one_vendor() {
  for (const Vendor& a : VENDORS)
    for (const Vendor& b : VENDORS) {
      if (&a == &b) continue;
      for (std::string_view id : a.model_ids)
        if (routes_model(b, id)) return false;
      if (!a.model_prefix.empty() && routes_model(b, a.model_prefix)) return false;
    }
  return true;
}

constexpr bool addresses_follow_their_rule() {
  for (const Vendor& v : VENDORS) {
    const bool named = !v.base_variable.empty() && !v.base_default.empty();
    if ((v.address == AddressRule::Caller) == named) return false;
    if (v.address == AddressRule::Region && v.base_default.find("{region}") == std::string_view::npos) return false;
  }
  return true;
}

static_assert(unique_across_rows(&Vendor::name), "vendor names must be unique");
static_assert(unique_across_rows(&Vendor::key_variable), "key variables must be unique");
static_assert(unique_across_rows(&Vendor::key_param), "key parameters must be unique");
static_assert([] {
  for (const Vendor& v : VENDORS)
    if (!is_wire_api(v.factory) || v.label.empty()) return false;
  return true;
}(), "every vendor needs a label and a wire API");
static_assert(models_route_to_one_vendor(), "a model id or prefix routes to two vendors");
static_assert(addresses_follow_their_rule(), "a base address needs its variable and default unless the caller gives it");
// (A name test rather than a null test: sanitizer builds cannot fold pointer checks.)
static_assert([] {
  for (const Vendor& v : VENDORS)
    if (v.name == OPENAI) return true;
  return false;
}(), "unknown vendors are served as OpenAI");
static_assert(find_vendor(BEDROCK)->default_model.substr(BEDROCK_MODEL_PREFIX.size()) == DEFAULT_ANTHROPIC_MODEL,
              "Bedrock's default is Anthropic's, named the Bedrock way");

}  // namespace

std::string vendor_base_url(const Vendor& vendor, const EnvLookup& env) {
  if (vendor.base_variable.empty()) return http::base_url(std::nullopt, vendor.base_default);
  return http::base_url(env ? env(vendor.base_variable) : std::nullopt, vendor.base_default);
}

}  // namespace tolva::providers
