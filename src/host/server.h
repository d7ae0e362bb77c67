// The stdio JSON-RPC host. One reader thread owns the input descriptor: it only cuts
// lines and peeks at their method and id, answers the backend's own outstanding
// requests, runs `shutdown` and `chat/interrupt` inline and hands every other request,
// unparsed, to a new detached worker thread, so a stop is never queued behind the
// parse of a large frame. Frames are written whole under one lock, so any thread may
// write. Create with `Server::create`; the object is
// shared with its workers and must outlive none of them (it is kept by shared_ptr).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/frame_reader.h"
#include "platform/json_text.h"

namespace tolva::host {

inline constexpr int64_t FIRST_OUTGOING_ID = 1000000;
inline constexpr double DEFAULT_MAIN_TIMEOUT_SECONDS = 240.0;

// Methods answered on the reader thread itself.
bool is_inline_method(const std::string& method);
// Backend-to-main requests that wait for a person and therefore have no time-out.
bool is_user_interaction_method(const std::string& method);

// What the host dispatches to (the backend). `handle` may be called from many threads.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Returns the result, or throws RpcError / any exception (answered -32603).
  virtual Json handle(const std::string& method, const Json& params) = 0;
  // Called once after construction, before the first line is read.
  virtual void start() {}
};

using NotifyFn = std::function<void(const std::string& method, const Json& params)>;
// Sends a request to the main process and waits for the answer; throws
// std::runtime_error on time-out or an error answer.
using CallMainFn = std::function<Json(const std::string& method, const Json& params)>;
using HandlerFactory = std::function<std::unique_ptr<RequestHandler>(NotifyFn, CallMainFn)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Options {
    int in_fd = 0;
    int out_fd = 1;
    double main_timeout_seconds = DEFAULT_MAIN_TIMEOUT_SECONDS;
    size_t max_line_bytes = MAX_FRAME_BYTES;  // longer lines are refused unread
  };

  // Builds the request handler (the backend boots inside the factory) before
  // anything is read. Exceptions from the factory propagate.
  static std::shared_ptr<Server> create(Options options, const HandlerFactory& factory);

  // The reader loop; returns the exit status (always 0) at `shutdown` or end of input.
  int run();

  // Writes one frame and a line feed, whole, under the write lock. Any thread.
  void write_frame(const Json& frame);
  // Same, with the frame's id written as `id_text` (a request's own number text).
  void write_frame(const Json& frame, std::string_view id_text);
  void notify(const std::string& method, const Json& params);
  // Sends a request to the main process and blocks until the answer. A time-out of
  // nullopt uses the server's default; user-interaction methods never time out.
  Json call_main(const std::string& method, const Json& params,
                 std::optional<double> timeout_seconds = std::nullopt);

  bool running() const { return running_.load(); }

 private:
  struct PendingSlot;
  explicit Server(Options options);
  void route_line(std::string line);
  // Parses and runs one line; on the reader, requests go on to a worker.
  void handle_line(std::string_view line, bool on_worker);
  void dispatch(const Json& message, std::string_view id_text, bool on_worker);
  void handle_message(const Json& message, std::string_view id_text);
  // Runs `body` on a new detached thread; the failure text when none can be had.
  std::optional<std::string> start_worker(std::function<void()> body);
  void refuse_unstarted(const std::string& method, const Json& id, std::string_view id_text,
                        const std::string& failure);
  void resolve_main(int64_t id, const Json& response);

  Options options_;
  std::unique_ptr<RequestHandler> handler_;
  std::atomic<bool> running_{true};
  std::mutex write_lock_;
  std::mutex id_lock_;
  std::mutex pending_lock_;
  int64_t next_outgoing_id_ = FIRST_OUTGOING_ID;
  std::map<int64_t, std::shared_ptr<PendingSlot>> pending_main_;
};

// The data directory: TOLVA_DATA_DIR with a leading ~ expanded, else ~/.tolva.
std::filesystem::path resolve_data_dir();

// Stack-trace-free diagnostic line on standard error.
void log_line(const std::string& text);

}  // namespace tolva::host
