// A byte-level HTTP peer on 127.0.0.1 for answers a regular server will not give: a
// connection reset after the request, or a response written exactly as scripted (for
// example one without a Content-Type). One connection per request; each takes the
// next scripted step, the last one repeating. Every request is recorded as received.
// Thread-safe; the destructor stops the accept thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolva::testing {

struct RawStep {
  bool reset = false;  // read the request, then close with a reset and no answer
  std::string bytes;   // otherwise: written as the whole response, then the close

  static RawStep connection_reset() { return {true, ""}; }
  // A complete HTTP/1.1 response with Content-Length and `headers` (each "Name: value").
  static RawStep response(int status, const std::string& body, const std::vector<std::string>& headers = {});
};

class RawHttpServer {
 public:
  explicit RawHttpServer(std::vector<RawStep> steps);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests received so far (head and body as sent).
  std::vector<std::string> requests() const;

 private:
  void serve();
  void handle(int fd);

  std::vector<RawStep> steps_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  size_t next_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tolva::testing
