/*
 * Turns streamed reply bytes into terminal text, one line at a time. feed() gathers the start of a
 * line in pending_ until decide() can name its kind. Prose then passes through a one-word buffer
 * so that it can wrap, code goes out byte by byte after its gutter, and held lines wait for their
 * line feed. end_line() clears the state of the line, while in_fence_ and fence_ carry over to the
 * next one. As bytes are taken singly, a delta may split a marker, a word or a UTF-8 character
 * anywhere.
 */
#include "markdown.h"

namespace tolva::chat {

namespace {

constexpr const char* BOLD = "\x1b[1m";
constexpr const char* DIM = "\x1b[2m";
constexpr const char* RESET = "\x1b[0m";
constexpr const char* GUTTER = "\u2502 ";
// Counted in characters, not bytes: the bar and the blank take four bytes in UTF-8 but two places
// on the line.
constexpr size_t GUTTER_CHARS = 2;
// A longer run of digits is prose. The scan in list_marker() reads one digit past this limit, so
// that ten digits can be told from nine.
constexpr size_t MAX_ORDINAL_DIGITS = 9;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A prefix of `marker` that more text could complete.
bool could_become(std::string_view s, std::string_view marker) {
  // True for "``" against "```", false for "```" itself, which is already complete.
  return s.size() < marker.size() && starts_with(marker, s);
}

enum class Marker { No, Maybe, Yes };

// A list item's marker ("- ", "* ", "+ ", "1. ", "1) ") at the start of `s`, and its length.
Marker list_marker(std::string_view s, bool line_ended, size_t* length) {
  if (s.empty()) return Marker::No;
  if (s[0] == '-' || s[0] == '*' || s[0] == '+') {
    // A lone "-" may still become "- " while the line is streaming; once the line has ended it is
    // plain text.
    if (s.size() == 1) return line_ended ? Marker::No : Marker::Maybe;
    *length = 2;
    return s[1] == ' ' ? Marker::Yes : Marker::No;
  }
  size_t digits = 0;
  while (digits < s.size() && digits <= MAX_ORDINAL_DIGITS && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0 || digits > MAX_ORDINAL_DIGITS) return Marker::No;
  // Too short to judge: "12" and "12." wait for more, while "12a" is refused at once.
  if (digits == s.size() || digits + 1 == s.size()) {
    bool dot = digits < s.size() && (s[digits] == '.' || s[digits] == ')');
    if (line_ended || (digits < s.size() && !dot)) return Marker::No;
    return Marker::Maybe;
  }
  // At least two characters follow the digits here, so s[digits + 1] is in range. "12. " has two
  // digits and gives a length of 4.
  if ((s[digits] != '.' && s[digits] != ')') || s[digits + 1] != ' ') return Marker::No;
  *length = digits + 2;
  return Marker::Yes;
}

size_t chars_of(std::string_view s) {
  // Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts as one.
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string MarkdownStream::gutter() const {
  return config_.color ? std::string(DIM) + GUTTER + RESET : std::string(GUTTER);
}

std::string MarkdownStream::styled_heading(const std::string& line) const {
  return config_.color ? BOLD + line + RESET : line;
}

void MarkdownStream::reset() {
  kind_ = Kind::Undecided;
  pending_.clear();
  in_fence_ = false;
  fence_.clear();
  column_ = indent_ = word_chars_ = 0;
  word_.clear();
  space_ = false;
}

std::string MarkdownStream::feed(std::string_view delta) {
  std::string out;
  for (char c : delta) {
    if (kind_ == Kind::Undecided || kind_ == Kind::Held) {
      if (c == '\n') {
        // The line feed settles whatever was still open. If the line turns out to be prose, its
        // last word stays in word_ until end_line() writes it.
        decide(out, true);
        end_line(out);
        continue;
      }
      pending_.push_back(c);
      if (kind_ == Kind::Undecided) decide(out, false);
    } else if (c == '\n') {
      end_line(out);
    } else if (kind_ == Kind::Code) {
      out.push_back(c);
      column_ += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    } else {
      prose_char(out, c);
    }
  }
  return out;
}

// Sorts the line held so far; a held line (heading, fence, table row) is written whole
// once it ends.
void MarkdownStream::decide(std::string& out, bool line_ended) {
  size_t lead = pending_.find_first_not_of(' ');
  std::string_view rest = lead == std::string::npos ? std::string_view() : std::string_view(pending_).substr(lead);
  if (in_fence_) {
    // For a line of blanks lead is npos, which fails the test, so such a line stays code.
    bool closing = lead <= 3 && starts_with(rest, fence_);
    if (closing) {
      kind_ = Kind::Held;
      if (line_ended) {
        out += config_.color ? DIM + pending_ + RESET : pending_;
        in_fence_ = false;
      }
      return;
    }
    if (!line_ended && (rest.empty() || could_become(rest, fence_))) return;
    out += gutter() + pending_;
    // The gutter's escape codes are left out: a pending "  x" gives 2 + 3 = 5.
    column_ = GUTTER_CHARS + chars_of(pending_);
    pending_.clear();
    kind_ = Kind::Code;
    return;
  }
  if (rest.empty()) {
    // Blanks alone decide nothing while the line streams, since a marker may still follow them.
    if (line_ended) out += pending_;
    return;
  }
  bool fence = starts_with(rest, "```") || starts_with(rest, "~~~");
  if (!line_ended && (could_become(rest, "```") || could_become(rest, "~~~"))) return;
  if (fence || rest[0] == '#' || rest[0] == '|') {
    kind_ = Kind::Held;
    if (!line_ended) return;
    if (fence) {
      in_fence_ = true;
      // Keeps the three marker characters without a language name after them, because the closing
      // line is compared with this text.
      fence_ = std::string(rest.substr(0, 3));
      out += config_.color ? DIM + pending_ + RESET : pending_;
    } else {
      out += rest[0] == '#' ? styled_heading(pending_) : pending_;
    }
    return;
  }
  size_t marker = 0;
  Marker m = list_marker(rest, line_ended, &marker);
  if (m == Marker::Maybe) return;
  // Prose: the blanks and list marker as they are, the words wrapped after them.
  std::string text = pending_;
  pending_.clear();
  kind_ = Kind::Prose;
  // For "  - item" lead is 2 and the marker 2, so the text starts at column 4 and wrapped lines
  // are indented by 4. A paragraph hangs at its own leading blanks.
  size_t head = lead + (m == Marker::Yes ? marker : 0);
  out += text.substr(0, head);
  column_ = indent_ = head;
  for (char c : text.substr(head)) prose_char(out, c);
}

void MarkdownStream::prose_char(std::string& out, char c) {
  if (c == ' ' || c == '\t') {
    flush_word(out);
    // A run of blanks inside a line is kept as it came.
    if (space_) {
      out.push_back(c);
      ++column_;
    }
    // The blank is owed, not written, because flush_word() may put a line break in its place.
    space_ = true;
    return;
  }
  word_.push_back(c);
  word_chars_ += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

void MarkdownStream::flush_word(std::string& out) {
  if (word_.empty()) return;
  size_t blank = space_ ? 1 : 0;
  // With width 20 and column 15, a blank and a 5-character word make 21 and the line breaks; a
  // 4-character word still fits. Requiring column_ > indent_ keeps a word wider than the line from
  // leaving an empty line before it.
  if (config_.width > 0 && column_ > indent_ && column_ + blank + word_chars_ > config_.width) {
    out += "\n" + std::string(indent_, ' ');
    column_ = indent_;
  } else if (space_) {
    out.push_back(' ');
    ++column_;
  }
  space_ = false;
  out += word_;
  column_ += word_chars_;
  word_.clear();
  word_chars_ = 0;
}

void MarkdownStream::end_line(std::string& out) {
  if (kind_ == Kind::Prose) flush_word(out);
  out.push_back('\n');
  kind_ = Kind::Undecided;
  pending_.clear();
  column_ = indent_ = 0;
  // A blank still owed when the line ends is dropped.
  space_ = false;
}

std::string MarkdownStream::flush() {
  std::string out;
  // Without this test a reply that ended in a line feed would get an empty line more.
  if (at_line_start()) return out;
  if (kind_ == Kind::Undecided || kind_ == Kind::Held) decide(out, true);
  end_line(out);
  return out;
}

}  // namespace tolva::chat
