#include "platform/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>

#include "platform/text.h"

namespace tolva::http {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollSlice{50};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Idle multi handles keep their connection caches, so consecutive calls to the same
// host reuse a connection. A handle goes back only after a transfer that finished
// cleanly; any other outcome destroys it, which closes its connections.
class MultiPool {
 public:
  CURLM* take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give(CURLM* m) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

MultiPool& pool() {
  static auto* p = new MultiPool;  // process-wide, never destroyed
  return *p;
}

// Header names are tokens; values may hold any visible byte and tabs. Anything else
// could split the request, so it is refused before any traffic.
void check_header(const std::string& name, const std::string& value) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  bool name_ok = !name.empty();
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || kSeparators.find(static_cast<char>(c)) != std::string_view::npos)
      name_ok = false;
  if (!name_ok) throw std::invalid_argument("invalid HTTP header name");
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      throw std::invalid_argument("HTTP header " + name + " holds a control character");
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
void slist_append(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) throw std::bad_alloc();
  (void)list.release();
  list.reset(next);
}
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

enum class Mode { Buffer, Sse, Lines, Chunks };

struct Transfer {
  Transfer(const Options& o, Mode m) : opt(o), mode(m) {}

  const Options& opt;
  Mode mode;
  const SseHandler* on_event = nullptr;
  const LineHandler* on_line = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  std::optional<SseParser> sse;
  std::optional<LineSplitter> lines;

  CURL* easy = nullptr;
  Headers headers;
  std::string body;
  bool truncated = false;
  long status = 0;             // known once the first body byte arrives
  bool body_started = false;
  bool ended_by_us = false;    // a handler said stop, or a cap cut the body
  std::exception_ptr handler_error;
  std::optional<HttpError> failure;  // a cap or framing failure found in a callback
  Clock::time_point last_activity = Clock::now();
  curl_off_t uploaded = 0;
  char errbuf[CURL_ERROR_SIZE] = {0};

  bool success() const { return status >= 200 && status < 300; }
};

size_t on_header(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = Clock::now();
  try {
    std::string_view line(ptr, len);
    if (line.substr(0, 5) == "HTTP/") {
      t->headers.clear();  // a new response: an interim 1xx, a proxy CONNECT or a redirect
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.add(std::string(trim_ows(line.substr(0, colon))),
                     std::string(trim_ows(line.substr(colon + 1))));
    }
  } catch (...) {
    t->handler_error = std::current_exception();
    return 0;
  }
  return len;
}

// Feeds one piece of a 2xx body to the mode's consumer. Returns false to end the
// transfer (a handler said stop, or something failed and was recorded).
bool consume(Transfer& t, std::string_view bytes) {
  const Options& o = t.opt;
  switch (t.mode) {
    case Mode::Buffer:
      if (t.body.size() + bytes.size() > o.max_body_bytes) {
        if (o.truncate_over_cap) {
          t.body.append(bytes.substr(0, o.max_body_bytes - t.body.size()));
          t.truncated = true;
        } else {
          t.failure.emplace(ErrorKind::Transport,
                            "response body larger than " + std::to_string(o.max_body_bytes) + " bytes");
        }
        return false;
      }
      t.body.append(bytes);
      return true;
    case Mode::Sse:
      if (t.sse->feed(bytes, *t.on_event)) return true;
      if (t.sse->overflow())
        t.failure.emplace(ErrorKind::Stream,
                          "event larger than " + std::to_string(o.max_body_bytes) + " bytes");
      return false;
    case Mode::Lines:
      if (t.lines->feed(bytes, *t.on_line)) return true;
      if (t.lines->overflow())
        t.failure.emplace(ErrorKind::Stream,
                          "line longer than " + std::to_string(o.max_body_bytes) + " bytes");
      return false;
    case Mode::Chunks:
      return (*t.on_chunk)(bytes);
  }
  return false;
}

size_t on_write(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = Clock::now();
  try {
    if (!t->body_started) {
      t->body_started = true;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
    }
    std::string_view bytes(ptr, len);
    if (!t->success()) {
      // An error answer: keep its body (up to a cap) for the error, never parse it.
      size_t room = t->opt.max_error_body_bytes - std::min(t->opt.max_error_body_bytes, t->body.size());
      t->body.append(bytes.substr(0, room));
      if (bytes.size() > room) {
        t->truncated = true;
        t->ended_by_us = true;
        return 0;
      }
      return len;
    }
    if (consume(*t, bytes)) return len;
    t->ended_by_us = true;
    return 0;
  } catch (...) {
    t->handler_error = std::current_exception();
    t->ended_by_us = true;
    return 0;
  }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow != t->uploaded) {
    t->uploaded = ulnow;
    t->last_activity = Clock::now();
  }
  return 0;
}

// Sockets are close-on-exec: a child started meanwhile must not inherit a connection
// and keep it open after this process has dropped it. The call's peer check sees the
// address before any opener of its own may rewrite it.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  const Options& opt = static_cast<Transfer*>(user)->opt;
  if (opt.peer_check && !opt.peer_check(&addr->addr, addr->addrlen)) return CURL_SOCKET_BAD;
  if (opt.open_socket) {
    int fd = opt.open_socket(addr->family, addr->socktype, addr->protocol, &addr->addr, &addr->addrlen);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

std::string getenv_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// libcurl reads http_proxy only in lower case (the upper-case form can be set by a
// CGI request header). Outside a CGI context HTTP_PROXY is honoured too, as Python's
// clients do; NO_PROXY then has to be passed along explicitly.
void apply_upper_case_http_proxy(CURL* easy, const std::string& url) {
  if (url.compare(0, 7, "http://") != 0) return;
  if (std::getenv("http_proxy") || std::getenv("REQUEST_METHOD")) return;
  std::string proxy = getenv_str("HTTP_PROXY");
  if (proxy.empty()) return;
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  std::string no_proxy = getenv_str("no_proxy");
  if (no_proxy.empty()) no_proxy = getenv_str("NO_PROXY");
  if (!no_proxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
}

std::string curl_reason(const Transfer& t, CURLcode rc) {
  std::string reason = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  return reason;
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

Response perform(const Request& req, Transfer& t) {
  global_init();
  const Options& opt = t.opt;
  if (opt.should_stop && opt.should_stop()) throw HttpError(ErrorKind::Cancelled, "stopped before sending");

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto append_header = [&](const std::string& line) { slist_append(header_list, line); };
  for (const auto& [name, value] : req.headers.items()) {
    check_header(name, value);
    append_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // Large bodies would otherwise wait for a "100 Continue" some servers never send.
  append_header("Expect:");

  std::unique_ptr<CURL, EasyDeleter> easy_owner(curl_easy_init());
  if (!easy_owner) throw HttpError(ErrorKind::Transport, "could not create a transfer");
  CURL* easy = easy_owner.get();
  t.easy = easy;

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A stop during a slow name look-up must not wait for the resolver thread.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  if (opt.total_timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, opt.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(opt.max_redirects));
  if (std::string ca = ca_bundle_path(); !ca.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  std::unique_ptr<curl_slist, SlistDeleter> resolve_list;
  const bool pinned = !opt.pinned_addresses.empty() || opt.peer_check;
  if (pinned) {
    // The connection must go to the checked address itself, never through a proxy or
    // a connection opened for another call.
    for (const auto& entry : opt.pinned_addresses) slist_append(resolve_list, entry);
    if (resolve_list) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list.get());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  } else {
    apply_upper_case_http_proxy(easy, req.url);
  }

  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  CURLM* multi = pool().take();
  if (!multi) throw HttpError(ErrorKind::Transport, "could not create a transfer");
  curl_multi_add_handle(multi, easy);

  // Drive the transfer in slices so that a stop or an idle peer is noticed within one
  // slice, however long curl itself would wait.
  bool cancelled = false;
  bool idle_expired = false;
  std::string multi_error;
  t.last_activity = Clock::now();
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) break;
    if (opt.should_stop && opt.should_stop()) {
      cancelled = true;
      break;
    }
    if (opt.idle_timeout.count() > 0 && Clock::now() - t.last_activity > opt.idle_timeout) {
      idle_expired = true;
      break;
    }
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollSlice.count()), nullptr);
    if (mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
  }

  bool done = false;
  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      done = true;
      rc = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi, easy);
  // Only a cleanly finished transfer leaves a connection fit for reuse; dropping the
  // multi handle closes every other one, so the peer sees an abandoned stream end.
  // A pinned call leaves its addresses in the handle's name cache: never reused.
  if (done && rc == CURLE_OK && !cancelled && !idle_expired && !pinned) {
    pool().give(multi);
  } else {
    curl_multi_cleanup(multi);
  }

  if (t.handler_error) std::rethrow_exception(t.handler_error);
  if (cancelled) throw HttpError(ErrorKind::Cancelled, "stopped");
  if (t.failure) throw *t.failure;
  // The last status line received, also when no body byte followed it.
  if (!t.body_started) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.status);
  bool error_status = t.status >= 400 || (t.status >= 300 && !opt.follow_redirects);

  bool finished = done && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.ended_by_us));
  bool streamed = t.mode != Mode::Buffer;
  if (!finished) {
    std::string reason;
    if (idle_expired) {
      reason = "timed out after " + seconds_text(opt.idle_timeout) + " without data";
    } else if (!multi_error.empty()) {
      reason = multi_error;
    } else {
      reason = curl_reason(t, rc);
    }
    // A known error status wins over how its body ended; a 2xx stream that had begun
    // broke off; anything else never got an answer.
    if (error_status && opt.throw_on_status) throw HttpError(t.status, t.headers, t.body, true);
    if (streamed && t.success()) throw HttpError(ErrorKind::Stream, reason);
    throw HttpError(ErrorKind::Transport, reason);
  }

  if (t.mode == Mode::Lines && t.success() && !t.ended_by_us) t.lines->finish(*t.on_line);
  if (!t.success() && opt.throw_on_status) throw HttpError(t.status, t.headers, t.body, t.truncated);

  Response out;
  out.status = t.status;
  out.headers = std::move(t.headers);
  out.body = std::move(t.body);
  out.truncated = t.truncated;
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) out.effective_url = effective;
  return out;
}

std::optional<double> parse_seconds(std::string_view s) {
  s = trim_ows(s);
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  size_t int_digits = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (i != s.size() || int_digits == 0) return std::nullopt;
  return std::strtod(std::string(s).c_str(), nullptr);
}

}  // namespace

void Headers::set(std::string_view name, std::string value) {
  std::erase_if(items_, [&](const auto& kv) { return iequals(kv.first, name); });
  items_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

static std::string kind_text(ErrorKind kind, const std::string& detail) {
  switch (kind) {
    case ErrorKind::Transport: return "request failed: " + detail;
    case ErrorKind::Stream: return "stream error: " + detail;
    case ErrorKind::Cancelled: return "request cancelled";
    case ErrorKind::Status: break;
  }
  return detail;
}

HttpError::HttpError(ErrorKind kind, std::string detail)
    : std::runtime_error(kind_text(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

HttpError::HttpError(long status, Headers headers, std::string body, bool body_truncated)
    : std::runtime_error("HTTP " + std::to_string(status)),
      kind_(ErrorKind::Status),
      status_(status),
      headers_(std::move(headers)),
      body_(std::move(body)),
      body_truncated_(body_truncated) {}

std::optional<double> HttpError::retry_after() const {
  if (auto ms = headers_.get("retry-after-ms")) {
    if (auto v = parse_seconds(*ms)) return *v / 1000.0;
  }
  auto value = headers_.get("retry-after");
  if (!value) return std::nullopt;
  if (auto v = parse_seconds(*value)) return *v;
  // An HTTP date always names a day or month; without letters it is no date.
  if (std::none_of(value->begin(), value->end(), [](unsigned char c) { return std::isalpha(c); }))
    return std::nullopt;
  time_t when = curl_getdate(value->c_str(), nullptr);
  if (when == -1) return std::nullopt;
  return std::max(0.0, std::difftime(when, std::time(nullptr)));
}

std::string HttpError::message(std::string_view label, const Redactor& redact) const {
  auto clean = [&](std::string_view raw) {
    std::string text = text::sanitize_utf8(raw);
    return redact ? redact(text) : text;
  };
  std::string head(label);
  switch (kind_) {
    case ErrorKind::Status:
      return head + " HTTP " + std::to_string(status_) + ": " + clean(body_);
    case ErrorKind::Transport:
      return head + " request failed: " + clean(detail_);
    case ErrorKind::Stream:
      return head + " stream error: " + clean(detail_);
    case ErrorKind::Cancelled:
      return head + " request cancelled";
  }
  return head;
}

std::string ca_bundle_path() {
  std::string env = getenv_str("SSL_CERT_FILE");
  if (!env.empty()) return env;
  static constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
  std::error_code ec;
  if (std::filesystem::is_regular_file(kSystemBundle, ec)) return kSystemBundle;
  return {};
}

Response HttpClient::request(const Request& req, const Options& opt) const {
  Transfer t(opt, Mode::Buffer);
  return perform(req, t);
}

Response HttpClient::get(const std::string& url, const Headers& headers, const Options& opt) const {
  return request(Request{"GET", url, headers, {}}, opt);
}

Response HttpClient::post_json(const std::string& url, const std::string& json_body,
                               const Headers& headers, const Options& opt) const {
  Request req{"POST", url, headers, json_body};
  if (!req.headers.has("Content-Type")) req.headers.add("Content-Type", "application/json");
  return request(req, opt);
}

Response HttpClient::stream_sse(const Request& req, const Options& opt, const SseHandler& on_event) const {
  Transfer t(opt, Mode::Sse);
  t.on_event = &on_event;
  t.sse.emplace(opt.max_body_bytes);
  return perform(req, t);
}

Response HttpClient::stream_lines(const Request& req, const Options& opt, const LineHandler& on_line) const {
  Transfer t(opt, Mode::Lines);
  t.on_line = &on_line;
  t.lines.emplace(opt.max_body_bytes);
  return perform(req, t);
}

Response HttpClient::stream_chunks(const Request& req, const Options& opt,
                                   const ChunkHandler& on_chunk) const {
  Transfer t(opt, Mode::Chunks);
  t.on_chunk = &on_chunk;
  return perform(req, t);
}

}  // namespace tolva::http
