// The event-stream parser and the line splitter: the whole input at once against the
// same bytes in random pieces (split inside CRLF pairs, multi-byte characters and
// field names), with bounds small enough that overflow is reached too.
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_input.h"
#include "platform/sse.h"

namespace {

using namespace tolva;

struct Run {
  std::vector<std::tuple<std::string, std::string, std::string>> events;
  std::vector<std::string> lines;
  bool overflow = false;
  bool line_overflow = false;
};

Run run(std::string_view input, const std::vector<size_t>& pieces, size_t max_event, size_t max_line) {
  Run r;
  http::SseParser parser(max_event);
  http::LineSplitter splitter(max_line);
  auto on_event = [&](const http::SseEvent& e) {
    r.events.emplace_back(e.event, e.data, e.id);
    return true;
  };
  auto on_line = [&](std::string_view line) {
    r.lines.emplace_back(line);
    return true;
  };
  bool events_on = true, lines_on = true;
  size_t at = 0;
  for (size_t piece : pieces) {
    std::string_view part = input.substr(at, piece);
    at += piece;
    if (events_on) events_on = parser.feed(part, on_event);
    if (lines_on) lines_on = splitter.feed(part, on_line);
  }
  if (lines_on) splitter.finish(on_line);
  r.overflow = parser.overflow();
  r.line_overflow = splitter.overflow();
  return r;
}

bool same(const Run& a, const Run& b) {
  return a.events == b.events && a.lines == b.lines && a.overflow == b.overflow && a.line_overflow == b.line_overflow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<size_t> whole = input.empty() ? std::vector<size_t>{} : std::vector<size_t>{input.size()};
  for (auto [max_event, max_line] : {std::pair<size_t, size_t>{1 << 20, 1 << 20}, {200, 40}}) {
    Run at_once = run(input, whole, max_event, max_line);
    FUZZ_CHECK(same(at_once, run(input, fuzz::split_points(input, 7), max_event, max_line)));
    FUZZ_CHECK(same(at_once, run(input, fuzz::split_points(input, 300), max_event, max_line)));
  }
  // The one-shot helper agrees with the incremental parser.
  Run unbounded = run(input, whole, input.size() + 16, input.size() + 16);
  std::vector<std::tuple<std::string, std::string, std::string>> events;
  for (const auto& e : http::parse_sse(input)) events.emplace_back(e.event, e.data, e.id);
  FUZZ_CHECK(events == unbounded.events);
  return 0;
}
