// JSON byte forms against Python's json.dumps, parsing of hostile input, safe accessors.
// Expected strings come from python3 (tests/tools/gen_text_tables.py floats dumps).
#include "platform/json_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tolva::json_text {
namespace {

TEST(JsonTextFloat, ReprMatchesPython) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {1e-05, "1e-05"},
      {1e+16, "1e+16"},
      {0.1, "0.1"},
      {0.3333333333333333, "0.3333333333333333"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {123456789.123, "123456789.123"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1234567890123456.0, "1234567890123456.0"},
      {1.2345678901234568e+16, "1.2345678901234568e+16"},
      {1000000000000000.0, "1000000000000000.0"},
      {1.5e+300, "1.5e+300"},
      {-2.5e-07, "-2.5e-07"},
      {100.0, "100.0"},
      {1e+22, "1e+22"},
      {9007199254740992.0, "9007199254740992.0"},
      {0.0, "0.0"},
      {-1e-320, "-1e-320"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(py_float_repr(value), expected) << expected;
    EXPECT_EQ(wire(Json(value)), expected) << expected;
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(py_float_repr(inf), "inf");
  EXPECT_EQ(py_float_repr(-inf), "-inf");
  EXPECT_EQ(py_float_repr(std::nan("")), "nan");
  EXPECT_EQ(stored(Json::array({std::nan(""), inf, -inf})), "[NaN, Infinity, -Infinity]");
}

struct DumpCase {
  const char* source;
  const char* wire;
  const char* stored;
  const char* text;
};

TEST(JsonTextDump, ThreeFormsMatchPython) {
  const DumpCase cases[] = {
{"{\"a\": [1, 2.5, null, true, false], \"b\": {}, \"c\": []}",
 "{\"a\":[1,2.5,null,true,false],\"b\":{},\"c\":[]}",
 "{\"a\": [1, 2.5, null, true, false], \"b\": {}, \"c\": []}",
 "{\"a\": [1, 2.5, null, true, false], \"b\": {}, \"c\": []}"},
{"{\"z\": 1, \"a\": {\"y\": [], \"b\": -0.0}}",
 "{\"z\":1,\"a\":{\"y\":[],\"b\":-0.0}}",
 "{\"z\": 1, \"a\": {\"y\": [], \"b\": -0.0}}",
 "{\"z\": 1, \"a\": {\"y\": [], \"b\": -0.0}}"},
{"[\"quote \\\" back \\\\ slash / del \\u007f\", \"nl\\n cr\\r tab\\t bs\\b ff\\f\", \"\\u0000\\u0001\\u001b\\u001f\"]",
 "[\"quote \\\" back \\\\ slash / del \\u007f\",\"nl\\n cr\\r tab\\t bs\\b ff\\f\",\"\\u0000\\u0001\\u001b\\u001f\"]",
 "[\"quote \\\" back \\\\ slash / del \\u007f\", \"nl\\n cr\\r tab\\t bs\\b ff\\f\", \"\\u0000\\u0001\\u001b\\u001f\"]",
 "[\"quote \\\" back \\\\ slash / del \177\", \"nl\\n cr\\r tab\\t bs\\b ff\\f\", \"\\u0000\\u0001\\u001b\\u001f\"]"},
{"[\"\\u00e9 \\u00fc \\ud55c\\uad6d\\uc5b4\", \"\\u2028\\u2029\", \"\\ud83d\\ude00 \\ud83d\\ude00\\udbff\\udfff\", \"\\ufeff\\u00a0\"]",
 "[\"\\u00e9 \\u00fc \\ud55c\\uad6d\\uc5b4\",\"\\u2028\\u2029\",\"\\ud83d\\ude00 \\ud83d\\ude00\\udbff\\udfff\",\"\\ufeff\\u00a0\"]",
 "[\"\\u00e9 \\u00fc \\ud55c\\uad6d\\uc5b4\", \"\\u2028\\u2029\", \"\\ud83d\\ude00 \\ud83d\\ude00\\udbff\\udfff\", \"\\ufeff\\u00a0\"]",
 "[\"\303\251 \303\274 \355\225\234\352\265\255\354\226\264\", \"\342\200\250\342\200\251\", \"\360\237\230\200 \360\237\230\200\364\217\277\277\", \"\357\273\277\302\240\"]"},
{"{\"\\u043a\\u043b\\u044e\\u0447\": \"\\u0437\\u043d\\u0430\\u0447\\u0435\\u043d\\u0438\\u0435\", \"\\ud83d\\ude00\": [1e+16, 1e-05, 0.1]}",
 "{\"\\u043a\\u043b\\u044e\\u0447\":\"\\u0437\\u043d\\u0430\\u0447\\u0435\\u043d\\u0438\\u0435\",\"\\ud83d\\ude00\":[1e+16,1e-05,0.1]}",
 "{\"\\u043a\\u043b\\u044e\\u0447\": \"\\u0437\\u043d\\u0430\\u0447\\u0435\\u043d\\u0438\\u0435\", \"\\ud83d\\ude00\": [1e+16, 1e-05, 0.1]}",
 "{\"\320\272\320\273\321\216\321\207\": \"\320\267\320\275\320\260\321\207\320\265\320\275\320\270\320\265\", \"\360\237\230\200\": [1e+16, 1e-05, 0.1]}"},
{"[9223372036854775807, -9223372036854775808, 18446744073709551615, 0, -1]",
 "[9223372036854775807,-9223372036854775808,18446744073709551615,0,-1]",
 "[9223372036854775807, -9223372036854775808, 18446744073709551615, 0, -1]",
 "[9223372036854775807, -9223372036854775808, 18446744073709551615, 0, -1]"},
{"[]", "[]", "[]", "[]"},
{"{}", "{}", "{}", "{}"},
{"\"just a string\"", "\"just a string\"", "\"just a string\"", "\"just a string\""},
{"3.0", "3.0", "3.0", "3.0"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto v = parse(c.source, &error);
    ASSERT_TRUE(v) << c.source << ": " << error;
    EXPECT_EQ(wire(*v), c.wire);
    EXPECT_EQ(stored(*v), c.stored);
    EXPECT_EQ(text(*v), c.text);
    // Every form reads back to the same value, and in pieces of any size it is the
    // same text with one last piece.
    for (Form f : {Form::Wire, Form::Stored, Form::Text}) {
      EXPECT_EQ(parse(dump(*v, f)), v) << c.source;
      for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
        std::string joined;
        int lasts = 0;
        dump_chunks(*v, f, chunk, [&](std::string& piece, bool last) {
          EXPECT_EQ(lasts, 0) << "a piece after the last one";
          joined += piece;
          lasts += last ? 1 : 0;
        });
        EXPECT_EQ(joined, dump(*v, f)) << c.source << " in pieces of " << chunk;
        EXPECT_EQ(lasts, 1);
      }
    }
  }
}

TEST(JsonTextDump, InvalidUtf8InStringsAndKeysBecomesReplacement) {
  Json v = Json::object();
  v["k\xff"] = std::string("a\xe2\x82" "b\xed\xa0\x80");
  EXPECT_EQ(wire(v), R"({"k\ufffd":"a\ufffdb\ufffd\ufffd\ufffd"})");
  EXPECT_EQ(text(v), "{\"k\xef\xbf\xbd\": \"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}");
}

TEST(JsonTextParse, FailuresGiveNulloptAndADescription) {
  for (const char* bad : {"", "{", "[1,]", "{'a': 1}", "nul", "1 2", "NaN", "\"\\ud800 unterminated"}) {
    std::string error;
    EXPECT_FALSE(parse(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  EXPECT_FALSE(parse("{"));  // no error sink is fine
}

TEST(JsonTextParse, InvalidUtf8IsReadAsReplacementCharacter) {
  auto v = parse("{\"a\": \"x\xff\xc0y\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], "x\xef\xbf\xbd\xef\xbf\xbdy");
  EXPECT_FALSE(parse("\xff{}"));
}

TEST(JsonTextParse, DeepNestingIsRefusedNotOverflowed) {
  const std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(parse(ok));
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  std::string error;
  EXPECT_FALSE(parse(deep, &error));
  EXPECT_EQ(error, "nesting too deep");
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse("\"" + std::string(5000, '[') + "\""));
}

TEST(JsonTextParse, DuplicateKeysKeepFirstPlaceAndLastValue) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(wire(*v), R"({"a":3,"b":2})");
}

TEST(JsonTextAccess, WrongTypesAndMissingKeysGiveFallbacks) {
  const Json obj = *parse(R"({"s": "x", "n": 5, "f": 2.0, "g": 2.5, "b": true, "o": {"k": 1}, "a": [1],
                              "big": 18446744073709551615, "huge": 1e300, "null": null})");
  EXPECT_EQ(find(obj, "s")->get<std::string>(), "x");
  EXPECT_EQ(find(obj, "missing"), nullptr);
  EXPECT_EQ(find(Json::array({1}), "s"), nullptr);

  EXPECT_EQ(get_string(obj, "s"), "x");
  EXPECT_EQ(get_string(obj, "n", "fb"), "fb");
  EXPECT_EQ(get_opt_string(obj, "s"), "x");
  EXPECT_EQ(get_opt_string(obj, "null"), std::nullopt);

  EXPECT_TRUE(get_bool(obj, "b"));
  EXPECT_TRUE(get_bool(obj, "n", true));  // a number is not a bool
  EXPECT_FALSE(get_bool(obj, "s"));

  EXPECT_EQ(get_int(obj, "n"), 5);
  EXPECT_EQ(get_int(obj, "f"), 2);
  EXPECT_EQ(get_int(obj, "g", -1), -1);
  EXPECT_EQ(get_int(obj, "b", -1), -1);
  EXPECT_EQ(get_int(obj, "big", -1), -1);
  EXPECT_EQ(get_int(obj, "huge", -1), -1);
  EXPECT_EQ(get_int(obj, "s", -1), -1);

  EXPECT_EQ(get_double(obj, "g"), 2.5);
  EXPECT_EQ(get_double(obj, "n"), 5.0);
  EXPECT_EQ(get_double(obj, "s", 1.5), 1.5);

  EXPECT_EQ(get_object(obj, "o"), Json({{"k", 1}}));
  EXPECT_EQ(get_object(obj, "a"), Json::object());
  EXPECT_EQ(get_array(obj, "a"), Json::array({1}));
  EXPECT_EQ(get_array(obj, "o"), Json::array());
  EXPECT_EQ(get_array(Json("not an object"), "a"), Json::array());
}

}  // namespace
}  // namespace tolva::json_text
