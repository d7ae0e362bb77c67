// Process entry of tolva-backend: signals, data directory, the stdio host, exit.
#include <exception>
#include <memory>

#include "core/backend.h"
#include "host/lifecycle.h"
#include "host/server.h"
#include "platform/env.h"
#include "platform/subprocess.h"
#include "providers/credential_variables.h"
#include "tools/terminal/process_registry.h"

namespace {

// Adapts the backend to the host's dispatch interface.
class BackendHandler : public tolva::host::RequestHandler {
 public:
  explicit BackendHandler(std::unique_ptr<tolva::core::TolvaBackend> backend) : backend_(std::move(backend)) {}
  tolva::Json handle(const std::string& method, const tolva::Json& params) override {
    return backend_->handle(method, params);
  }
  void start() override { backend_->start_scheduler(); }

 private:
  std::unique_ptr<tolva::core::TolvaBackend> backend_;
};

}  // namespace

int main() {
  using namespace tolva;
  // Before any thread runs: the keys leave the environment, so no child and no other
  // process of this user can read them (the backend keeps its own copy).
  env::keep_and_scrub(providers::credential_variables());
  host::install_signal_handling();
  // No child may inherit a descriptor of ours, the protocol pipes above all.
  subprocess::set_cloexec_all_inherited();
  // Shutdown, end of input, SIGTERM and exit all end the processes tools started.
  host::add_process_cleanup([] { tools::terminal::kill_all_managed_processes(); });
  int status = 0;
  try {
    auto data_dir = host::resolve_data_dir();
    auto server = host::Server::create({}, [&](host::NotifyFn notify, host::CallMainFn call_main) {
      auto backend = std::make_unique<core::TolvaBackend>(data_dir, std::move(notify), std::move(call_main));
      return std::make_unique<BackendHandler>(std::move(backend));
    });
    status = server->run();
  } catch (const std::exception& e) {
    host::log_line(std::string("tolva-backend failed to start: ") + e.what());
    status = 1;
  }
  host::kill_all_managed_processes();
  host::exit_process(status);
}
