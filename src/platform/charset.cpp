#include "platform/charset.h"

#include <iconv.h>

#include <cerrno>

#include "platform/text.h"

namespace tolva::charset {

namespace {

bool is_utf8_name(const std::string& name) { return name == "utf-8" || name == "utf8"; }

}  // namespace

std::string decode(std::string_view bytes, std::string_view charset) {
  std::string name = text::lower(text::strip(charset));
  if (name.empty() || is_utf8_name(name)) return text::sanitize_utf8(bytes);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::sanitize_utf8(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, sizeof buffer - dst_left);
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement character per byte skipped.
    out += "\xEF\xBF\xBD";
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = buffer;
  size_t dst_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer, sizeof buffer - dst_left);
  iconv_close(cd);
  return text::sanitize_utf8(out);
}

std::string content_type_charset(std::string_view content_type) {
  for (const std::string& param : text::split(content_type, ";")) {
    std::string p = text::strip(param);
    size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    if (text::lower(text::strip(p.substr(0, eq))) != "charset") continue;
    std::string value = text::strip(p.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return text::strip(value);
  }
  return "";
}

}  // namespace tolva::charset
