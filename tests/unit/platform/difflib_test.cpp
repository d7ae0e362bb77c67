// The difflib port against Python's own difflib. tests/data/difflib/cases.json holds
// input pairs and Python 3.11's results (tests/tools/gen_difflib_cases.py); ratios were
// written with repr, so parsing them back gives the exact double Python computed.
#include "platform/difflib.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/json_text.h"
#include "platform/text.h"
#include "support/test_paths.h"

namespace tolva::difflib {
namespace {

using Strings = std::vector<std::string>;

const Json& corpus() {
  static const Json data = [] {
    std::ifstream in(std::string(tolva::testing::test_data_dir()) + "/difflib/cases.json");
    std::stringstream buf;
    buf << in.rdbuf();
    auto parsed = json_text::parse(buf.str());
    return parsed ? *parsed : Json();
  }();
  return data;
}

Strings strings(const Json& array) {
  Strings out;
  for (const auto& s : array) out.push_back(s.get<std::string>());
  return out;
}

std::string joined(const Strings& lines) {
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

// Python's repr of a float reads back as the same double.
double py_float(const Json& repr) { return std::strtod(repr.get<std::string>().c_str(), nullptr); }

Json to_json(const Match& m) { return Json::array({m.a, m.b, m.size}); }

Json to_json(const std::vector<Opcode>& ops) {
  Json out = Json::array();
  for (const auto& op : ops) out.push_back(Json::array({std::string(tag_name(op.tag)), op.i1, op.i2, op.j1, op.j2}));
  return out;
}

// The same names as the generator's JUNK table.
bool blank_line(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }
bool space(char32_t c) { return c == U' ' || c == U'\t'; }

SequenceMatcher make_matcher(const Json& c, const Json& check) {
  Strings a = strings(c["a"]), b = strings(c["b"]);
  bool autojunk = check["autojunk"].get<bool>();
  bool junk = check["junk"].is_string();
  if (check["kind"] == "lines") return SequenceMatcher(a, b, junk ? blank_line : nullptr, autojunk);
  return SequenceMatcher(text::to_u32(joined(a)), text::to_u32(joined(b)), junk ? space : nullptr, autojunk);
}

void expect_like_python(SequenceMatcher& sm, const Json& expected, size_t b_len) {
  EXPECT_EQ(to_json(sm.find_longest_match()), expected["longest"]);
  Json blocks = Json::array();
  for (const auto& m : sm.get_matching_blocks()) blocks.push_back(to_json(m));
  EXPECT_EQ(blocks, expected["blocks"]);
  EXPECT_EQ(to_json(sm.get_opcodes()), expected["opcodes"]);
  for (const auto& [n, groups] : expected["grouped"].items()) {
    Json got = Json::array();
    for (const auto& g : sm.get_grouped_opcodes(std::stoul(n))) got.push_back(to_json(g));
    EXPECT_EQ(got, groups) << "n=" << n;
  }
  EXPECT_EQ(sm.ratio(), py_float(expected["ratio"]));
  EXPECT_EQ(sm.quick_ratio(), py_float(expected["quick_ratio"]));
  EXPECT_EQ(sm.real_quick_ratio(), py_float(expected["real_quick_ratio"]));
  Json popular = Json::array(), junk = Json::array();
  for (size_t j = 0; j < b_len; ++j) {
    if (sm.b_popular_at(j)) popular.push_back(j);
    if (sm.b_junk_at(j)) junk.push_back(j);
  }
  EXPECT_EQ(popular, expected["popular"]);
  EXPECT_EQ(junk, expected["junk"]);
}

TEST(Difflib, CorpusIsPresent) {
  ASSERT_TRUE(corpus().contains("cases"));
  EXPECT_GE(corpus()["cases"].size(), 10u);
}

TEST(Difflib, SequenceMatcherMatchesPython) {
  for (const auto& c : corpus()["cases"]) {
    for (const auto& check : c["checks"]) {
      SCOPED_TRACE(c["name"].get<std::string>() + " " + check["kind"].get<std::string>() + " junk=" +
                   check["junk"].dump() + " autojunk=" + check["autojunk"].dump());
      SequenceMatcher sm = make_matcher(c, check);
      size_t b_len = check["kind"] == "lines" ? c["b"].size() : text::to_u32(joined(strings(c["b"]))).size();
      expect_like_python(sm, check["expected"], b_len);
      if (check["kind"] == "chars" && check["junk"].is_null()) {
        EXPECT_EQ(ratio(joined(strings(c["a"])), joined(strings(c["b"])), check["autojunk"].get<bool>()),
                  py_float(check["expected"]["ratio"]));
      }
    }
  }
}

// Setting a new first sequence must drop every cached result of the old one.
TEST(Difflib, SetSeq1ReusesTheIndexOfB) {
  for (const auto& c : corpus()["cases"]) {
    for (const auto& check : c["checks"]) {
      if (check["kind"] != "chars" || !check["junk"].is_null()) continue;
      SCOPED_TRACE(c["name"].get<std::string>());
      std::u32string a = text::to_u32(joined(strings(c["a"]))), b = text::to_u32(joined(strings(c["b"])));
      SequenceMatcher sm(b, b, nullptr, check["autojunk"].get<bool>());
      ASSERT_EQ(sm.ratio(), 1.0);
      sm.get_opcodes();
      sm.set_seq1(a);
      expect_like_python(sm, check["expected"], b.size());
    }
  }
}

TEST(Difflib, UnifiedDiffIsByteIdentical) {
  for (const auto& c : corpus()["cases"]) {
    for (const auto& u : c["unified"]) {
      const Json& o = u["options"];
      SCOPED_TRACE(c["name"].get<std::string>() + " " + o.dump());
      UnifiedDiffOptions options;
      options.fromfile = json_text::get_string(o, "fromfile");
      options.tofile = json_text::get_string(o, "tofile");
      options.fromfiledate = json_text::get_string(o, "fromfiledate");
      options.tofiledate = json_text::get_string(o, "tofiledate");
      options.n = static_cast<size_t>(json_text::get_int(o, "n", 3));
      options.lineterm = json_text::get_string(o, "lineterm", "\n");
      Strings a = strings(c["a"]), b = strings(c["b"]);
      if (u["strip_ends"].get<bool>()) {
        for (auto* side : {&a, &b})
          for (auto& line : *side)
            if (!line.empty() && line.back() == '\n') line.pop_back();
      }
      Strings expected = strings(u["expected"]);
      EXPECT_EQ(unified_diff(a, b, options), expected);
      EXPECT_EQ(unified_diff_text(a, b, options), joined(expected));
    }
  }
}

TEST(Difflib, CloseMatchesLikePython) {
  for (const auto& row : corpus()["close_matches"]) {
    SCOPED_TRACE(row["word"].get<std::string>());
    EXPECT_EQ(get_close_matches(row["word"].get<std::string>(), strings(row["possibilities"]),
                                row["n"].get<size_t>(), row["cutoff"].get<double>()),
              strings(row["expected"]));
  }
  EXPECT_THROW(get_close_matches("a", {"a"}, 0), std::invalid_argument);
  EXPECT_THROW(get_close_matches("a", {"a"}, 3, 1.5), std::invalid_argument);
}

}  // namespace
}  // namespace tolva::difflib
