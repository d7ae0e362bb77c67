// Shared set-up of the web tool tests: a fake web server on 127.0.0.1, fetch seams that
// resolve made-up public names to made-up public addresses and connect every such
// address to that server, a fake sidecar, and calls through dispatch.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "support/fake_http_server.h"
#include "tools/tool_registry.h"
#include "tools/tool_result.h"
#include "tools/web/web_tools.h"

namespace tolva::tools::web {

// What the fetcher asked the network for; shared with worker threads.
struct FakeNetwork {
  std::mutex mu;
  std::vector<std::string> opened;  // addresses sockets were opened for, before rewriting
  std::map<std::string, std::vector<std::vector<std::string>>> answers;  // host -> answer per look-up
  std::map<std::string, int> lookups;
  int port = 0;                        // where made-up public addresses lead
  std::map<std::string, int> port_for;  // except these

  std::optional<std::vector<std::string>> resolve(const std::string& host) {
    std::lock_guard lock(mu);
    auto it = answers.find(host);
    if (it == answers.end()) return std::nullopt;
    int n = lookups[host]++;
    return it->second[std::min<size_t>(n, it->second.size() - 1)];
  }
  std::vector<std::string> opened_addresses() {
    std::lock_guard lock(mu);
    return opened;
  }
};

// Records each call and answers from its script; throws `failure` when set.
class FakeSidecar : public Sidecar {
 public:
  bool available(const std::optional<std::string>&) const override { return true; }
  std::string call(const SidecarCall& request) const override {
    std::lock_guard lock(mu_);
    calls.push_back(request);
    if (failure) throw std::runtime_error(*failure);
    return answer;
  }
  mutable std::vector<SidecarCall> calls;
  std::string answer = "  The notes.  ";
  std::optional<std::string> failure;

 private:
  mutable std::mutex mu_;
};

class WebToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net->port = server.port();
    for (const auto& [host, address] : std::map<std::string, std::string>{
             {"a.example", "93.184.216.10"}, {"b.example", "93.184.216.11"}, {"site.example", "93.184.216.12"}})
      net->answers[host] = {{address}};
    net->answers["inside.example"] = {{"10.0.0.7"}};
    register_web_tools(registry, seams());
  }

  FetchSeams seams() {
    FetchSeams s;
    auto n = net;
    s.resolve = [n](const std::string& host) { return n->resolve(host); };
    s.sleep = [](double) {};
    s.open_socket = [n](int family, int socktype, int protocol, ::sockaddr* address, unsigned* length) -> int {
      if (family != AF_INET) return -1;
      auto* in = reinterpret_cast<sockaddr_in*>(address);
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      {
        std::lock_guard lock(n->mu);
        n->opened.emplace_back(text);
      }
      // Only the made-up public block is mapped to the local server.
      if (std::string_view(text).substr(0, 11) != "93.184.216.") return -1;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      {
        std::lock_guard lock(n->mu);
        auto it = n->port_for.find(text);
        in->sin_port = htons(static_cast<uint16_t>(it == n->port_for.end() ? n->port : it->second));
      }
      *length = sizeof(sockaddr_in);
      return ::socket(AF_INET, socktype | SOCK_CLOEXEC, protocol);
    };
    return s;
  }

  Json extract(const Json& arguments) const { return call("web_extract", arguments); }
  Json call(const std::string& tool, const Json& arguments) const {
    return Json::parse(registry.dispatch(tool, arguments.dump(), context));
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }
  void with_sidecar() { context.services.sidecar = sidecar; }

  testing::FakeHttpServer server;
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeSidecar> sidecar = std::make_shared<FakeSidecar>();
  ToolRegistry registry;
  ToolContext context;
};

}  // namespace tolva::tools::web
