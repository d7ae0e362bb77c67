/*
 * Walks the document from front to back and reports what it finds to the handler. run() alternates
 * between text up to the next "<" and markup(), which picks a parse function by the opening
 * characters; each returns the position after its markup, or a negative value that makes run()
 * pass the piece on as text or stop. raw_text_elem_ and raw_text_close_ are the state between
 * steps: parse_start_tag() sets them after `script` or `style`, parse_end_tag() clears them, and
 * meanwhile run() looks only for that end tag.
 */
#include "platform/html_tokenizer.h"

#include <algorithm>

#include "platform/html_entities.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace tolva::html {

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kAsciiLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Group 1 is the name. The tail eats spaces and slashes but leaves the slash of "/>", which
// parse_start_tag() needs to see.
const regex::Regex& tag_name() {
  return regex::cached(R"(([a-zA-Z][^\t\n\r\f />\x00]*)(?:\s|/(?!>))*)");
}
// Group 1 is the name, group 2 the "=" with its value, group 3 the value with its quotes. A name
// must follow a quote, a space or a slash.
const regex::Regex& attribute() {
  return regex::cached(
      R"(((?<=['"\s/])[^\s/>][^\s/=>]*)(\s*=+\s*('[^']*'|"[^"]*"|(?!['"])[^>\s]*))?(?:\s|/(?!>))*)");
}
// Steps over quoted values whole, so the first ">" in `<a title="x>y">` does not end the tag. The
// closing ">" is left for whole_start_tag_end() to judge.
const regex::Regex& start_tag_end() {
  return regex::cached(R"(<[a-zA-Z][^\t\n\r\f />\x00]*(?:[\s/]*(?:(?<=['"\s/])[^\s/>][^\s/=>]*)"
                       R"((?:\s*=+\s*(?:'[^']*'|"[^"]*"|(?!['"])[^>\s]*)\s*)?(?:\s|/(?!>))*)*)?\s*)");
}
const regex::Regex& end_tag() { return regex::cached(R"(</\s*([a-zA-Z][-.a-zA-Z0-9:_]*)\s*>)"); }

bool starts(std::string_view s, size_t i, std::string_view prefix) { return s.substr(i, prefix.size()) == prefix; }
bool is_letter(std::string_view s, size_t i) { return i < s.size() && kAsciiLetters.find(s[i]) != npos; }

class Tokenizer {
 public:
  Tokenizer(std::string_view doc, TokenHandler& handler) : raw_(doc), out_(handler) {}

  void run() {
    size_t i = 0;
    const size_t n = raw_.size();
    while (i < n) {
      size_t j = 0;
      if (!raw_text_elem_) {
        j = raw_.find('<', i);
        if (j == npos) j = n;
      } else {
        auto close = raw_text_close_->search(raw_, i);
        if (!close) return;  // an unterminated raw text element: the rest is dropped
        j = close->start();
      }
      if (i < j) data(raw_.substr(i, j - i));
      i = j;
      if (i == n) break;
      long k = markup(i);
      if (k == kNeedMore) break;
      if (k < 0) k = static_cast<long>(unfinished_markup_end(i));
      // At least one character is consumed each round, so the loop ends whatever a parser returns.
      i = std::max(static_cast<size_t>(k), i + 1);
    }
    // Text is left here only after kNeedMore; the lone "<" is reported as it stands.
    if (i < n && !raw_text_elem_) data(raw_.substr(i));
  }

 private:
  static constexpr long kNeedMore = -2;  // a lone "<" at the very end

  void data(std::string_view piece) {
    if (raw_text_elem_) {
      out_.text(std::string(piece));
    } else {
      out_.text(unescape(piece));
    }
  }

  // The end of markup that never closed: up to the next ">" (kept) or "<", as text.
  size_t unfinished_markup_end(size_t i) {
    // Without a later ">" or "<" just the "<" goes out and the rest is scanned again as text;
    // "<!--a>b" gives "<!--a>" and then "b".
    size_t k = raw_.find('>', i + 1);
    if (k == npos) {
      k = raw_.find('<', i + 1);
      if (k == npos) k = i + 1;
    } else {
      k += 1;
    }
    data(raw_.substr(i, k - i));
    return k;
  }

  // Markup starting with "<" at i: the position after it, -1 when it is unfinished.
  long markup(size_t i) {
    if (is_letter(raw_, i + 1)) return parse_start_tag(i);
    if (starts(raw_, i, "</")) return parse_end_tag(i);
    // Has to come before the "<!" test, which would match comments too.
    if (starts(raw_, i, "<!--")) return parse_comment(i);
    if (starts(raw_, i, "<?")) return parse_until_gt(i, /*report=*/false);
    if (starts(raw_, i, "<!")) return parse_declaration(i);
    if (i + 1 < raw_.size()) {
      data("<");
      return static_cast<long>(i + 1);
    }
    return kNeedMore;
  }

  long parse_comment(size_t i) {
    auto close = regex::cached(R"(--\s*>)").search(raw_, i + 4);
    if (!close) return -1;
    // For "<!---->" close starts at i + 4, so the comment is empty.
    out_.comment(std::string(raw_.substr(i + 4, close->start() - i - 4)));
    return static_cast<long>(close->end());
  }

  // "<?...>" and bogus comments "<!...>" / "</...>": up to the first ">".
  long parse_until_gt(size_t i, bool report) {
    size_t gt = raw_.find('>', i + 2);
    if (gt == npos) return -1;
    if (report) out_.comment(std::string(raw_.substr(i + 2, gt - i - 2)));
    return static_cast<long>(gt + 1);
  }

  long parse_declaration(size_t i) {
    if (starts(raw_, i, "<![")) return parse_marked_section(i);
    if (text::lower(raw_.substr(i, 9)) == "<!doctype") {
      size_t gt = raw_.find('>', i + 9);
      return gt == npos ? -1 : static_cast<long>(gt + 1);
    }
    return parse_until_gt(i, /*report=*/true);
  }

  // "<![CDATA[...]]>", "<![if ...]>" and the like are skipped whole. A keyword that
  // html.parser does not know (it raises there) is skipped as a bogus comment.
  long parse_marked_section(size_t i) {
    auto name = regex::cached(R"([a-zA-Z][-_.a-zA-Z0-9]*\s*)").match(raw_, i + 3);
    // A keyword running to the end of the document may be cut short, so it counts as unfinished.
    if (!name || name->end() == raw_.size()) return -1;
    std::string keyword = text::lower(text::strip(name->str()));
    std::optional<regex::Match> close;
    if (keyword == "temp" || keyword == "cdata" || keyword == "ignore" || keyword == "include" ||
        keyword == "rcdata") {
      close = regex::cached(R"(]\s*]\s*>)").search(raw_, i + 3);
    } else if (keyword == "if" || keyword == "else" || keyword == "endif") {
      close = regex::cached(R"(]\s*>)").search(raw_, i + 3);
    } else {
      return parse_until_gt(i, /*report=*/false);
    }
    return close ? static_cast<long>(close->end()) : -1;
  }

  // The end of a start tag beginning at i, or -1 when it cannot be told yet.
  long whole_start_tag_end(size_t i) {
    auto m = start_tag_end().match(raw_, i);
    if (!m) return static_cast<long>(i + 1);
    size_t j = m->end();
    if (j >= raw_.size()) return -1;
    char next = raw_[j];
    if (next == '>') return static_cast<long>(j + 1);
    if (next == '/') {
      if (starts(raw_, j, "/>")) return static_cast<long>(j + 2);
      return -1;
    }
    if (next == '=' || kAsciiLetters.find(next) != npos) return -1;
    return static_cast<long>(j > i ? j : i + 1);
  }

  long parse_start_tag(size_t i) {
    long endpos_l = whole_start_tag_end(i);
    if (endpos_l < 0) return endpos_l;
    size_t endpos = static_cast<size_t>(endpos_l);
    // markup() has seen a letter at i + 1, so this match cannot fail.
    auto name = tag_name().match(raw_, i + 1);
    std::string tag = text::lower(name->str(1));
    size_t k = name->end();
    std::vector<Attribute> attributes;
    while (k < endpos) {
      auto m = attribute().match(raw_, k);
      if (!m) break;
      Attribute attr{text::lower(m->str(1)), std::nullopt};
      // Group 2 is empty for a bare attribute, whose value stays absent; `a=` has a group 2 of "="
      // and gets an empty value.
      if (!m->str(2).empty()) {
        std::string value = m->str(3);
        if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        } else if (value.size() == 1 && (value == "'" || value == "\"")) {
          value.clear();
        }
        attr.value = value.empty() ? value : unescape(value);
      }
      attributes.push_back(std::move(attr));
      k = m->end();
    }
    std::string end = text::strip(raw_.substr(k, endpos - k));
    // Something other than the tag's end is left over, so all of it up to endpos is passed on as
    // text.
    if (end != ">" && end != "/>") {
      data_raw(raw_.substr(i, endpos - i));
      return static_cast<long>(endpos);
    }
    out_.start_tag(tag, attributes);
    if (end == "/>") {
      out_.end_tag(tag);
    } else if (tag == "script" || tag == "style") {
      // A self-closed `<script/>` takes the branch above and does not start raw text. The two
      // fields are set together because run() dereferences raw_text_close_ whenever raw_text_elem_
      // is set.
      raw_text_elem_ = tag;
      raw_text_close_.emplace(R"(</\s*)" + tag + R"(\s*>)", regex::IGNORECASE);
    }
    return static_cast<long>(endpos);
  }

  // Markup that html.parser hands on as text without decoding it.
  void data_raw(std::string_view piece) { out_.text(std::string(piece)); }

  long parse_end_tag(size_t i) {
    size_t gt = raw_.find('>', i + 1);
    if (gt == npos) return -1;
    size_t gtpos = gt + 1;
    auto m = end_tag().match(raw_, i);
    if (!m) {
      if (raw_text_elem_) {
        data_raw(raw_.substr(i, gtpos - i));
        return static_cast<long>(gtpos);
      }
      // A looser second try: "</a b>" still ends "a", "</>" vanishes without an event and "</3>"
      // becomes the comment "3".
      auto name = tag_name().match(raw_, i + 2);
      if (!name) {
        if (starts(raw_, i, "</>")) return static_cast<long>(i + 3);
        return parse_until_gt(i, /*report=*/true);
      }
      out_.end_tag(text::lower(name->str(1)));
      // tag_name() does not consume a ">", so the one found above still lies ahead and the search
      // succeeds.
      return static_cast<long>(raw_.find('>', name->end()) + 1);
    }
    std::string elem = text::lower(m->str(1));
    if (raw_text_elem_ && elem != *raw_text_elem_) {
      data_raw(raw_.substr(i, gtpos - i));
      return static_cast<long>(gtpos);
    }
    out_.end_tag(elem);
    raw_text_elem_.reset();
    raw_text_close_.reset();
    return static_cast<long>(gtpos);
  }

  std::string_view raw_;
  TokenHandler& out_;
  std::optional<std::string> raw_text_elem_;
  std::optional<regex::Regex> raw_text_close_;
};

}  // namespace

void tokenize(std::string_view document, TokenHandler& handler) { Tokenizer(document, handler).run(); }

}  // namespace tolva::html
