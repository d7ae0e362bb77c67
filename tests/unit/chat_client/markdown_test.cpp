/*
 * Checks the layout of a streamed Markdown reply: wrapping of prose and lists, code blocks behind
 * a gutter, and colour. Text goes in through feed in pieces of any size, and flush ends the open
 * line. The helper runs each reply through two streams, so a layout that depended on where the
 * pieces break would fail.
 */
#include "markdown.h"

#include <gtest/gtest.h>

namespace tolva::chat {
namespace {

// The reply fed one character at a time (the worst a stream can do) and whole.
std::string laid_out(const std::string& reply, size_t width, bool color = false) {
  MarkdownStream by_char({.color = color, .width = width});
  std::string out;
  for (char c : reply) out += by_char.feed(std::string(1, c));
  out += by_char.flush();
  MarkdownStream whole({.color = color, .width = width});
  std::string at_once = whole.feed(reply);
  at_once += whole.flush();
  EXPECT_EQ(at_once, out) << reply;
  return out;
}

TEST(ChatMarkdown, ProseWrapsCodeStaysAndHeadingsAndListsAreKept) {
  // At width 12, "one two three" would need 13 columns, so the line breaks after "two".
  // Continuation lines of a list item are indented by the width of its marker, four columns for
  // "12. ". Width 0 turns wrapping off.
  struct Case {
    std::string reply;
    size_t width;
    std::string shown;
  } cases[] = {
      {"one two three four five six\n", 12, "one two\nthree four\nfive six\n"},
      {"- first item runs long\n- b\n", 12, "- first item\n  runs long\n- b\n"},
      {"12. numbered item here\n", 13, "12. numbered\n    item here\n"},
      {"```cpp\nint a_long_line_of_code = 1;\n```\nafter it\n", 12,
       "```cpp\n\u2502 int a_long_line_of_code = 1;\n```\nafter it\n"},
      {"## A heading that is long\n", 12, "## A heading that is long\n"},
      {"| a | b |\n|---|---|\n", 4, "| a | b |\n|---|---|\n"},
      {"no wrap without a width, double  blanks kept\n", 0, "no wrap without a width, double  blanks kept\n"},
      {"*emphasis* and -dash\n", 0, "*emphasis* and -dash\n"},
      {"ends without a line feed", 0, "ends without a line feed\n"},
      {"a word-longer-than-the-width\n", 8, "a\nword-longer-than-the-width\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(laid_out(c.reply, c.width), c.shown) << c.reply;
}

TEST(ChatMarkdown, ColourSetsHeadingsInBoldAndDimsTheCodeGutter) {
  EXPECT_EQ(laid_out("# Title\n", 0, true), "\x1b[1m# Title\x1b[0m\n");
  EXPECT_EQ(laid_out("~~~\nx\n~~~\n", 0, true),
            "\x1b[2m~~~\x1b[0m\n\x1b[2m\u2502 \x1b[0mx\n\x1b[2m~~~\x1b[0m\n");
}

TEST(ChatMarkdown, AFlushInTheMiddleOfALineEndsItAndKeepsTheCodeBlockOpen) {
  MarkdownStream md({.color = false, .width = 0});
  std::string out = md.feed("```\ncode li");
  EXPECT_FALSE(md.at_line_start());
  out += md.flush();
  EXPECT_TRUE(md.at_line_start());
  // The block is still open after the flush, so the rest of the cut line gets a gutter of its own.
  out += md.feed("ne two\n```\n");
  EXPECT_EQ(out, "```\n\u2502 code li\n\u2502 ne two\n```\n");
}

}  // namespace
}  // namespace tolva::chat
