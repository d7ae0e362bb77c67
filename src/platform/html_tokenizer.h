// An HTML tokenizer with the event model of Python's html.parser (convert_charrefs
// on): start tags with their attributes, end tags, text and comments, in source
// order. `script` and `style` hold raw text up to their own end tag; `<x/>` gives a
// start and an end; nothing is repaired (no implied end tags, no tree). Character
// references in text and attribute values are decoded (html_entities.h); raw text and
// markup passed on as text are not. Text may arrive in several consecutive pieces.
// Threading: a tokenizer call is self-contained; run any number at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::html {

struct Attribute {
  std::string name;                  // lower case
  std::optional<std::string> value;  // absent for a bare attribute
};

// Receives the events of one document; every method does nothing by default.
class TokenHandler {
 public:
  virtual ~TokenHandler() = default;
  virtual void start_tag(const std::string& /*tag*/, const std::vector<Attribute>& /*attributes*/) {}
  virtual void end_tag(const std::string& /*tag*/) {}
  virtual void text(const std::string& /*data*/) {}
  virtual void comment(const std::string& /*data*/) {}
};

// Feeds the whole document (UTF-8) to `handler` and closes it. An unterminated raw
// text element swallows the rest of the document, as in html.parser.
void tokenize(std::string_view document, TokenHandler& handler);

}  // namespace tolva::html
