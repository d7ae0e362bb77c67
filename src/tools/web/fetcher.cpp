/*
 * Carries a URL through layers that each add one guarantee: the check, the retries, the redirect
 * chain and the single request. A SafetyVerdict travels down with the parsed URL and its approved
 * addresses, and is replaced as a whole at each redirect. Failures travel up as FetchError, whose
 * transient flag is set where the failure is understood and read only by the retry loop. A retry
 * starts the chain again from the first verdict, not from the hop that failed.
 */
#include "tools/web/fetcher.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "platform/charset.h"
#include "platform/text.h"
#include "tools/tool_result.h"

namespace tolva::tools::web {

namespace {

// Error texts take their wording from this table, not from the server. An unlisted status still
// gets a text: 418 reads "HTTP Error 418: HTTP status".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "HTTP status";
  }
}

// The reason is not always a status phrase: a refused redirect puts the refusal here, as in "HTTP
// Error 302: Only http and https URLs can be fetched."
std::string http_error(long status, std::string_view reason) {
  return "HTTP Error " + std::to_string(status) + ": " + std::string(reason);
}

// 300 and 304 are left out, so they end as plain status errors even when they carry a Location.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl's resolve-list entry that pins a named host to its approved addresses.
std::string pin_entry(const url::Url& u, const std::vector<std::string>& addresses) {
  // For host h, port 443 and addresses A and B the entry is "h:443:A,B". It applies to that host
  // and port only, so each hop needs its own.
  std::string entry = u.host + ":" + std::to_string(u.port) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) entry += ",";
    // IPv6 addresses go in brackets because their colons would otherwise read as field separators.
    entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
}

// One request of a redirect chain, to a checked URL.
http::Response request_hop(const SafetyVerdict& hop, std::chrono::milliseconds timeout, const FetchSeams& seams,
                           const std::function<bool()>& should_stop) {
  const url::Url& u = *hop.url;
  http::Options opt;
  opt.connect_timeout = timeout;
  opt.idle_timeout = timeout;
  // Redirects and error statuses must come back as ordinary responses: fetch_once checks each
  // target before requesting it and decides which statuses are worth a retry.
  opt.follow_redirects = false;
  opt.throw_on_status = false;
  opt.max_body_bytes = MAX_FETCH_BYTES;
  opt.truncate_over_cap = true;
  opt.max_error_body_bytes = 4096;
  opt.should_stop = should_stop;
  opt.open_socket = seams.open_socket;
  // Shared ownership keeps the flag valid for every copy of the callback. It lets the handler
  // below tell a refused peer from an ordinary connection failure.
  auto peer_refused = std::make_shared<std::atomic<bool>>(false);
  opt.peer_check = [peer_refused](const ::sockaddr* address, unsigned length) {
    if (!is_blocked_address(address, length)) return true;
    peer_refused->store(true);
    return false;
  };
  // A literal address has nothing to pin. A named host without addresses does not get this far, as
  // fetch_once stops it first.
  if (!hop.addresses.empty()) opt.pinned_addresses.push_back(pin_entry(u, hop.addresses));
  http::Request req{"GET", u.text, {{"User-Agent", std::string(DEFAULT_USER_AGENT)}, {"Accept", std::string(FETCH_ACCEPT)}}, ""};
  try {
    return http::HttpClient().request(req, opt);
  } catch (const http::HttpError& e) {
    // This must come before the general case, which would mark the refusal transient and have it
    // retried.
    if (peer_refused->load()) throw FetchError(std::string(PRIVATE_RESOLVE_ERROR), false);
    if (e.kind() == http::ErrorKind::Cancelled) throw ToolCallInterrupted();
    throw FetchError("connection error: " + text::sanitize_utf8(e.detail()), true);
  }
}

// On return the verdict has a URL and no refusal, which the next hop relies on when it
// dereferences `url`. The status is that of the redirect that named the target.
SafetyVerdict checked_or_throw(std::string_view target, long status, const Resolver& resolve) {
  SafetyVerdict verdict = check_url(target, resolve);
  if (verdict.refusal) throw FetchError(http_error(status, *verdict.refusal), false);
  if (!verdict.url) throw FetchError("malformed URL: " + verdict.parse_failure, false);
  return verdict;
}

// A named host whose look-up failed at the check: the fetch fails rather than let the
// client resolve it again unchecked.
bool lookup_failed(const SafetyVerdict& v) { return !v.literal_address && v.addresses.empty(); }

FetchedPage fetch_once(const SafetyVerdict& first, std::chrono::milliseconds timeout, const FetchSeams& seams,
                       const std::function<bool()>& should_stop) {
  SafetyVerdict hop = first;
  for (int redirects = 0;; ++redirects) {
    // Not transient, since a retry would reuse the same first verdict with its empty address list.
    if (lookup_failed(hop)) throw FetchError("could not resolve host: " + hop.url->host, false);
    http::Response resp = request_hop(hop, timeout, seams, should_stop);
    if (is_redirect(resp.status)) {
      std::optional<std::string> location = resp.headers.get("Location");
      // A redirect without a Location falls through to the status error below, for example "HTTP
      // Error 302: Found".
      if (location) {
        // `redirects` counts those already followed, so ten are followed and the eleventh redirect
        // response throws, after at most 11 requests.
        if (redirects >= MAX_FETCH_REDIRECTS)
          throw FetchError(http_error(resp.status, "too many redirects (more than " +
                                                       std::to_string(MAX_FETCH_REDIRECTS) + ")"),
                           false);
        // A relative Location is resolved against the current hop, not the URL the chain began
        // with.
        std::optional<std::string> target = url::resolve(hop.url->text, *location);
        if (!target) throw FetchError(http_error(resp.status, "unreadable redirect location"), false);
        hop = checked_or_throw(*target, resp.status, seams.resolve);
        continue;
      }
    }
    if (resp.status < 200 || resp.status >= 300) {
      // Only 429 and the 5xx range are retried; a 404 would fail the same way again.
      bool transient = resp.status == 429 || (resp.status >= 500 && resp.status <= 599);
      throw FetchError(http_error(resp.status, reason_phrase(resp.status)), transient);
    }
    FetchedPage page;
    page.final_url = hop.url->text;
    page.status = resp.status;
    page.content_type = resp.headers.get("Content-Type");
    page.bytes_read = resp.body.size();
    page.truncated_bytes = resp.truncated;
    page.text = charset::decode(resp.body, charset::content_type_charset(page.content_type.value_or("")));
    return page;
  }
}

}  // namespace

FetchedPage fetch_checked(const SafetyVerdict& first, std::chrono::milliseconds timeout, const FetchSeams& seams,
                          const std::function<bool()>& should_stop) {
  for (int attempt = 1;; ++attempt) {
    try {
      return fetch_once(first, timeout, seams, should_stop);
    } catch (const FetchError& e) {
      // The last attempt rethrows the original error. ToolCallInterrupted is no FetchError, so it
      // passes straight through without a retry.
      if (!e.transient() || attempt >= MAX_TRANSIENT_FETCH_ATTEMPTS) throw;
    }
    // The wait doubles: 0.35 s after the first attempt and 0.7 s after the second. A third failure
    // throws, so the waits add up to 1.05 s at most.
    double delay = RETRY_BACKOFF_SECONDS * std::pow(2.0, attempt - 1);
    if (seams.sleep) {
      seams.sleep(delay);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
    // Asked once the wait is over, so a stop requested during the sleep takes effect before the
    // next attempt.
    if (should_stop && should_stop()) throw ToolCallInterrupted();
  }
}

FetchedPage fetch_page(std::string_view url, std::chrono::milliseconds timeout, const FetchSeams& seams,
                       const std::function<bool()>& should_stop) {
  SafetyVerdict verdict = check_url(url, seams.resolve);
  // No response exists yet, so the refusal is passed on without the "HTTP Error" prefix that
  // redirect targets get.
  if (verdict.refusal) throw FetchError(*verdict.refusal, false);
  if (!verdict.url) throw FetchError("malformed URL: " + verdict.parse_failure, false);
  return fetch_checked(verdict, timeout, seams, should_stop);
}

std::pair<std::string, std::string> fetch_text(std::string_view url, std::chrono::milliseconds timeout) {
  FetchedPage page = fetch_page(url, timeout);
  return {std::move(page.text), std::move(page.final_url)};
}

}  // namespace tolva::tools::web
