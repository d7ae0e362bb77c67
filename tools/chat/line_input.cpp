#include "line_input.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "platform/text.h"

namespace tolva::chat {
namespace ctrl_c {
namespace {

std::atomic<int> g_count{0};
int g_pipe[2] = {-1, -1};

void on_sigint(int) {
  int saved = errno;
  g_count.fetch_add(1);
  if (g_pipe[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  }
  errno = saved;
}

void drain() {
  char buf[64];
  while (g_pipe[0] >= 0 && ::read(g_pipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe(g_pipe) == 0) {
      for (int fd : g_pipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read wakes up
    ::sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
  });
}

int take() {
  int n = g_count.exchange(0);
  drain();
  return n;
}

int pending() { return g_count.load(); }

void raise_once() { on_sigint(SIGINT); }

int wake_fd() { return g_pipe[0]; }

}  // namespace ctrl_c

namespace {

// Waits for stdin or a Ctrl-C. True when stdin has something (or ended).
bool wait_for_input() {
  for (;;) {
    if (ctrl_c::pending() > 0) return false;
    pollfd fds[2] = {{0, POLLIN, 0}, {ctrl_c::wake_fd(), POLLIN, 0}};
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, 200);
    if (n < 0 && errno != EINTR) return true;  // let the read report the error
    if (ctrl_c::pending() > 0) return false;
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
  }
}

// Length of the UTF-8 sequence a lead byte starts (1 for anything invalid).
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

struct LineInput::Editor {
  EditLine* el = nullptr;
  HistoryW* history = nullptr;
  std::string prompt;
  bool interrupted = false;

  // libedit's own reader retries a read that a signal broke; this one gives up on
  // Ctrl-C so the editor returns and the caller decides. Decodes UTF-8 itself, so it
  // does not depend on the locale.
  static int get_char(EditLine* el, wchar_t* out) {
    Editor* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    std::string bytes;
    size_t want = 1;
    while (bytes.size() < want) {
      if (!wait_for_input()) {
        self->interrupted = true;
        return -1;
      }
      char c;
      ssize_t n = ::read(0, &c, 1);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return -1;
      }
      if (bytes.empty()) want = utf8_length(static_cast<unsigned char>(c));
      bytes.push_back(c);
    }
    std::u32string cps = text::to_u32(bytes);
    *out = cps.empty() ? L'?' : static_cast<wchar_t>(cps[0]);
    return 1;
  }

  static char* prompt_of(EditLine* el) {
    Editor* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return self->prompt.data();
  }
};

LineInput::LineInput(bool edit) {
  if (!edit) return;
  auto ed = std::make_unique<Editor>();
  FILE* out = ::isatty(1) ? stdout : stderr;
  ed->el = el_init("tolva-chat", stdin, out, stderr);
  if (!ed->el) return;
  ed->history = history_winit();
  HistEventW ev;
  history_w(ed->history, &ev, H_SETSIZE, 500);
  history_w(ed->history, &ev, H_SETUNIQUE, 1);
  el_set(ed->el, EL_CLIENTDATA, ed.get());
  el_set(ed->el, EL_EDITOR, "emacs");
  el_set(ed->el, EL_SIGNAL, 0);
  el_set(ed->el, EL_PROMPT, &Editor::prompt_of);
  el_set(ed->el, EL_GETCFN, &Editor::get_char);
  el_wset(ed->el, EL_HIST, history_w, ed->history);
  el_source(ed->el, nullptr);  // the user's ~/.editrc, when there is one
  editor_ = std::move(ed);
}

LineInput::~LineInput() {
  if (!editor_) return;
  if (editor_->el) el_end(editor_->el);
  if (editor_->history) history_wend(editor_->history);
}

LineInput::Result LineInput::read(const std::string& prompt, bool remember) {
  if (ctrl_c::pending() > 0) return {Status::Interrupted, {}};
  if (!editor_) return read_plain();
  editor_->prompt = prompt;
  editor_->interrupted = false;
  el_resize(editor_->el);
  int count = 0;
  const wchar_t* line = el_wgets(editor_->el, &count);
  if (editor_->interrupted || (!line && ctrl_c::pending() > 0)) {
    std::fputs("\n", ::isatty(1) ? stdout : stderr);
    std::fflush(nullptr);
    return {Status::Interrupted, {}};
  }
  if (!line || count <= 0) return {Status::End, {}};
  std::string text;
  for (const wchar_t* p = line; *p; ++p) text::append_utf8(text, static_cast<char32_t>(*p));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (remember && !text::strip(text).empty()) {
    HistEventW ev;
    history_w(editor_->history, &ev, H_ENTER, line);
  }
  return {Status::Line, text::sanitize_utf8(text)};
}

LineInput::Result LineInput::read_key(const std::string& prompt) {
  if (ctrl_c::pending() > 0) return {Status::Interrupted, {}};
  if (!editor_) return read_plain();
  FILE* out = ::isatty(1) ? stdout : stderr;
  std::fputs(prompt.c_str(), out);
  std::fflush(out);
  termios saved{};
  bool raw = ::tcgetattr(0, &saved) == 0;
  if (raw) {
    termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    raw = ::tcsetattr(0, TCSANOW, &t) == 0;
  }
  Result r{Status::End, {}};
  for (;;) {
    if (!wait_for_input()) {
      r.status = Status::Interrupted;
      break;
    }
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 1) r = {Status::Line, std::string(1, c)};
    break;
  }
  if (raw) ::tcsetattr(0, TCSANOW, &saved);
  bool printable = r.status == Status::Line && static_cast<unsigned char>(r.text[0]) >= 0x20;
  std::fputs(((printable ? r.text : std::string()) + "\n").c_str(), out);
  std::fflush(out);
  return r;
}

LineInput::Result LineInput::read_plain() {
  for (;;) {
    if (size_t nl = plain_buffer_.find('\n'); nl != std::string::npos) {
      std::string line = plain_buffer_.substr(0, nl);
      plain_buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {Status::Line, text::sanitize_utf8(line)};
    }
    if (plain_eof_) {
      if (plain_buffer_.empty()) return {Status::End, {}};
      std::string line = std::move(plain_buffer_);
      plain_buffer_.clear();
      return {Status::Line, text::sanitize_utf8(line)};
    }
    if (!wait_for_input()) return {Status::Interrupted, {}};
    char buf[4096];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      plain_eof_ = true;
      continue;
    }
    plain_buffer_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace tolva::chat
