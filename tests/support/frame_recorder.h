// Keeps a record of every frame a protocol test exchanges with the backend, so one
// test can check them all against docs/protocol.schema.json afterwards. Records go to
// a file of this test process under $TOLVA_FRAME_RECORD_DIR, one JSON object a line:
// {test, channel, from ("app" or "backend"), frame}; nothing is written when the
// variable is unset. Each backend process of a test is its own channel, so request
// ids (which restart at 1) pair with their answers.
// Threading: safe from any thread; a line is written whole, under one lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tolva::testing {

class FrameRecorder {
 public:
  // A fresh channel named after the running test (empty outside a test).
  FrameRecorder();

  // Bytes written to the backend: every line that is a JSON object is kept; other
  // lines (deliberately broken input) are not frames and are left out.
  void sent(std::string_view bytes) const;
  // A line the backend wrote to stdout, kept when it is a JSON object.
  void received(const Json& frame) const;

 private:
  void record(const char* from, const Json& frame) const;

  std::string test_;
  int64_t channel_ = 0;
};

}  // namespace tolva::testing
