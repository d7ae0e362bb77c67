// The page fetcher of the web tools and the text browser: a GET that connects only to
// addresses the URL check approved (and refuses any socket whose peer is blocked),
// follows redirects by hand with each target checked before it is requested, reads at
// most MAX_FETCH_BYTES, decodes the body by its charset, and retries transient
// failures. The resolver, socket opener and sleep are seams for tests; the tools pass
// the production ones, and nothing outside the process can change them.
// Threading: stateless; any number of fetches may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http.h"
#include "tools/web/url_safety.h"

namespace tolva::tools::web {

inline constexpr size_t MAX_FETCH_BYTES = 3'000'000;
inline constexpr int MAX_TRANSIENT_FETCH_ATTEMPTS = 3;
inline constexpr double RETRY_BACKOFF_SECONDS = 0.35;
inline constexpr int MAX_FETCH_REDIRECTS = 10;
inline constexpr std::chrono::seconds FETCH_TIMEOUT{30};
inline constexpr std::string_view DEFAULT_USER_AGENT = "Tolva/0.1 local agent";
inline constexpr std::string_view FETCH_ACCEPT =
    "text/html,application/xhtml+xml,text/plain,application/json,application/xml;q=0.9,*/*;q=0.4";

struct FetchSeams {
  Resolver resolve = system_resolve;
  http::SocketOpener open_socket;              // empty: plain sockets
  std::function<void(double seconds)> sleep;  // empty: the thread sleeps
};

struct FetchedPage {
  std::string text;       // the body decoded to UTF-8
  std::string final_url;  // after redirects
  long status = 0;
  std::optional<std::string> content_type;  // the header value when sent
  size_t bytes_read = 0;                    // body bytes kept
  bool truncated_bytes = false;             // the body was longer than MAX_FETCH_BYTES
};

// A failed fetch; what() is the text that follows "Fetch failed: ".
class FetchError : public std::runtime_error {
 public:
  FetchError(const std::string& message, bool transient) : std::runtime_error(message), transient_(transient) {}
  bool transient() const { return transient_; }

 private:
  bool transient_;
};

// Fetches a URL whose check already passed (`first` has no refusal), connecting only
// to the addresses the check approved. Throws FetchError; `should_stop` answering true
// ends it with ToolCallInterrupted.
FetchedPage fetch_checked(const SafetyVerdict& first, std::chrono::milliseconds timeout, const FetchSeams& seams,
                          const std::function<bool()>& should_stop = {});

// Checks the URL, then fetches it; a refusal throws FetchError with the refusal text.
FetchedPage fetch_page(std::string_view url, std::chrono::milliseconds timeout, const FetchSeams& seams = {},
                       const std::function<bool()>& should_stop = {});

// The body text and final URL of a page (fetch_page with the production seams).
std::pair<std::string, std::string> fetch_text(std::string_view url,
                                               std::chrono::milliseconds timeout = FETCH_TIMEOUT);

}  // namespace tolva::tools::web
