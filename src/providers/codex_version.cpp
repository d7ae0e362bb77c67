#include "providers/codex_version.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base_url.h"
#include "platform/http.h"
#include "platform/json_text.h"
#include "platform/log.h"
#include "platform/text.h"
#include "providers/env.h"
#include "store/store.h"

namespace tolva::providers {
namespace {

struct VersionState {
  std::mutex mu;
  std::condition_variable cv;
  std::string advertised{CODEX_CLI_VERSION};
  bool refresh_started = false;
  bool refresh_running = false;
};

// Created once and never destroyed: the refresh thread may outlive static destruction.
VersionState& state() {
  static VersionState* s = new VersionState();
  return *s;
}

spdlog::logger& logger() {
  static auto l = log::logger("providers.codex_version");
  return *l;
}

constexpr size_t MAX_VERSION_PIECE_DIGITS = 18;  // keeps every piece inside uint64_t
constexpr size_t MAX_NPM_DOCUMENT_BYTES = 4u << 20;
constexpr std::string_view NPM_REGISTRY_VARIABLE = "TOLVA_NPM_REGISTRY_URL";
constexpr std::string_view NPM_REGISTRY_DEFAULT = "https://registry.npmjs.org";

// The registry of the look-up; nullopt when the variable is set to a blank value,
// which turns the look-up off.
std::optional<std::string> npm_registry_url() {
  return http::optional_base_url(process_env()(NPM_REGISTRY_VARIABLE), NPM_REGISTRY_DEFAULT);
}

void run_refresh(const std::shared_ptr<store::Store>& store) {
  std::optional<std::string> fetched = fetch_published_codex_cli_version();
  if (!fetched) return;
  const std::string chosen = apply_codex_cli_version(*fetched);
  if (store) store->set_setting(CODEX_ADVERTISED_VERSION_SETTING, Json(chosen));
  logger().info("codex client version: {}", chosen);
}

void refresh_thread(std::shared_ptr<store::Store> store) {
  pthread_setname_np(pthread_self(), "codex-version");
  try {
    run_refresh(store);
  } catch (const std::exception& e) {
    logger().warn("codex client version refresh did not run: {}", e.what());
  } catch (...) {
    logger().warn("codex client version refresh did not run: unknown error");
  }
  try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.refresh_running = false;
    s.cv.notify_all();
  } catch (...) {
  }
}

}  // namespace

std::optional<std::vector<uint64_t>> parse_codex_cli_version(std::string_view text) {
  const std::string trimmed = text::strip(text);
  if (trimmed.empty() || trimmed.find('-') != std::string::npos) return std::nullopt;
  std::vector<uint64_t> out;
  size_t start = 0;
  while (true) {
    const size_t dot = trimmed.find('.', start);
    const std::string_view piece =
        std::string_view(trimmed).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (piece.empty() || piece.size() > MAX_VERSION_PIECE_DIGITS) return std::nullopt;
    uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    out.push_back(value);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

bool is_newer_codex_cli_version(std::string_view candidate, std::string_view current) {
  auto cand = parse_codex_cli_version(candidate);
  if (!cand) return false;
  auto cur = parse_codex_cli_version(current);
  return !cur || *cand > *cur;
}

std::string advertised_codex_cli_version() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.advertised;
}

std::string codex_user_agent() { return std::string(CODEX_ORIGINATOR) + "/" + advertised_codex_cli_version(); }

std::string apply_codex_cli_version(std::string_view version) {
  const std::string trimmed = text::strip(version);
  const std::string floor =
      is_newer_codex_cli_version(trimmed, CODEX_CLI_VERSION) ? trimmed : std::string(CODEX_CLI_VERSION);
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (is_newer_codex_cli_version(floor, s.advertised)) s.advertised = floor;
  return s.advertised;
}

void load_cached_codex_cli_version(const store::Store* store) {
  if (!store) return;
  try {
    std::optional<Json> cached = store->find_setting(CODEX_ADVERTISED_VERSION_SETTING);
    if (cached && cached->is_string()) apply_codex_cli_version(cached->get_ref<const std::string&>());
  } catch (const std::exception& e) {
    logger().warn("cached codex client version could not be read: {}", e.what());
  }
}

std::optional<std::string> fetch_published_codex_cli_version() {
  std::optional<std::string> registry = npm_registry_url();
  if (!registry) return std::nullopt;
  http::Options options;
  const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(CODEX_VERSION_FETCH_TIMEOUT * 1000));
  options.connect_timeout = timeout;
  options.idle_timeout = timeout;
  options.total_timeout = timeout;
  options.max_body_bytes = MAX_NPM_DOCUMENT_BYTES;
  // The look-up carries no credential, so a registry mirror may redirect it.
  options.follow_redirects = true;
  http::HttpClient client;
  http::Response response = client.get(*registry + "/@openai/codex/latest",
                                       {{"Accept", "application/json"}, {"User-Agent", "tolva"}}, options);
  std::optional<Json> document = json_text::parse(response.body);
  if (!document) return std::nullopt;
  std::optional<std::string> version = json_text::get_opt_string(*document, "version");
  if (!version || !parse_codex_cli_version(*version)) return std::nullopt;
  return text::strip(*version);
}

bool refresh_codex_cli_version(std::shared_ptr<store::Store> store) {
  load_cached_codex_cli_version(store.get());
  if (!npm_registry_url()) return false;
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.refresh_started) return false;
    s.refresh_started = true;
    s.refresh_running = true;
  }
  try {
    std::thread(refresh_thread, std::move(store)).detach();
  } catch (const std::exception& e) {
    std::lock_guard lock(s.mu);
    s.refresh_running = false;
    logger().warn("codex client version refresh did not run: {}", e.what());
    return false;
  }
  return true;
}

void reset_codex_cli_version_for_testing() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.advertised = std::string(CODEX_CLI_VERSION);
  s.refresh_started = false;
}

bool wait_for_codex_cli_version_refresh(double timeout_seconds) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] { return !s.refresh_running; });
}

}  // namespace tolva::providers
