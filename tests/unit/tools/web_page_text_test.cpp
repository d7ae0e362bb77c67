// Page text from HTML and text bodies: the extraction over the tokenizer against the
// Python reference in tests/data/html/cases.json, and the normalisation rules.
#include "tools/web/page_text.h"

#include <gtest/gtest.h>

#include "platform/json_text.h"
#include "support/test_data.h"

namespace tolva::tools::web {
namespace {

TEST(WebPageText, HtmlFixturesMatchTheReference) {
  Json corpus = testing::load_test_json("html/cases.json");
  ASSERT_TRUE(corpus.contains("cases"));
  for (const auto& c : corpus["cases"]) {
    ReadableText page = extract_readable_text(c["html"].get<std::string>(), "text/html");
    EXPECT_EQ(normalize_text(page.text), c["text"].get<std::string>()) << c["name"];
    EXPECT_EQ(page.title, c["title"].get<std::string>()) << c["name"];
  }
}

TEST(WebPageText, TextBodiesAreNotDecoded) {
  // A JSON or plain body reaches the model as it was sent, references included.
  for (const char* type : {"text/plain", "application/json", "text/markdown", "application/xml"}) {
    ReadableText page = extract_readable_text("?a=1&times=3 &para=2 <b>x</b>", type);
    EXPECT_EQ(page.text, "?a=1&times=3 &para=2 <b>x</b>") << type;
    EXPECT_EQ(page.title, "");
  }
  EXPECT_EQ(normalize_text("&amp;times &para=2"), "&amp;times &para=2");
}

TEST(WebPageText, NormalizeCollapsesBlanksAndBlankLines) {
  EXPECT_EQ(normalize_text("  a \t\r b\f\v c  \n  d\n\n\n\n\ne \n"), "a b c\nd\n\ne");
  EXPECT_EQ(normalize_text("\n\n"), "");
}

TEST(WebPageText, StripTagsDecodesAfterRemovingTags) {
  EXPECT_EQ(strip_tags("<b>Fish</b>&amp;<i>Chips</i>  &lt;b&gt;"), "Fish & Chips <b>");
  EXPECT_EQ(strip_tags("   "), "");
}

}  // namespace
}  // namespace tolva::tools::web
