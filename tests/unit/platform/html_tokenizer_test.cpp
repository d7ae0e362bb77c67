// The tokenizer and reference decoding against Python's html.parser and html.unescape:
// tests/data/html/cases.json holds the documents with the events Python 3.11 reported
// for them (tests/tools/gen_html_tables.py cases).
#include "platform/html_tokenizer.h"

#include <gtest/gtest.h>

#include "platform/html_entities.h"
#include "platform/json_text.h"
#include "support/test_data.h"

namespace tolva::html {
namespace {

const Json& corpus() {
  static const Json data = testing::load_test_json("html/cases.json");
  return data;
}

class Recorder : public TokenHandler {
 public:
  void start_tag(const std::string& tag, const std::vector<Attribute>& attributes) override {
    Json attrs = Json::array();
    for (const auto& a : attributes) attrs.push_back({a.name, a.value ? Json(*a.value) : Json()});
    events.push_back({"start", tag, attrs});
  }
  void end_tag(const std::string& tag) override { events.push_back({"end", tag}); }
  void text(const std::string& data) override { events.push_back({"data", data}); }
  void comment(const std::string& data) override { events.push_back({"comment", data}); }
  Json events = Json::array();
};

TEST(HtmlTokenizer, EventsMatchPythonHtmlParser) {
  ASSERT_TRUE(corpus().contains("cases")) << "missing fixture file";
  for (const auto& c : corpus()["cases"]) {
    Recorder r;
    tokenize(c["html"].get<std::string>(), r);
    EXPECT_EQ(r.events, c["events"]) << c["name"];
  }
}

TEST(HtmlEntities, UnescapeMatchesPython) {
  ASSERT_TRUE(corpus().contains("unescape"));
  for (const auto& pair : corpus()["unescape"]) {
    EXPECT_EQ(unescape(pair[0].get<std::string>()), pair[1].get<std::string>()) << pair[0];
  }
}

TEST(HtmlEntities, NamedTableHasLegacyAndFullNames) {
  EXPECT_EQ(named_reference("amp;").value_or(""), "&");
  EXPECT_EQ(named_reference("amp").value_or(""), "&");
  EXPECT_FALSE(named_reference("times=3"));
  EXPECT_FALSE(named_reference("ZZZ;"));
  // Two code points for one name.
  EXPECT_EQ(named_reference("NotEqualTilde;").value_or(""), "\u2242\u0338");
}

}  // namespace
}  // namespace tolva::html
