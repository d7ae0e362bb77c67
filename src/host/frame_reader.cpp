/*
 * Splits a byte stream into lines of bounded length and reads a frame's routing fields without
 * parsing it in full. The caller feeds chunks to append, calls next until it gives nothing, and
 * calls finish once the stream ends. In the buffer, start_ marks the first byte not yet handed out
 * and scanned_ the first not yet searched for a newline, with start_ never beyond scanned_.
 * peek_frame then walks the top-level keys of a line with Scanner, which finds where values end
 * but does not validate them.
 */
#include "host/frame_reader.h"

#include <cstring>

#include "platform/json_text.h"

namespace tolva::host {

// --- LineBuffer -----------------------------------------------------------------------

namespace {

// Lines at least this long leave the buffer by move rather than by copy.
constexpr size_t MOVE_LINE_BYTES = 64 * 1024;

}  // namespace

void LineBuffer::append(std::string_view bytes) {
  if (discarding_) {
    const size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) return;
    discarding_ = false;
    bytes.remove_prefix(newline + 1);
  }
  // Consumed bytes are removed here rather than in next, so draining many lines from one chunk
  // costs a single erase. scanned_ moves down by the same amount to keep pointing at the same
  // byte.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<LineBuffer::Item> LineBuffer::check_length() {
  // Called only when the pending line has no newline yet. With a limit of 10, ten bytes keep
  // waiting and the eleventh gives TooLong, once per line, because next stays silent while
  // discarding_ is set.
  if (buffer_.size() - start_ <= max_line_bytes_) return std::nullopt;
  // The rest of this line is dropped as it arrives.
  discarding_ = true;
  buffer_.clear();
  start_ = scanned_ = 0;
  return Item{Item::Kind::TooLong, {}};
}

std::optional<LineBuffer::Item> LineBuffer::next() {
  if (discarding_) return std::nullopt;
  const void* found = scanned_ < buffer_.size()
                          ? std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_)
                          : nullptr;
  if (!found) {
    // Remembering the searched part means the next chunk is scanned alone; otherwise a long line
    // arriving in small pieces would be searched from its start each time.
    scanned_ = buffer_.size();
    return check_length();
  }
  const size_t newline = static_cast<size_t>(static_cast<const char*>(found) - buffer_.data());
  const size_t length = newline - start_;
  Item item;
  if (length > max_line_bytes_) {
    // The end of this line is already in the buffer, so it is skipped below without entering the
    // discarding state.
    item.kind = Item::Kind::TooLong;
  } else if (start_ == 0 && length >= MOVE_LINE_BYTES) {
    // Hand the buffer over and keep only what follows the line.
    item.line = std::move(buffer_);
    // The tail must be copied back before the resize cuts it off. A 70000-byte line followed by 10
    // more bytes leaves just those 10 in buffer_. Moving needs start_ at 0, or the line would
    // begin with bytes already handed out.
    buffer_.assign(item.line, newline + 1);
    item.line.resize(length);
    start_ = scanned_ = 0;
    return item;
  } else {
    item.line.assign(buffer_, start_, length);
  }
  start_ = scanned_ = newline + 1;
  return item;
}

std::optional<LineBuffer::Item> LineBuffer::finish() {
  // A line being discarded was already reported as TooLong. Drain next first, as everything left
  // is returned here as one line.
  if (discarding_ || buffer_.size() <= start_) return std::nullopt;
  Item item;
  item.line.assign(buffer_, start_);
  buffer_.clear();
  start_ = scanned_ = 0;
  return item;
}

// --- peek_frame -----------------------------------------------------------------------

namespace {

// A forward reader over the line that checks structure only as far as it must to
// find where each value ends.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return pos_; }
  bool at(char c) {
    skip_blanks();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  // A string token starting at the current quote; the position moves past it.
  bool skip_string() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    size_t from = pos_ + 1;
    for (;;) {
      const void* q = from < s_.size() ? std::memchr(s_.data() + from, '"', s_.size() - from) : nullptr;
      if (!q) return false;
      const size_t quote = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
      // A quote is escaped when an odd number of backslashes precedes it: \" continues the string,
      // \\" ends it. The count stops at the opening quote, and pos_ moves only on success.
      size_t backslashes = 0;
      while (quote - backslashes > pos_ + 1 && s_[quote - backslashes - 1] == '\\') ++backslashes;
      from = quote + 1;
      if (backslashes % 2 == 0) break;  // not escaped
    }
    pos_ = from;
    return true;
  }
  // Any value; containers are skipped by counting brackets outside strings.
  bool skip_value() {
    skip_blanks();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '"') return skip_string();
    // Numbers and literals run up to a delimiter and are not checked. strchr also finds its
    // terminating zero, so a NUL byte ends the token too.
    if (c != '{' && c != '[') {
      const size_t from = pos_;
      while (pos_ < s_.size() && !std::strchr(",}] \t\r\n", s_[pos_])) ++pos_;
      return pos_ > from;
    }
    // The first pass always reads the opening bracket, so depth is at least 1 before any
    // decrement. Both bracket kinds share the counter, as only the end of the value is sought.
    size_t depth = 0;
    while (pos_ < s_.size()) {
      const char d = s_[pos_];
      if (d == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++pos_;
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  std::string_view slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// The text of a string token, decoded; the parser is only needed for escapes.
std::optional<std::string> decode_string(std::string_view token) {
  if (token.size() < 2) return std::nullopt;
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto value = json_text::parse(token);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

// An early return leaves `object` false, though fields read before the failure stay filled in.
// `complete` is set only when the closing brace was reached.
FramePeek peek_frame(std::string_view line, bool whole) {
  FramePeek peek;
  Scanner in(line);
  if (!in.take('{')) return peek;
  if (in.take('}')) {
    peek.object = peek.complete = true;
    return peek;
  }
  bool seen_method = false;
  for (;;) {
    in.skip_blanks();
    const size_t key_from = in.pos();
    if (!in.skip_string()) return peek;
    std::optional<std::string> key = decode_string(in.slice(key_from, in.pos()));
    if (!key || !in.take(':')) return peek;
    in.skip_blanks();
    const size_t value_from = in.pos();
    if (!in.skip_value()) return peek;
    std::string_view value = in.slice(value_from, in.pos());
    if (*key == "method") {
      // A null method counts as absent and clears what an earlier duplicate key set, so the last
      // one read wins.
      seen_method = value != "null";
      peek.method.clear();
      if (!seen_method) {
        peek.method_kind = FramePeek::Method::Absent;
      } else if (value.front() == '"') {
        std::optional<std::string> text = decode_string(value);
        if (!text) return peek;
        peek.method_kind = FramePeek::Method::String;
        peek.method = std::move(*text);
      } else {
        peek.method_kind = FramePeek::Method::Other;
      }
    } else if (*key == "id") {
      // The raw token is kept, quotes included, so the ids 7 and "7" stay distinct.
      peek.id_text = value;
    } else if (*key == "result" || *key == "error") {
      peek.has_result_or_error = true;
    }
    if (in.take('}')) {
      peek.object = peek.complete = true;
      return peek;
    }
    if (!in.take(',')) return peek;
    // With `whole` unset, {"id":1,"method":"x","params":...} stops before "params", sparing a scan
    // of a large value. Later keys, a result or error among them, then go unseen.
    if (!whole && seen_method && peek.id_text) {
      peek.object = true;
      return peek;
    }
  }
}

}  // namespace tolva::host
