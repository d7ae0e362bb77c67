#include "platform/unicode.h"

#include <algorithm>
#include <iterator>

#include <utf8proc.h>

#include "platform/utf8.h"

namespace tolva::unicode {
namespace {

utf8proc_category_t category(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

// Uppercase mappings longer than one character (the unconditional part of Unicode's
// special casing); everything else uses the simple mapping.
struct MultiUpper {
  char32_t cp;
  char32_t to[3];
};
constexpr MultiUpper MULTI_UPPER[] = {
  {0x00DF, {0x0053, 0x0053}},
  {0x0149, {0x02BC, 0x004E}},
  {0x01F0, {0x004A, 0x030C}},
  {0x0390, {0x0399, 0x0308, 0x0301}},
  {0x03B0, {0x03A5, 0x0308, 0x0301}},
  {0x0587, {0x0535, 0x0552}},
  {0x1E96, {0x0048, 0x0331}},
  {0x1E97, {0x0054, 0x0308}},
  {0x1E98, {0x0057, 0x030A}},
  {0x1E99, {0x0059, 0x030A}},
  {0x1E9A, {0x0041, 0x02BE}},
  {0x1F50, {0x03A5, 0x0313}},
  {0x1F52, {0x03A5, 0x0313, 0x0300}},
  {0x1F54, {0x03A5, 0x0313, 0x0301}},
  {0x1F56, {0x03A5, 0x0313, 0x0342}},
  {0x1F80, {0x1F08, 0x0399}},
  {0x1F81, {0x1F09, 0x0399}},
  {0x1F82, {0x1F0A, 0x0399}},
  {0x1F83, {0x1F0B, 0x0399}},
  {0x1F84, {0x1F0C, 0x0399}},
  {0x1F85, {0x1F0D, 0x0399}},
  {0x1F86, {0x1F0E, 0x0399}},
  {0x1F87, {0x1F0F, 0x0399}},
  {0x1F88, {0x1F08, 0x0399}},
  {0x1F89, {0x1F09, 0x0399}},
  {0x1F8A, {0x1F0A, 0x0399}},
  {0x1F8B, {0x1F0B, 0x0399}},
  {0x1F8C, {0x1F0C, 0x0399}},
  {0x1F8D, {0x1F0D, 0x0399}},
  {0x1F8E, {0x1F0E, 0x0399}},
  {0x1F8F, {0x1F0F, 0x0399}},
  {0x1F90, {0x1F28, 0x0399}},
  {0x1F91, {0x1F29, 0x0399}},
  {0x1F92, {0x1F2A, 0x0399}},
  {0x1F93, {0x1F2B, 0x0399}},
  {0x1F94, {0x1F2C, 0x0399}},
  {0x1F95, {0x1F2D, 0x0399}},
  {0x1F96, {0x1F2E, 0x0399}},
  {0x1F97, {0x1F2F, 0x0399}},
  {0x1F98, {0x1F28, 0x0399}},
  {0x1F99, {0x1F29, 0x0399}},
  {0x1F9A, {0x1F2A, 0x0399}},
  {0x1F9B, {0x1F2B, 0x0399}},
  {0x1F9C, {0x1F2C, 0x0399}},
  {0x1F9D, {0x1F2D, 0x0399}},
  {0x1F9E, {0x1F2E, 0x0399}},
  {0x1F9F, {0x1F2F, 0x0399}},
  {0x1FA0, {0x1F68, 0x0399}},
  {0x1FA1, {0x1F69, 0x0399}},
  {0x1FA2, {0x1F6A, 0x0399}},
  {0x1FA3, {0x1F6B, 0x0399}},
  {0x1FA4, {0x1F6C, 0x0399}},
  {0x1FA5, {0x1F6D, 0x0399}},
  {0x1FA6, {0x1F6E, 0x0399}},
  {0x1FA7, {0x1F6F, 0x0399}},
  {0x1FA8, {0x1F68, 0x0399}},
  {0x1FA9, {0x1F69, 0x0399}},
  {0x1FAA, {0x1F6A, 0x0399}},
  {0x1FAB, {0x1F6B, 0x0399}},
  {0x1FAC, {0x1F6C, 0x0399}},
  {0x1FAD, {0x1F6D, 0x0399}},
  {0x1FAE, {0x1F6E, 0x0399}},
  {0x1FAF, {0x1F6F, 0x0399}},
  {0x1FB2, {0x1FBA, 0x0399}},
  {0x1FB3, {0x0391, 0x0399}},
  {0x1FB4, {0x0386, 0x0399}},
  {0x1FB6, {0x0391, 0x0342}},
  {0x1FB7, {0x0391, 0x0342, 0x0399}},
  {0x1FBC, {0x0391, 0x0399}},
  {0x1FC2, {0x1FCA, 0x0399}},
  {0x1FC3, {0x0397, 0x0399}},
  {0x1FC4, {0x0389, 0x0399}},
  {0x1FC6, {0x0397, 0x0342}},
  {0x1FC7, {0x0397, 0x0342, 0x0399}},
  {0x1FCC, {0x0397, 0x0399}},
  {0x1FD2, {0x0399, 0x0308, 0x0300}},
  {0x1FD3, {0x0399, 0x0308, 0x0301}},
  {0x1FD6, {0x0399, 0x0342}},
  {0x1FD7, {0x0399, 0x0308, 0x0342}},
  {0x1FE2, {0x03A5, 0x0308, 0x0300}},
  {0x1FE3, {0x03A5, 0x0308, 0x0301}},
  {0x1FE4, {0x03A1, 0x0313}},
  {0x1FE6, {0x03A5, 0x0342}},
  {0x1FE7, {0x03A5, 0x0308, 0x0342}},
  {0x1FF2, {0x1FFA, 0x0399}},
  {0x1FF3, {0x03A9, 0x0399}},
  {0x1FF4, {0x038F, 0x0399}},
  {0x1FF6, {0x03A9, 0x0342}},
  {0x1FF7, {0x03A9, 0x0342, 0x0399}},
  {0x1FFC, {0x03A9, 0x0399}},
  {0xFB00, {0x0046, 0x0046}},
  {0xFB01, {0x0046, 0x0049}},
  {0xFB02, {0x0046, 0x004C}},
  {0xFB03, {0x0046, 0x0046, 0x0049}},
  {0xFB04, {0x0046, 0x0046, 0x004C}},
  {0xFB05, {0x0053, 0x0054}},
  {0xFB06, {0x0053, 0x0054}},
  {0xFB13, {0x0544, 0x0546}},
  {0xFB14, {0x0544, 0x0535}},
  {0xFB15, {0x0544, 0x053B}},
  {0xFB16, {0x054E, 0x0546}},
  {0xFB17, {0x0544, 0x053D}},
};

bool is_cased(char32_t cp) {
  // Letters that count as cased without a case mapping of their own.
  if (cp == 0xAA || cp == 0xBA || (cp >= 0x1F130 && cp <= 0x1F149) || (cp >= 0x1F150 && cp <= 0x1F169) ||
      (cp >= 0x1F170 && cp <= 0x1F189)) {
    return true;
  }
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default: {
      const auto c = static_cast<utf8proc_int32_t>(cp);
      return utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
    }
  }
}

bool is_case_ignorable(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  // Word-internal punctuation (apostrophes, colons, full stops).
  switch (cp) {
    case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
    case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      return false;
  }
}

}  // namespace

char32_t to_lower(char32_t cp) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

bool final_sigma(std::u32string_view cps, size_t i) {
  // Final when a cased letter comes before (skipping case-ignorables) and none after.
  size_t j = i;
  while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
  if (j == 0 || !is_cased(cps[j - 1])) return false;
  size_t k = i + 1;
  while (k < cps.size() && is_case_ignorable(cps[k])) ++k;
  return k == cps.size() || !is_cased(cps[k]);
}

void append_upper(std::string& out, char32_t cp) {
  const auto* end = std::end(MULTI_UPPER);
  const auto* it = std::lower_bound(std::begin(MULTI_UPPER), end, cp,
                                    [](const MultiUpper& m, char32_t c) { return m.cp < c; });
  if (it != end && it->cp == cp) {
    for (char32_t u : it->to) {
      if (u) utf8::append(out, u);
    }
    return;
  }
  utf8::append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
}

void append_casefold(std::string& out, char32_t cp) {
  utf8proc_int32_t buf[8];
  int boundclass = 0;
  const utf8proc_ssize_t n =
      utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 8, UTF8PROC_CASEFOLD, &boundclass);
  if (n <= 0 || n > 8) {
    utf8::append(out, cp);
    return;
  }
  for (utf8proc_ssize_t k = 0; k < n; ++k) utf8::append(out, static_cast<char32_t>(buf[k]));
}

bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

bool is_alnum(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::optional<int> decimal_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (category(cp) != UTF8PROC_CATEGORY_ND) return std::nullopt;
  // Decimal digits are encoded in runs of ten from zero upwards, so the position in
  // the run of Nd code points gives the value.
  int run = 0;
  while (cp > 0 && category(cp - 1) == UTF8PROC_CATEGORY_ND) {
    --cp;
    ++run;
  }
  return run % 10;
}

}  // namespace tolva::unicode
