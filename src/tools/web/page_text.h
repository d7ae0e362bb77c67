// Readable text of a fetched page: HTML reduced to its text and title, text bodies as
// they are, and the one normalisation every page text gets. Shared by web_extract and
// the text browser. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolva::tools::web {

struct ReadableText {
  std::string title;  // trimmed; empty when the page has none
  std::string text;   // not yet normalised
};

// True for the media types whose body is the text itself (plain, markdown, XML, JSON).
bool is_text_body_type(std::string_view media_type);
// True for every media type web_extract reads (the text body types and HTML).
bool is_readable_type(std::string_view media_type);

// HTML (any media type that is not a text body type) through the tokenizer: text of
// svg/style/canvas/script/noscript skipped, the title apart, a line feed around block
// elements, a whitespace-only piece as one blank. Text bodies come back unchanged.
ReadableText extract_readable_text(std::string_view body, std::string_view media_type);

// Runs of blanks, tabs, CR, FF and VT become one blank, blanks around line feeds go,
// three or more line feeds become two, the ends are trimmed. Decodes nothing.
std::string normalize_text(std::string_view text);

// An HTML fragment as plain text: every tag replaced by a blank, character references
// decoded, the result normalised.
std::string strip_tags(std::string_view fragment);

}  // namespace tolva::tools::web
