// Markdown of a streamed reply made to read well on a terminal: paragraphs and list
// items wrapped at word boundaries to the terminal's width (list items with a hanging
// indent), fenced code blocks set off by a gutter and never re-wrapped, headings kept
// and set in bold when colour is on. Every character of the reply is written; only
// line breaks are added. Text is taken as it streams and written as soon as its line's
// kind is known. Used only for a terminal: a pipe gets the reply as it is.
// Threading: one thread owns a MarkdownStream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolva::chat {

class MarkdownStream {
 public:
  struct Config {
    bool color = false;
    size_t width = 0;  // 0: nothing is wrapped
  };

  explicit MarkdownStream(Config config) : config_(config) {}

  // What to write for the next piece of the reply.
  std::string feed(std::string_view delta);
  // Writes what is held back and ends the current line when one is open; the next
  // text starts a new line (outside a code block it may start a paragraph).
  std::string flush();
  // True when nothing is held back and the output ends at the start of a line.
  bool at_line_start() const { return kind_ == Kind::Undecided && pending_.empty() && column_ == 0; }
  // Forgets everything: the next reply starts outside any code block.
  void reset();

 private:
  enum class Kind { Undecided, Held, Prose, Code };
  void decide(std::string& out, bool line_ended);
  void end_line(std::string& out);
  void prose_char(std::string& out, char c);
  void flush_word(std::string& out);
  std::string styled_heading(const std::string& line) const;
  std::string gutter() const;

  Config config_;
  Kind kind_ = Kind::Undecided;
  std::string pending_;   // the line so far while its kind is undecided or held
  bool in_fence_ = false;
  std::string fence_;     // the marker that opened the block ("```" or "~~~")
  size_t column_ = 0;     // characters written on the current output line
  size_t indent_ = 0;     // hanging indent of the current list item
  std::string word_;      // prose: the word being read, written once it ends
  size_t word_chars_ = 0;
  bool space_ = false;    // prose: a blank is due before the next word
};

}  // namespace tolva::chat
