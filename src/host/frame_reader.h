// The input side of the stdio host without the parsing: input bytes cut into lines
// under a length cap, and a look at a line's top-level "method" and "id" members that
// skips over everything else (a 30 MB attachment string costs one memchr, not a
// parse), so the reader can route a line before any worker parses it.
// Threading: LineBuffer belongs to the one reader thread; peek_frame is pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolva::host {

// Longest input line: more than the base64 text of the largest upload needs.
inline constexpr size_t MAX_FRAME_BYTES = size_t{64} << 20;

// Input bytes in, whole lines (without their line feed) out. A line longer than the
// cap is reported once as TooLong; its bytes up to the next line feed are dropped as
// they arrive, never kept.
class LineBuffer {
 public:
  struct Item {
    enum class Kind { Line, TooLong } kind = Kind::Line;
    std::string line;  // empty for TooLong
  };

  explicit LineBuffer(size_t max_line_bytes = MAX_FRAME_BYTES) : max_line_bytes_(max_line_bytes) {}

  // Takes the bytes of one read.
  void append(std::string_view bytes);
  // The next complete line or over-long notice; nullopt when more input is needed.
  std::optional<Item> next();
  // At end of input: a last line without a line feed, if any.
  std::optional<Item> finish();

 private:
  std::optional<Item> check_length();

  size_t max_line_bytes_;
  std::string buffer_;
  size_t start_ = 0;    // first byte of the line being assembled
  size_t scanned_ = 0;  // bytes before this hold no line feed: a long line is searched once
  bool discarding_ = false;  // inside an over-long line: drop bytes until its line feed
};

// What the top level of a line shows, read without building any value. Only a guide
// for routing: the parse on the worker has the last word.
struct FramePeek {
  bool object = false;    // starts as a JSON object and was well-formed as far as read
  bool complete = false;  // every top-level member was read (false when the look stopped early)
  enum class Method { Absent, String, Other } method_kind = Method::Absent;  // null counts as absent
  std::string method;     // when a string, decoded
  std::optional<std::string_view> id_text;  // the id value's own text, as sent
  bool has_result_or_error = false;
};

// Looks at the top-level members of `line`. By default it stops as soon as it has
// seen both "method" and "id"; `whole` reads every member, and then a repeated member
// reports its last occurrence, as the parser keeps.
FramePeek peek_frame(std::string_view line, bool whole = false);

}  // namespace tolva::host
