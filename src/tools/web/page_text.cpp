/*
 * Reduces a fetched body to text in two separate stages. Extraction either copies a text body or
 * feeds HTML through a tokenizer into a collector, which leaves extra blanks and line feeds
 * behind. Normalisation then tidies them and is left to the caller, except in strip_tags, which
 * handles small fragments with a pattern instead of the tokenizer and normalises by itself.
 */
#include "tools/web/page_text.h"

#include <algorithm>
#include <array>

#include "platform/html_entities.h"
#include "platform/html_tokenizer.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace tolva::tools::web {

namespace {

// Matching is exact, so callers must pass the bare lower-case type: "text/plain; charset=utf-8" is
// not found.
constexpr std::array<std::string_view, 6> kTextBodyTypes = {"text/xml", "text/plain", "text/markdown",
                                                            "application/xml", "application/json",
                                                            "application/ld+json"};
constexpr std::array<std::string_view, 5> kSkippedElements = {"svg", "style", "canvas", "script", "noscript"};
constexpr std::array<std::string_view, 18> kBlockElements = {
    "p",  "br", "dd", "dt",  "h1",      "h2",      "h3",         "h4",         "li",
    "td", "th", "tr", "div", "pre", "article", "section", "blockquote", "figcaption"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Both block tags add a line feed: "<p>a</p><p>b</p>" collects "\na\n\nb\n", which normalises to
// "a\n\nb".
class ReadableCollector : public html::TokenHandler {
 public:
  void start_tag(const std::string& tag, const std::vector<html::Attribute>&) override {
    if (contains(kSkippedElements, tag)) {
      // A depth rather than a flag, so that a style inside an svg does not end the skipping when
      // it closes.
      ++skip_depth_;
    } else if (tag == "title") {
      in_title_ = true;
    } else if (contains(kBlockElements, tag)) {
      text_ += '\n';
    }
  }
  void end_tag(const std::string& tag) override {
    if (contains(kSkippedElements, tag)) {
      // A stray end tag must not take the depth below zero, or the next skipped element would only
      // bring it back to 0 and its text would be collected.
      if (skip_depth_ > 0) --skip_depth_;
    } else if (tag == "title") {
      in_title_ = false;
    } else if (tag != "br" && contains(kBlockElements, tag)) {
      text_ += '\n';
    }
  }
  void text(const std::string& data) override {
    // Tested before the title, so a title inside an svg does not become part of the page title.
    if (skip_depth_ > 0) return;
    if (in_title_) {
      title_ += data;
    } else if (text::strip(data).empty()) {
      // Keeps words of neighbouring inline elements apart; normalisation collapses it.
      text_ += ' ';
    } else {
      text_ += data;
    }
  }

  // Moves the text out, so it can be called only once, after tokenizing.
  ReadableText result() { return {text::strip(title_), std::move(text_)}; }

 private:
  int skip_depth_ = 0;
  bool in_title_ = false;
  std::string title_;
  std::string text_;
};

}  // namespace

bool is_text_body_type(std::string_view media_type) { return contains(kTextBodyTypes, media_type); }

bool is_readable_type(std::string_view media_type) {
  return media_type == "text/html" || media_type == "application/xhtml+xml" || is_text_body_type(media_type);
}

ReadableText extract_readable_text(std::string_view body, std::string_view media_type) {
  if (is_text_body_type(media_type)) return {"", std::string(body)};
  ReadableCollector collector;
  html::tokenize(body, collector);
  return collector.result();
}

std::string normalize_text(std::string_view text) {
  // The order matters: blanks between line feeds must go before runs of line feeds can be seen. "a
  // \n \t\n\n b" becomes "a \n \n\n b", then "a\n\n\nb", then "a\n\nb".
  std::string out = regex::cached(R"([ \t\r\x0c\x0b]+)").replace(text, " ");
  out = regex::cached(R"( *\n *)").replace(out, "\n");
  out = regex::cached(R"(\n{3,})").replace(out, "\n\n");
  return text::strip(out);
}

std::string strip_tags(std::string_view fragment) {
  // Tags go before references are decoded, so "&lt;b&gt;" survives as the text "<b>". The blank
  // put in place of a tag keeps "a<br>b" as two words.
  return normalize_text(html::unescape(regex::cached(R"(<[^>]+>)").replace(fragment, " ")));
}

}  // namespace tolva::tools::web
