// The one outgoing HTTP client, on libcurl: plain requests, JSON POST and GET, and
// streamed bodies read as server-sent events, lines or raw chunks. Every call is
// independent and may run on any thread at the same time as others. A call polls its
// stop function at least every 50 ms, also while the peer is silent. Request headers
// carry keys: nothing here logs them, and they never appear in an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sse.h"

struct sockaddr;

namespace tolva::http {

// Opens the socket for one connection attempt to `address` (which it may rewrite)
// and returns its descriptor, or -1 to refuse the attempt.
using SocketOpener =
    std::function<int(int family, int socktype, int protocol, ::sockaddr* address, unsigned* address_length)>;
// Judges the address a socket is about to connect to; false refuses the connection.
using PeerCheck = std::function<bool(const ::sockaddr* address, unsigned address_length)>;

// Header list with case-insensitive lookup; keeps order and repeated names.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> items) : items_(items) {}

  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every header of that name by one.
  void set(std::string_view name, std::string value);
  // The first value of that name, if any.
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // ignored for GET and HEAD
};

struct Options {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // No byte in either direction for this long aborts the call; zero disables it.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
  // Bound on the whole call; zero (the default, and what streams use) means none.
  std::chrono::milliseconds total_timeout{0};
  // Redirects are refused unless asked for: a 3xx then comes back as its own status.
  // When followed, custom headers other than Authorization and Cookie go to the new
  // host too, so calls that carry keys in other headers must keep this off.
  bool follow_redirects = false;
  int max_redirects = 5;
  // A 2xx body larger than this fails the call (or is cut, see truncate_over_cap). In
  // stream modes it bounds one line or event instead of the whole stream.
  size_t max_body_bytes = 32u << 20;
  bool truncate_over_cap = false;  // cut the body at the cap and set Response::truncated
  // Error (non-2xx) bodies are kept up to this many bytes and cut beyond.
  size_t max_error_body_bytes = 256u << 10;
  // Non-2xx statuses throw HttpError(Status) unless this is false.
  bool throw_on_status = true;
  // Polled at least every 50 ms; true aborts the call with HttpError(Cancelled).
  std::function<bool()> should_stop;
  // Where names resolve for this call, as libcurl's resolve list: "host:port:addr[,addr]"
  // (IPv6 addresses in brackets). A call with pinned addresses or a peer check goes
  // direct (no proxy) on a connection of its own, reused by no later call.
  std::vector<std::string> pinned_addresses;
  PeerCheck peer_check;
  SocketOpener open_socket;  // empty: a plain close-on-exec socket
};

struct Response {
  long status = 0;
  Headers headers;     // of the final response
  std::string body;    // empty for streamed calls
  bool truncated = false;
  std::string effective_url;
};

enum class ErrorKind {
  Status,     // a response arrived with a non-2xx status (3xx when not following)
  Transport,  // no response: refused, name look-up, TLS, time-out, body over the cap
  Stream,     // a 2xx stream broke off, went idle or carried an oversized event
  Cancelled,  // should_stop answered true
};

// Rewrites text (an error body, a transport reason) before it enters a message, e.g.
// to redact keys and cap its length.
using Redactor = std::function<std::string(std::string_view)>;

// The failure of one call. what() never includes the response body, which may echo
// secrets: use message() with a redactor to build a user-facing text.
class HttpError : public std::runtime_error {
 public:
  HttpError(ErrorKind kind, std::string detail);
  HttpError(long status, Headers headers, std::string body, bool body_truncated);

  ErrorKind kind() const { return kind_; }
  long status() const { return status_; }  // 0 unless kind is Status
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }  // raw bytes, possibly cut
  bool body_truncated() const { return body_truncated_; }
  const std::string& detail() const { return detail_; }  // Transport/Stream reason
  // Seconds from retry-after-ms or retry-after (a number or an HTTP date), never negative.
  std::optional<double> retry_after() const;

  // "{label} HTTP {code}: {body}", "{label} request failed: {reason}",
  // "{label} stream error: {detail}" or "{label} request cancelled". The body is
  // decoded with U+FFFD replacement, then passed through `redact` when given.
  std::string message(std::string_view label, const Redactor& redact = {}) const;

 private:
  ErrorKind kind_;
  long status_ = 0;
  Headers headers_;
  std::string body_;
  bool body_truncated_ = false;
  std::string detail_;
};

using ChunkHandler = std::function<bool(std::string_view bytes)>;

// Stateless; one instance may serve every thread. All calls throw HttpError for the
// failures above; std::invalid_argument for a header with control characters (the
// message names the header, never its value); an exception thrown by a handler
// propagates unchanged after the transfer is closed.
class HttpClient {
 public:
  Response request(const Request& req, const Options& opt = {}) const;
  Response get(const std::string& url, const Headers& headers = {}, const Options& opt = {}) const;
  // POST with Content-Type application/json unless the headers name one.
  Response post_json(const std::string& url, const std::string& json_body,
                     const Headers& headers = {}, const Options& opt = {}) const;

  // Streamed calls return the status and headers once the body ends. A non-2xx answer
  // never reaches the handler: its body is collected and thrown as HttpError(Status).
  // A handler returning false ends the call early and normally.
  Response stream_sse(const Request& req, const Options& opt, const SseHandler& on_event) const;
  Response stream_lines(const Request& req, const Options& opt, const LineHandler& on_line) const;
  Response stream_chunks(const Request& req, const Options& opt, const ChunkHandler& on_chunk) const;
};

// The CA bundle to trust: SSL_CERT_FILE when set, else the system ca-certificates
// bundle when present, else empty (the TLS library's default).
std::string ca_bundle_path();

}  // namespace tolva::http
