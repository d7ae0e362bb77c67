// Reading what the user types: a line editor with history (libedit) when stdin is a
// terminal, plain lines otherwise; and Ctrl-C, which a signal handler counts and
// which wakes a waiting read instead of killing the process.
// Threading: the main thread reads; the signal handler only bumps a counter and
// writes one byte to a pipe.
#pragma once

#include <memory>
#include <string>

namespace tolva::chat {

namespace ctrl_c {
// Installs the SIGINT handler (reads are not restarted) and ignores SIGPIPE. Once.
void install();
// Ctrl-C presses since the last take(), and forgets them.
int take();
// Ctrl-C presses not taken yet.
int pending();
// Pretends Ctrl-C was pressed (tests, and the terminal's own interrupt key).
void raise_once();
}  // namespace ctrl_c

class LineInput {
 public:
  enum class Status { Line, End, Interrupted };
  struct Result {
    Status status = Status::End;
    std::string text;  // UTF-8, without the line feed
  };

  // `edit` chooses the line editor (stdin must be a terminal for it).
  explicit LineInput(bool edit);
  ~LineInput();
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  bool editing() const { return editor_ != nullptr; }
  // Shows `prompt` (editor only) and reads one line; `remember` adds it to history.
  // Interrupted when Ctrl-C was pressed before or during the read.
  Result read(const std::string& prompt, bool remember);
  // One key, answered without Enter, when stdin is a terminal (the key is echoed and
  // the line ended); otherwise the next line. `text` holds the key's bytes.
  Result read_key(const std::string& prompt);

 private:
  struct Editor;
  Result read_plain();

  std::unique_ptr<Editor> editor_;
  std::string plain_buffer_;
  bool plain_eof_ = false;
};

}  // namespace tolva::chat
