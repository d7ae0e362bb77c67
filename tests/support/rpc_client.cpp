#include "support/rpc_client.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "providers/vendors.h"
#include "support/line_reader.h"
#include "support/test_paths.h"

namespace tolva::testing {

namespace {

// Vendor keys and addresses of the developer's shell must never reach the backend
// under test.
std::vector<std::string> scrubbed_variables() {
  std::vector<std::string> out = {"LOCAL_BASE_URL", "EXA_API_KEY", "TOLVA_DATA_DIR", "AWS_REGION",
                                  // No test may reach the public npm registry.
                                  "TOLVA_NPM_REGISTRY_URL"};
  for (const providers::Vendor& vendor : providers::VENDORS) {
    out.emplace_back(vendor.key_variable);
    if (!vendor.base_variable.empty()) out.emplace_back(vendor.base_variable);
  }
  return out;
}

}  // namespace

BackendProcess::BackendProcess() : BackendProcess(Options{}) {}

BackendProcess::BackendProcess(Options options) : options_(std::move(options)) {
  if (options_.home) {
    home_ = *options_.home;
  } else {
    owned_home_ = std::make_unique<TempDir>("tolva-e2e");
    home_ = owned_home_->path();
  }
  std::vector<std::pair<std::string, std::string>> set = {{"HOME", home_.string()},
                                                          {"TOLVA_NPM_REGISTRY_URL", ""}};
  if (!options_.unset_data_dir) set.emplace_back("TOLVA_DATA_DIR", data_dir().string());
  std::vector<std::string> remove = scrubbed_variables();
  for (const auto& [k, v] : options_.env) {
    if (v.empty()) remove.push_back(k);
    else set.emplace_back(k, v);
  }
  Environment env = subprocess::edit_environment(subprocess::current_environment(), remove, set);
  SubprocessOptions so;
  so.env = env;
  so.cwd = home_.string();
  so.stdin_mode = SubprocessOptions::Input::Pipe;
  proc_ = std::make_unique<Subprocess>(std::vector<std::string>{backend_binary()}, so);
  reader_ = std::thread([this] { reader_loop(); });
}

BackendProcess::~BackendProcess() {
  close_stdin();
  wait_exit(5s);
  {
    // Let the reader drain what the process wrote last (a sanitizer summary comes at exit).
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 2s, [this] { return reader_done_; });
  }
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  proc_.reset();
  check_sanitizer_reports();
}

void BackendProcess::check_sanitizer_reports() const {
  static const char* const kMarkers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                         "WARNING: ThreadSanitizer", "runtime error:"};
  std::lock_guard<std::mutex> lock(mu_);
  for (const char* marker : kMarkers) {
    size_t at = stderr_.find(marker);
    if (at == std::string::npos) continue;
    size_t from = at > 200 ? at - 200 : 0;
    ADD_FAILURE() << "the backend reported \"" << marker << "\":\n" << stderr_.substr(from, 6000);
    return;
  }
}

void BackendProcess::reader_loop() {
  std::string buffer;
  while (!stop_) {
    auto wake = proc_->poll_io(std::chrono::milliseconds(50), [this] { return stop_.load(); });
    if (wake == Subprocess::Wake::Stopped) break;
    std::string err;
    proc_->read_stderr(err);
    size_t got = proc_->read_stdout(buffer);
    if (!err.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      stderr_ += err;
    }
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      handle_frame(line);
    }
    if (!proc_->stdout_open() && got == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!buffer.empty()) lines_.push_back(buffer);  // a partial frame is a fault to show
      buffer.clear();
      stdout_eof_ = true;
      cv_.notify_all();
      if (!proc_->stderr_open()) break;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  reader_done_ = true;
  cv_.notify_all();
}

void BackendProcess::handle_frame(const std::string& line) {
  auto parsed = json_text::parse(line);
  if (parsed) recorder_.received(*parsed);
  std::optional<std::pair<Json, Json>> reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
    if (!is_ascii(line)) ascii_only_ = false;
    if (parsed && parsed->is_object()) {
      const Json& f = *parsed;
      if (f.contains("method") && f.contains("id")) {
        backend_requests_.push_back(f);
        auto it = scripts_.find(json_text::get_string(f, "method"));
        if (it != scripts_.end()) {
          auto result = it->second(f.contains("params") ? f["params"] : Json(nullptr));
          if (result) reply = std::make_pair(f["id"], *result);
        }
      } else if (f.contains("method")) {
        notifications_.push_back(f);
      } else {
        responses_.push_back(f);
      }
    }
    cv_.notify_all();
  }
  if (reply) answer(reply->first, reply->second);
}

int64_t BackendProcess::send(const std::string& method, const Json& params) {
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
  }
  Json frame = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  send_raw(json_text::wire(frame) + "\n");
  return id;
}

void BackendProcess::send_raw(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(write_mu_);
  recorder_.sent(bytes);
  proc_->write_stdin(bytes, std::chrono::milliseconds(10000));
}

void BackendProcess::answer(const Json& id, const Json& result) {
  Json frame = {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
  send_raw(json_text::wire(frame) + "\n");
}

std::optional<Json> BackendProcess::response(const Json& id, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : responses_)
      if (r.contains("id") && r["id"] == id) {
        found = r;
        return true;
      }
    return stdout_eof_;
  });
  return found;
}

Json BackendProcess::request(const std::string& method, const Json& params, std::chrono::milliseconds timeout) {
  int64_t id = send(method, params);
  auto r = response(id, timeout);
  if (!r) throw std::runtime_error("no response to " + method + "; stderr:\n" + stderr_text());
  return *r;
}

Json BackendProcess::call(const std::string& method, const Json& params, std::chrono::milliseconds timeout) {
  Json r = request(method, params, timeout);
  if (r.contains("error")) throw std::runtime_error(method + " failed: " + json_text::wire(r["error"]));
  return r.contains("result") ? r["result"] : Json(nullptr);
}

void BackendProcess::on_request(const std::string& method, RequestScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[method] = std::move(script);
}

std::vector<Json> BackendProcess::backend_requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return backend_requests_;
}

std::optional<Json> BackendProcess::wait_backend_request(const std::string& method,
                                                         std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : backend_requests_)
      if (json_text::get_string(r, "method") == method) {
        found = r;
        return true;
      }
    return stdout_eof_;
  });
  return found;
}

std::vector<Json> BackendProcess::notifications() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notifications_;
}

std::optional<Json> BackendProcess::wait_notification(const std::function<bool(const Json&)>& pred,
                                                      std::chrono::milliseconds timeout, size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < notifications_.size(); ++i)
      if (pred(notifications_[i])) {
        found = notifications_[i];
        return true;
      }
    return stdout_eof_;
  });
  return found;
}

std::vector<std::string> BackendProcess::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool BackendProcess::stdout_ascii_only() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ascii_only_;
}

std::string BackendProcess::stderr_text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

void BackendProcess::close_stdin() {
  std::lock_guard<std::mutex> lock(write_mu_);
  proc_->close_stdin();
}

std::optional<ExitStatus> BackendProcess::wait_exit(std::chrono::milliseconds timeout) {
  return proc_->wait(timeout);
}

bool BackendProcess::signal(int sig) { return proc_->signal(sig); }

pid_t BackendProcess::pid() const { return proc_->pid(); }

}  // namespace tolva::testing
