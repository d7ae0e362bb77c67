// Drives the real tolva-backend over its pipes as the desktop application would: a
// private HOME and data directory, requests matched to responses by id, notifications
// kept in order, the backend's own requests answered from a script, and a check that
// every byte of stdout is ASCII. A background thread reads both output streams; the
// public operations are safe from the test thread. A sanitizer report on the backend's
// stderr fails the test that started it. Every frame either way is recorded for the
// schema check (support/frame_recorder.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json_text.h"
#include "platform/subprocess.h"
#include "support/frame_recorder.h"
#include "support/temp_dir.h"

namespace tolva::testing {

using namespace std::chrono_literals;

class BackendProcess {
 public:
  struct Options {
    // Extra environment (applied after HOME and TOLVA_DATA_DIR); an empty value
    // removes the variable.
    std::vector<std::pair<std::string, std::string>> env;
    // Leave TOLVA_DATA_DIR unset, so the backend falls back to $HOME/.tolva.
    bool unset_data_dir = false;
    // Use this folder as HOME instead of a fresh one (to restart on the same data).
    std::optional<std::filesystem::path> home;
  };
  // Answers a request of the backend: the result to send, or nullopt to leave it
  // unanswered. Runs on the reader thread.
  using RequestScript = std::function<std::optional<Json>(const Json& params)>;

  BackendProcess();
  explicit BackendProcess(Options options);
  ~BackendProcess();

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / "data"; }

  // Sends a request with a fresh id; returns the id.
  int64_t send(const std::string& method, const Json& params = Json::object());
  void send_raw(const std::string& bytes);
  // The response frame with this id, or nullopt after the time-out.
  std::optional<Json> response(const Json& id, std::chrono::milliseconds timeout = 15s);
  // Sends and waits; fails the test (throws) when no answer arrives.
  Json request(const std::string& method, const Json& params = Json::object(),
               std::chrono::milliseconds timeout = 15s);
  // `result` of a successful answer; throws with the error text otherwise.
  Json call(const std::string& method, const Json& params = Json::object(),
            std::chrono::milliseconds timeout = 15s);

  // Scripted answers for the backend's own requests, by method.
  void on_request(const std::string& method, RequestScript script);
  // Requests the backend sent to us, in order (whole frames).
  std::vector<Json> backend_requests() const;
  std::optional<Json> wait_backend_request(const std::string& method, std::chrono::milliseconds timeout = 15s);
  // Writes an answer to a backend request by hand.
  void answer(const Json& id, const Json& result);

  std::vector<Json> notifications() const;
  // The first notification (from index `from`) that satisfies `pred`.
  std::optional<Json> wait_notification(const std::function<bool(const Json&)>& pred,
                                        std::chrono::milliseconds timeout = 15s, size_t from = 0);
  // Every stdout line, raw, in order.
  std::vector<std::string> lines() const;
  bool stdout_ascii_only() const;
  std::string stderr_text() const;

  void close_stdin();
  // The exit status once the process ended, or nullopt after the time-out.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = 10s);
  bool signal(int sig);
  pid_t pid() const;

 private:
  void reader_loop();
  void handle_frame(const std::string& line);
  // Fails the running test when a sanitizer report reached the backend's stderr (in
  // sanitizer builds the backend reports there and keeps going or exits).
  void check_sanitizer_reports() const;

  Options options_;
  FrameRecorder recorder_;
  std::unique_ptr<TempDir> owned_home_;
  std::filesystem::path home_;
  std::unique_ptr<Subprocess> proc_;
  std::thread reader_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_id_ = 1;
  std::vector<std::string> lines_;
  bool ascii_only_ = true;
  std::vector<Json> responses_;
  std::vector<Json> notifications_;
  std::vector<Json> backend_requests_;
  std::map<std::string, RequestScript> scripts_;
  std::string stderr_;
  bool stdout_eof_ = false;
  bool reader_done_ = false;
  std::mutex write_mu_;
};

}  // namespace tolva::testing
