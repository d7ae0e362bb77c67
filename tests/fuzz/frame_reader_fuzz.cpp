// The host's input side: input bytes in random read pieces against the same bytes cut
// at every line feed, and each line's look at method and id against what the parser
// makes of the line; the answer frame's echoed id must parse back to the same value.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "host/frame_reader.h"
#include "host/jsonrpc.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace {

using namespace tolva;
using host::FramePeek;

// Small enough for inputs to exceed it easily. A line of 300 bytes is still delivered; one of 301
// becomes TOO_LONG.
constexpr size_t CAP = 300;
// Put in the list at the place of an oversized line, so comparing the two lists also checks where
// overflow was reported.
const std::string TOO_LONG = "<too long>";

// The simple model that LineBuffer must match: "a\n\nb" gives "a", "" and "b", while "a\n" gives
// just "a", with no empty line after the last feed.
std::vector<std::string> reference_lines(std::string_view input) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < input.size()) {
    size_t nl = input.find('\n', start);
    size_t end = nl == std::string_view::npos ? input.size() : nl;
    std::string_view line = input.substr(start, end - start);
    if (line.size() > CAP) out.push_back(TOO_LONG);
    else if (nl != std::string_view::npos || !line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> buffered_lines(std::string_view input) {
  host::LineBuffer buffer(CAP);
  std::vector<std::string> out;
  auto take = [&](const host::LineBuffer::Item& item) {
    out.push_back(item.kind == host::LineBuffer::Item::Kind::TooLong ? TOO_LONG : item.line);
  };
  size_t at = 0;
  // Pieces of at most 97 bytes are well below CAP, so an oversized line needs at least four
  // appends and overflow has to be noticed across them.
  for (size_t piece : fuzz::split_points(input, 97)) {
    buffer.append(input.substr(at, piece));
    at += piece;
    while (auto item = buffer.next()) take(*item);
  }
  // Yields a last line that has no line feed, which next() alone would leave in the buffer.
  if (auto rest = buffer.finish()) take(*rest);
  return out;
}

void check_look(std::string_view line) {
  FramePeek early = host::peek_frame(line);
  FramePeek whole = host::peek_frame(line, /*whole=*/true);
  // An early look may be incomplete, but one that is complete must stay so when told the line is
  // whole.
  FUZZ_CHECK(!early.complete || whole.complete);
  std::string_view text = text::strip_view(line);
  // The comparison with the parser covers only non-empty, valid UTF-8 text without NUL bytes;
  // other lines just have to survive the looks above.
  if (text.empty() || !text::is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return;
  std::optional<Json> parsed = json_text::parse(text);
  if (!parsed || !parsed->is_object()) return;

  FramePeek look = host::peek_frame(text, /*whole=*/true);
  FUZZ_CHECK(look.object && look.complete);
  const Json* method = json_text::find(*parsed, "method");
  // A null method counts as absent, the same as a missing one.
  if (!method || method->is_null()) {
    FUZZ_CHECK(look.method_kind == FramePeek::Method::Absent);
  } else if (method->is_string()) {
    FUZZ_CHECK(look.method_kind == FramePeek::Method::String && look.method == method->get<std::string>());
  } else {
    FUZZ_CHECK(look.method_kind == FramePeek::Method::Other);
  }
  FUZZ_CHECK(look.has_result_or_error == (parsed->contains("result") || parsed->contains("error")));
  const Json* id = json_text::find(*parsed, "id");
  // Unlike method, an id of null counts as present, so only a missing key may leave id_text empty.
  FUZZ_CHECK(static_cast<bool>(id) == look.id_text.has_value());
  if (!id) return;
  std::optional<Json> id_again = json_text::parse(*look.id_text);
  FUZZ_CHECK(id_again && *id_again == *id);

  std::string id_text = host::echoed_id_text(*id, *look.id_text);
  std::string frame = host::frame_wire_text(host::success_frame(*id, Json::object()), id_text);
  std::optional<Json> answer = json_text::parse(frame);
  FUZZ_CHECK(answer && json_text::find(*answer, "id") && (*answer)["id"] == *id);
  // The frame must be pure ASCII, so other characters in a string id have to come out escaped.
  // With a signed char, bytes from 0x80 up would be negative and pass.
  for (unsigned char c : frame) FUZZ_CHECK(c < 0x80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = buffered_lines(input);
  // Checked first, so the looks below run on lines already known to be cut correctly.
  FUZZ_CHECK(lines == reference_lines(input));
  for (const auto& line : lines) {
    if (line != TOO_LONG) check_look(line);
  }
  return 0;
}
