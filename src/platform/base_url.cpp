#include "platform/base_url.h"

#include <stdexcept>

namespace tolva::http {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool is_host_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

std::string base_url(const std::optional<std::string>& value, std::string_view fallback) {
  // A blank value would turn every request into a relative path; it means "unset".
  std::string given = value ? trimmed(*value) : std::string();
  return without_trailing_slashes(given.empty() ? std::string(fallback) : given);
}

std::optional<std::string> optional_base_url(const std::optional<std::string>& value, std::string_view fallback) {
  if (value && trimmed(*value).empty()) return std::nullopt;
  return base_url(value, fallback);
}

std::string with_host_label(std::string_view base, std::string_view slot, std::string_view label) {
  if (!is_host_label(label)) throw std::invalid_argument("not a host name label");
  if (slot.empty()) return std::string(base);
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = base.find(slot, pos)) != std::string_view::npos; pos = hit + slot.size()) {
    out.append(base, pos, hit - pos);
    out.append(label);
  }
  out.append(base, pos);
  return out;
}

}  // namespace tolva::http
