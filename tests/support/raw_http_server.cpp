#include "support/raw_http_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tolva::testing {

RawStep RawStep::response(int status, const std::string& body, const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return {false, out};
}

RawHttpServer::RawHttpServer(std::vector<RawStep> steps) : steps_(std::move(steps)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("raw HTTP server could not listen");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    try {
      serve();
    } catch (...) {
    }
  });
}

RawHttpServer::~RawHttpServer() {
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawHttpServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
  }
}

void RawHttpServer::handle(int fd) {
  // The request: its head, then as many body bytes as Content-Length says.
  std::string request;
  char buf[4096];
  size_t want = std::string::npos;
  while (request.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
    size_t head_end = request.find("\r\n\r\n");
    if (want == std::string::npos && head_end != std::string::npos) {
      size_t length = 0;
      size_t at = request.find("ontent-Length:");
      if (at != std::string::npos && at < head_end) length = std::strtoul(request.c_str() + at + 14, nullptr, 10);
      want = head_end + 4 + length;
    }
  }
  RawStep step;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    step = steps_.at(std::min(next_, steps_.size() - 1));
    ++next_;
  }
  if (step.reset) {
    linger l{1, 0};  // close with RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    size_t sent = 0;
    while (sent < step.bytes.size()) {
      ssize_t n = ::send(fd, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

}  // namespace tolva::testing
