/*
 * Decodes character references by finding candidates with one regex and replacing each in place.
 * unescape() sends those starting with "#" to numeric_reference() and the rest to named(), which
 * tries ever shorter prefixes through named_reference(). The lookups are binary searches, so the
 * included tables must stay sorted by name or code.
 */
#include "platform/html_entities.h"

#include <algorithm>
#include <iterator>

#include "platform/regex.h"
#include "platform/text.h"

namespace tolva::html {

namespace {

struct NamedReference {
  std::string_view name;
  std::string_view text;
};
struct NumericRemap {
  char32_t code;
  std::string_view text;
};

#include "platform/html_entity_table.inc"

// One numeric reference: "#65", "#x41;" (the ";" optional).
std::string numeric_reference(std::string_view ref) {
  ref.remove_prefix(1);
  int base = 10;
  if (!ref.empty() && (ref[0] == 'x' || ref[0] == 'X')) {
    base = 16;
    ref.remove_prefix(1);
  }
  if (!ref.empty() && ref.back() == ';') ref.remove_suffix(1);
  // Saturates: any value past Unicode decodes the same way.
  uint64_t value = 0;
  for (char c : ref) {
    // The regex in unescape() admits only digits of the base, so no other character arrives here.
    // `| 0x20` folds upper case: "B" becomes 'b' - 'a' + 10 = 11, and "#x41;" gives 4 * 16 + 1 =
    // 65.
    int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = std::min<uint64_t>(value * base + digit, 0x7fffffff);
  }
  // Checked first, so that a code listed here wins over the replacement and dropping rules below.
  auto remap = std::lower_bound(std::begin(kNumericRemaps), std::end(kNumericRemaps), value,
                                [](const NumericRemap& r, uint64_t v) { return r.code < v; });
  if (remap != std::end(kNumericRemaps) && remap->code == value) return std::string(remap->text);
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return "\xEF\xBF\xBD";
  if (std::binary_search(std::begin(kDroppedCodePoints), std::end(kDroppedCodePoints), static_cast<char32_t>(value)))
    return "";
  std::string out;
  text::append_utf8(out, static_cast<char32_t>(value));
  return out;
}

std::string named(std::string_view ref) {
  if (auto text = named_reference(ref)) return std::string(*text);
  // The longest known prefix (of at least two characters) wins; the rest stays as it
  // is. Known names are ASCII, so byte lengths stand for character lengths here.
  for (size_t n = ref.size() - 1; n > 1; --n) {
    if (auto text = named_reference(ref.substr(0, n))) return std::string(*text) + std::string(ref.substr(n));
  }
  return "&" + std::string(ref);
}

}  // namespace

std::optional<std::string_view> named_reference(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                             [](const NamedReference& r, std::string_view n) { return r.name < n; });
  if (it == std::end(kNamedReferences) || it->name != name) return std::nullopt;
  return it->text;
}

std::string unescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  static const regex::Regex& reference =
      regex::cached(R"(&(#[0-9]+;?|#[xX][0-9a-fA-F]+;?|[^\t\n\f <&#;]{1,32};?))");
  return reference.replace(text, [](const regex::Match& m) {
    std::string_view ref = m.str(1);
    return ref[0] == '#' ? numeric_reference(ref) : named(ref);
  });
}

}  // namespace tolva::html
