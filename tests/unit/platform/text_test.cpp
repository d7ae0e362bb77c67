// Python-semantics text helpers. Expected values come from python3 3.11
// (tests/tools/gen_text_tables.py sanitize strings cases reprs ints cuts).
#include "platform/text.h"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

namespace tolva::text {
namespace {

using Strings = std::vector<std::string>;

// bytes.decode("utf-8", "replace")
const std::pair<std::string, std::string> DECODE_CASES[] = {
    {"plain", "plain"},
    {"\342\202a", "\357\277\275a"},
    {"\355\240\200", "\357\277\275\357\277\275\357\277\275"},
    {"\300\257", "\357\277\275\357\277\275"},
    {"\364\220\200\200", "\357\277\275\357\277\275\357\277\275\357\277\275"},
    {"\360\237\230", "\357\277\275"},
    {"\377\376", "\357\277\275\357\277\275"},
    {"\340\200\200", "\357\277\275\357\277\275\357\277\275"},
    {"\360\200\200\200", "\357\277\275\357\277\275\357\277\275\357\277\275"},
    {"a\200b", "a\357\277\275b"},
    {"\303", "\357\277\275"},
    {"\303\251\342\202\254\360\237\230\200", "\303\251\342\202\254\360\237\230\200"},
    {"\341\200\341\200\200", "\357\277\275\341\200\200"},
    {"\361\200\200\341\200\302", "\357\277\275\357\277\275\357\277\275"},
};

TEST(TextUtf8, SanitizeReplacesLikePython) {
  for (const auto& [bytes, decoded] : DECODE_CASES) {
    EXPECT_EQ(sanitize_utf8(bytes), decoded) << bytes;
    EXPECT_EQ(is_valid_utf8(bytes), bytes == decoded) << bytes;
  }
}

TEST(TextUtf8, DecoderGivesTheSameTextHoweverTheStreamIsCut) {
  // Korean, emoji, and every kind of bad sequence, including ones at the very end.
  std::string stream = "한국어 😀 ok ";
  for (const auto& [bytes, decoded] : DECODE_CASES) stream += bytes + "|";
  stream += "끝\xf0\x9f\x98";
  const std::string whole = sanitize_utf8(stream);
  for (size_t a = 0; a <= stream.size(); ++a) {
    for (size_t b = a; b <= stream.size(); b += 3) {
      Utf8Decoder d;
      std::string got = d.feed(stream.substr(0, a));
      got += d.feed(stream.substr(a, b - a));
      got += d.feed(stream.substr(b));
      got += d.finish();
      ASSERT_EQ(got, whole) << "cuts at " << a << " and " << b;
    }
  }
  // Byte by byte, too.
  Utf8Decoder d;
  std::string got;
  for (char c : stream) got += d.feed(std::string_view(&c, 1));
  EXPECT_EQ(got + d.finish(), whole);
}

TEST(TextUtf8, CodePointsRoundTripAndRejectSurrogates) {
  const std::string s = "a한😀";
  EXPECT_EQ(to_u32(s), (std::u32string{U'a', U'한', U'😀'}));
  EXPECT_EQ(from_u32(to_u32(s)), s);
  EXPECT_EQ(from_u32(std::u32string{0xD800, 0x110000}), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(TextCut, CodePointLengthAndSlices) {
  const std::string s = "가나다😀라마";
  EXPECT_EQ(cp_len(s), 6u);
  EXPECT_EQ(cp_len(""), 0u);
  EXPECT_EQ(cp_cut(s, 4), "가나다😀");
  EXPECT_EQ(cp_cut(s, 99), s);
  EXPECT_EQ(cp_tail(s, 3), "😀라마");
  EXPECT_EQ(cp_tail(s, 99), s);
  EXPECT_EQ(cp_tail(s, 0), "");
  struct Slice {
    int64_t start;
    std::optional<int64_t> end;
    const char* expected;
  };
  const Slice slices[] = {
      {0, 3, "\352\260\200\353\202\230\353\213\244"},
      {2, std::nullopt, "\353\213\244\360\237\230\200\353\235\274\353\247\210"},
      {-2, std::nullopt, "\353\235\274\353\247\210"},
      {-3, -1, "\360\237\230\200\353\235\274"},
      {1, 1, ""},
      {4, 2, ""},
      {-100, 2, "\352\260\200\353\202\230"},
      {3, 100, "\360\237\230\200\353\235\274\353\247\210"},
  };
  for (const auto& c : slices) EXPECT_EQ(cp_slice(s, c.start, c.end), c.expected) << c.start;
}

TEST(TextStrip, WhiteSpaceIsExactlyPythonsIsspace) {
  const std::set<char32_t> python = {
      0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,   0x1f,   0x20,
      0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
      0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  for (char32_t cp = 0; cp < 0x110000; ++cp) ASSERT_EQ(is_space(cp), python.count(cp) == 1) << static_cast<uint32_t>(cp);
}

const std::string SAMPLE =
    "  \011\355\225\234\352\265\255\354\226\264 text\343\200\200\360\237\230\200 a\302\240b\034c\342\200\250d\015\012e"
    "\302\205f\342\200\213g \013\014\015\012";

TEST(TextStrip, StripAndSplitOnUnicodeWhiteSpace) {
  EXPECT_EQ(strip(SAMPLE),
            "\355\225\234\352\265\255\354\226\264 text\343\200\200\360\237\230\200 a\302\240b\034c\342\200\250d\015\012e\302"
            "\205f\342\200\213g");
  EXPECT_EQ(lstrip(SAMPLE),
            "\355\225\234\352\265\255\354\226\264 text\343\200\200\360\237\230\200 a\302\240b\034c\342\200\250d\015\012e\302"
            "\205f\342\200\213g \013\014\015\012");
  EXPECT_EQ(rstrip(SAMPLE),
            "  \011\355\225\234\352\265\255\354\226\264 text\343\200\200\360\237\230\200 a\302\240b\034c\342\200\250d\015\012e"
            "\302\205f\342\200\213g");
  EXPECT_EQ(strip(" \t\n"), "");
  EXPECT_EQ(split(SAMPLE), (Strings{"\355\225\234\352\265\255\354\226\264", "text", "\360\237\230\200", "a", "b", "c", "d",
                                    "e", "f\342\200\213g"}));
  EXPECT_EQ(split(SAMPLE, 0), (Strings{"\355\225\234\352\265\255\354\226\264 text\343\200\200\360\237\230\200 a\302\240b"
                                       "\034c\342\200\250d\015\012e\302\205f\342\200\213g \013\014\015\012"}));
  EXPECT_EQ(split(SAMPLE, 2), (Strings{"\355\225\234\352\265\255\354\226\264", "text",
                                       "\360\237\230\200 a\302\240b\034c\342\200\250d\015\012e\302\205f\342\200\213g \013"
                                       "\014\015\012"}));
  EXPECT_EQ(split("   "), Strings{});
}

TEST(TextStrip, StripChars) {
  struct Case {
    const char *s, *chars, *both, *left, *right;
  };
  const Case cases[] = {
      {"xxhixyx", "xy", "hi", "hixyx", "xxhi"},
      {"\355\225\234\352\265\255\355\225\234\354\226\264\352\265\255", "\355\225\234\352\265\255", "\354\226\264",
       "\354\226\264\352\265\255", "\355\225\234\352\265\255\355\225\234\354\226\264"},
      {"..a..", "", "..a..", "..a..", "..a.."},
      {"\360\237\230\200a\360\237\230\200", "\360\237\230\200", "a", "a\360\237\230\200", "\360\237\230\200a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_chars(c.s, c.chars), c.both) << c.s;
    EXPECT_EQ(lstrip_chars(c.s, c.chars), c.left) << c.s;
    EXPECT_EQ(rstrip_chars(c.s, c.chars), c.right) << c.s;
  }
}

TEST(TextSplit, OnSeparator) {
  struct Case {
    const char *s, *sep;
    int maxsplit;
    Strings expected;
  };
  const Case cases[] = {
      {"a,b,,c,", ",", -1, {"a", "b", "", "c", ""}},
      {"a,b,,c,", ",", 2, {"a", "b", ",c,"}},
      {"", ",", -1, {""}},
      {"abc", "abc", -1, {"", ""}},
      {"x--y--z", "--", 1, {"x", "y--z"}},
      {"\355\225\234-\352\265\255-\354\226\264", "-", -1, {"\355\225\234", "\352\265\255", "\354\226\264"}},
      {"aaa", "aa", -1, {"", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.s, c.sep, c.maxsplit), c.expected) << c.s;
}

TEST(TextSplit, Splitlines) {
  struct Case {
    std::string s;
    Strings plain, kept;
  };
  const Case cases[] = {
      {SAMPLE,
       {"  \011\355\225\234\352\265\255\354\226\264 text\343\200\200\360\237\230\200 a\302\240b", "c", "d", "e",
        "f\342\200\213g ", "", ""},
       {"  \011\355\225\234\352\265\255\354\226\264 text\343\200\200\360\237\230\200 a\302\240b\034", "c\342\200\250",
        "d\015\012", "e\302\205", "f\342\200\213g \013", "\014", "\015\012"}},
      {"", {}, {}},
      {"\012", {""}, {"\012"}},
      {"a\012\012b", {"a", "", "b"}, {"a\012", "\012", "b"}},
      {"a\015\015b\015\012", {"a", "", "b"}, {"a\015", "\015", "b\015\012"}},
      {"x\035y\036z\037", {"x", "y", "z\037"}, {"x\035", "y\036", "z\037"}},
      {"no end", {"no end"}, {"no end"}},
      {"a\013b\014c\342\200\251", {"a", "b", "c"}, {"a\013", "b\014", "c\342\200\251"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitlines(c.s), c.plain) << c.s;
    EXPECT_EQ(splitlines(c.s, true), c.kept) << c.s;
  }
}

TEST(TextCase, LowerUpperCasefold) {
  struct Case {
    const char *s, *lower, *upper, *fold;
  };
  const Case cases[] = {
      {"Hello WORLD", "hello world", "HELLO WORLD", "hello world"},
      {"\304\260stanbul", "i\314\207stanbul", "\304\260STANBUL", "i\314\207stanbul"},
      {"\316\237\316\224\316\237\316\243 \316\243\316\221 \316\243", "\316\277\316\264\316\277\317\202 \317\203\316\261 \317\203",
       "\316\237\316\224\316\237\316\243 \316\243\316\221 \316\243", "\316\277\316\264\316\277\317\203 \317\203\316\261 \317\203"},
      {"stra\303\237e", "stra\303\237e", "STRASSE", "strasse"},
      {"\357\254\201x \305\211 \307\260", "\357\254\201x \305\211 \307\260", "FIX \312\274N J\314\214", "fix \312\274n j\314\214"},
      {"\307\205emal", "\307\206emal", "\307\204EMAL", "\307\206emal"},
      {"\316\243\316\221\316\243.", "\317\203\316\261\317\202.", "\316\243\316\221\316\243.", "\317\203\316\261\317\203."},
      {"\341\276\272\315\205", "\341\275\260\315\205", "\341\276\272\316\231", "\341\275\260\316\271"},
      {"\303\200\303\211\303\216\355\225\234\352\265\255", "\303\240\303\251\303\256\355\225\234\352\265\255",
       "\303\200\303\211\303\216\355\225\234\352\265\255", "\303\240\303\251\303\256\355\225\234\352\265\255"},
      {"\352\255\260", "\352\255\260", "\341\216\240", "\341\216\240"},
      {"\341\276\274", "\341\276\263", "\316\221\316\231", "\316\261\316\271"},
      {"A\315\205\316\243", "a\315\205\317\202", "A\316\231\316\243", "a\316\271\317\203"},
      {"a\316\243\314\201b", "a\317\203\314\201b", "A\316\243\314\201B", "a\317\203\314\201b"},
      {"a\316\243\314\201", "a\317\202\314\201", "A\316\243\314\201", "a\317\203\314\201"},
      {"a'\316\243", "a'\317\202", "A'\316\243", "a'\317\203"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.s), c.lower) << c.s;
    EXPECT_EQ(upper(c.s), c.upper) << c.s;
    EXPECT_EQ(casefold(c.s), c.fold) << c.s;
  }
}

TEST(TextMisc, ReplaceJoinAffixes) {
  struct Case {
    const char *s, *from, *to, *expected;
  };
  const Case cases[] = {
      {"aaa", "a", "bb", "bbbbbb"},
      {"abc", "", "-", "-a-b-c-"},
      {"\355\225\234\352\265\255", "", "|", "|\355\225\234|\352\265\255|"},
      {"", "", "x", "x"},
      {"abab", "ab", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.s, c.from, c.to), c.expected) << c.s;
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_TRUE(starts_with("한국어", "한"));
  EXPECT_FALSE(ends_with("a", "ba"));
}

TEST(TextPython, Repr) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"nl\012 cr\015 tab\011", "'nl\\n cr\\r tab\\t'"},
      {std::string("\000\007\033\177", 4), "'\\x00\\x07\\x1b\\x7f'"},
      {"\302\200\302\237\302\240\302\255", "'\\x80\\x9f\\xa0\\xad'"},
      {"\303\251\355\225\234\360\237\230\200", "'\303\251\355\225\234\360\237\230\200'"},
      {"\342\200\213\342\200\250\343\200\200\357\273\277", "'\\u200b\\u2028\\u3000\\ufeff'"},
      {"\356\200\200\363\260\200\200", "'\\ue000\\U000f0000'"},
      {"\360\237\230\200\363\240\200\201", "'\360\237\230\200\\U000e0001'"},
      {" ", "' '"},
      {"\364\217\277\277\315\270", "'\\U0010ffff\\u0378'"},
      {"'", "\"'\""},
      // Bytes that are not UTF-8 read as U+FFFD, which is printable.
      {"a\xff", "'a\357\277\275'"},
  };
  for (const auto& [s, expected] : cases) EXPECT_EQ(py_repr(s), expected) << s;
}

TEST(TextPython, StrOfJson) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"text\"", "text"},
      {"true", "True"},
      {"false", "False"},
      {"null", "None"},
      {"42", "42"},
      {"-7", "-7"},
      {"2.5", "2.5"},
      {"1e16", "1e+16"},
      {"[1, \"a\", null, true, 1.0]", "[1, 'a', None, True, 1.0]"},
      {"{\"k\": 1, \"s\": \"it's\", \"n\": {\"x\": []}}", "{'k': 1, 's': \"it's\", 'n': {'x': []}}"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[\"\\u00e9\\n\"]", "['\303\251\\n']"},
      {"[1e-05, -0.0]", "[1e-05, -0.0]"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(py_str(*json_text::parse(source)), expected) << source;
}

TEST(TextPython, Truthy) {
  for (const char* f : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(truthy(*json_text::parse(f))) << f;
  }
  for (const char* t : {"true", "1", "-1", "0.5", "\" \"", "\"0\"", "[0]", "{\"a\": null}", "18446744073709551615"}) {
    EXPECT_TRUE(truthy(*json_text::parse(t))) << t;
  }
  EXPECT_TRUE(truthy(Json(std::nan(""))));
}

TEST(TextPython, IntOfStrings) {
  constexpr auto none = std::nullopt;
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"42", 42},
      {" -7 ", -7},
      {"+3", 3},
      {"1_000", 1000},
      {"1__0", none},
      {"_1", none},
      {"1_", none},
      {"0x10", none},
      {"1.5", none},
      {"", none},
      {"  ", none},
      {"007", 7},
      {"\343\200\200 12\342\200\203", 12},
      {"\331\243", 3},
      {"\357\274\221\357\274\222", 12},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", none},
      {"-9223372036854775808", INT64_MIN},
      {"- 5", none},
      {"+-1", none},
      {"\360\235\237\227\360\235\237\230", 90},
      {"1 2", none},
      {"-", none},
  };
  for (const auto& [s, expected] : cases) EXPECT_EQ(py_int(Json(s)), expected) << s;
}

TEST(TextPython, IntOfOtherValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<Json, std::optional<int64_t>> cases[] = {
      {Json(true), 1},
      {Json(false), 0},
      {Json(-5), -5},
      {Json(18446744073709551615ULL), std::nullopt},
      {Json(2.9), 2},
      {Json(-2.9), -2},
      {Json(-9223372036854775808.0), INT64_MIN},
      {Json(9223372036854775808.0), std::nullopt},
      {Json(std::nan("")), std::nullopt},
      {Json(inf), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(py_int(v), expected) << v.dump();
}

TEST(TextParams, ClampedIntAndOptionalString) {
  const Json null_v = nullptr, text_v = "abc", num_str = " 50 ", big = 9999, neg = -3, flt = 7.9, yes = true;
  EXPECT_EQ(clamped_int(nullptr, 100, 1, 500), 100);
  EXPECT_EQ(clamped_int(&null_v, 100, 1, 500), 100);
  EXPECT_EQ(clamped_int(&text_v, 100, 1, 500), 1);  // does not convert: the minimum
  EXPECT_EQ(clamped_int(&num_str, 100, 1, 500), 50);
  EXPECT_EQ(clamped_int(&big, 100, 1, 500), 500);
  EXPECT_EQ(clamped_int(&neg, 100, 1, 500), 1);
  EXPECT_EQ(clamped_int(&flt, 100, 1, 500), 7);
  EXPECT_EQ(clamped_int(&yes, 100, 1, 500), 1);
  EXPECT_EQ(clamped_int(nullptr, 1000, 1, 500), 500);  // the result is always in range
  // Numbers beyond int64 are still numbers: they clamp to the nearer bound (python3).
  const std::pair<Json, int64_t> huge[] = {
      {Json(1e20), 500}, {Json(-1e20), 1}, {Json(18446744073709551615ULL), 500},
      {Json("99999999999999999999"), 500}, {Json("-99999999999999999999"), 1},
      {Json("9_999_999_999_999_999_999x"), 1}};
  for (const auto& [v, expected] : huge) EXPECT_EQ(clamped_int(&v, 100, 1, 500), expected) << v.dump();

  const Json spaced = "  hi \u3000", blank = " \t", number = 12, flag = false, list = Json::array({"a"});
  EXPECT_EQ(optional_string(nullptr), std::nullopt);
  EXPECT_EQ(optional_string(&null_v), std::nullopt);
  EXPECT_EQ(optional_string(&spaced), "hi");
  EXPECT_EQ(optional_string(&blank), std::nullopt);
  EXPECT_EQ(optional_string(&number), "12");
  EXPECT_EQ(optional_string(&flag), "False");
  EXPECT_EQ(optional_string(&list), "['a']");
}

}  // namespace
}  // namespace tolva::text
