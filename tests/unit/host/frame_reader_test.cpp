// Lines cut from input under a cap, and the look at a line's method and id that routes
// it before any parse.
#include <gtest/gtest.h>

#include "host/frame_reader.h"

namespace tolva::host {
namespace {

using Method = FramePeek::Method;

// Each row pairs a line with what a default peek must report. The id comes back as its raw JSON
// text, quotes and escapes included, while the method comes back decoded, so chat\/interrupt
// becomes chat/interrupt.
TEST(PeekFrame, FindsMethodAndIdWithoutReadingTheRest) {
  struct Case {
    std::string line;
    // False for an array and for a line that runs out too early, though members already found are
    // still reported: {"id":1,"method":"ping" gives ping and 1 but no object. A comma after the
    // second member is enough for true.
    bool object;
    // A null method counts as Absent and a number as Other. Members of nested objects do not
    // count, so the "no" under result is passed over.
    Method kind;
    std::string method;
    std::optional<std::string> id;
    bool answer;
  };
  // One mebibyte of filler placed after the id and method, first inside a valid string, then as
  // text that is not JSON, which the peek must not reach.
  const std::string huge(1 << 20, 'A');
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":5,"method":"attachments/upload","params":{"base64":")" + huge + "\"}}", true,
       Method::String, "attachments/upload", "5", false},
      // Stops once both are known: what follows is never looked at.
      {R"({"method":"ping","id":"a\"b",)" + huge + "{{{", true, Method::String, "ping", R"("a\"b")", false},
      {R"(  {"id" : 18446744073709551616 , "method" : "chat\/interrupt"})", true, Method::String, "chat/interrupt",
       "18446744073709551616", false},
      {R"({"\u006dethod":"shutdown"})", true, Method::String, "shutdown", std::nullopt, false},
      {R"({"id":1000000,"result":{"x":[1,{"method":"no"}]}})", true, Method::Absent, "", "1000000", true},
      {R"({"id":1,"method":null,"error":{}})", true, Method::Absent, "", "1", true},
      {R"({"id":[1,"]"],"method":7})", true, Method::Other, "", R"([1,"]"])", false},
      {R"({"params":{"s":"\\"},"method":"a\\"})", true, Method::String, "a\\", std::nullopt, false},
      {R"({})", true, Method::Absent, "", std::nullopt, false},
      {R"([{"method":"ping"}])", false, Method::Absent, "", std::nullopt, false},
      {R"({"id":1,"method")", false, Method::Absent, "", "1", false},
      {R"({"id":1,"method":"ping")", false, Method::String, "ping", "1", false},
      {R"({"params":"unterminated)", false, Method::Absent, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    FramePeek p = peek_frame(c.line);
    // Cut short so that a failure does not print the megabyte rows.
    std::string shown = c.line.substr(0, 80);
    EXPECT_EQ(p.object, c.object) << shown;
    EXPECT_EQ(p.method_kind, c.kind) << shown;
    EXPECT_EQ(p.method, c.method) << shown;
    EXPECT_EQ(p.id_text ? std::optional<std::string>(*p.id_text) : std::nullopt, c.id) << shown;
    EXPECT_EQ(p.has_result_or_error, c.answer) << shown;
  }
}

TEST(PeekFrame, WholeReadingReportsTheLastOfRepeatedMembers) {
  const std::string line = R"({"id":1,"method":"ping","id":2,"method":"shutdown"})";
  FramePeek first = peek_frame(line);
  // The default peek stops after the first id and method, so it cannot know that both are repeated
  // further on.
  EXPECT_FALSE(first.complete);
  EXPECT_EQ(first.method, "ping");
  EXPECT_EQ(first.id_text, "1");
  FramePeek whole = peek_frame(line, /*whole=*/true);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.method, "shutdown");
  EXPECT_EQ(whole.id_text, "2");
}

// Whatever the read boundaries, the same lines come out; over-long lines become one
// notice each and cost nothing more.
TEST(LineBuffer, SameLinesAtEverySplitAndOverLongLinesDropped) {
  const std::string input = "one\n\ntwo two\n" + std::string(40, 'x') + "\nthree\n" + std::string(25, 'y') +
                            "\n" + std::string(20, 'z') + "\nlast";
  // With a cap of 20, the runs of 40 and 25 are dropped, while the 20 z's are exactly at the cap
  // and kept.
  const std::vector<std::string> expected = {"one", "", "two two", "<too long>", "three", "<too long>",
                                             std::string(20, 'z'), "last"};
  auto collect = [](LineBuffer& lines, std::vector<std::string>& out) {
    while (auto item = lines.next())
      out.push_back(item->kind == LineBuffer::Item::Kind::TooLong ? "<too long>" : item->line);
  };
  // Goes from single bytes up to the whole input in one append.
  for (size_t piece = 1; piece <= input.size(); ++piece) {
    LineBuffer lines(20);
    std::vector<std::string> out;
    for (size_t off = 0; off < input.size(); off += piece) {
      lines.append(std::string_view(input).substr(off, piece));
      collect(lines, out);
    }
    // The input does not end in a line feed, so "last" can only come out of finish().
    if (auto rest = lines.finish()) out.push_back(rest->line);
    EXPECT_EQ(out, expected) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace tolva::host
