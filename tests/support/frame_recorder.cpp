#include "support/frame_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/ids.h"

namespace tolva::testing {

namespace {

constexpr const char* RECORD_DIR_VARIABLE = "TOLVA_FRAME_RECORD_DIR";

// The file of this process, opened on first use and kept open until the process
// ends; -1 when recording is off or the folder cannot be written.
struct Sink {
  std::mutex mu;
  int fd = -1;
  bool opened = false;
};

Sink& sink() {
  static auto* s = new Sink();  // never destroyed: reader threads may record at exit
  return *s;
}

int sink_fd(Sink& s) {
  if (s.opened) return s.fd;
  s.opened = true;
  const char* dir = std::getenv(RECORD_DIR_VARIABLE);
  if (!dir || !*dir) return -1;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // One file per process and a random part: parallel test processes never share one.
  auto path = std::filesystem::path(dir) / (std::to_string(::getpid()) + "-" + ids::hex32() + ".jsonl");
  s.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (s.fd < 0) ADD_FAILURE() << "cannot record protocol frames into " << path;
  return s.fd;
}

std::string current_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

}  // namespace

FrameRecorder::FrameRecorder() : test_(current_test()) {
  static std::atomic<int64_t> next_channel{1};
  channel_ = next_channel++;
}

void FrameRecorder::sent(std::string_view bytes) const {
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    std::string_view line = bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto parsed = json_text::parse(line); parsed && parsed->is_object()) record("app", *parsed);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

void FrameRecorder::received(const Json& frame) const {
  if (frame.is_object()) record("backend", frame);
}

void FrameRecorder::record(const char* from, const Json& frame) const {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  int fd = sink_fd(s);
  if (fd < 0) return;
  Json line = Json::object();
  line["test"] = test_;
  line["channel"] = channel_;
  line["from"] = from;
  line["frame"] = frame;
  std::string bytes = json_text::wire(line) + "\n";
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace tolva::testing
