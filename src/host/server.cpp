#include "host/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host/jsonrpc.h"
#include "host/lifecycle.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace tolva::host {

namespace {

// The parser's own description, without the library's "[json.exception...] " tag.
std::string describe_parse_error(const std::string& raw) {
  if (raw.rfind("[json.exception", 0) == 0) {
    auto close = raw.find("] ");
    if (close != std::string::npos) return raw.substr(close + 2);
  }
  return raw.empty() ? std::string("invalid JSON") : raw;
}

// A member that is absent or null.
const Json* present(const Json* member) { return member && !member->is_null() ? member : nullptr; }

// Outgoing ids are integers; a peer that echoes 1000000.0 still means 1000000.
std::optional<int64_t> outgoing_id(const Json& id) {
  if (id.is_number_integer()) return id.get<int64_t>();
  if (id.is_number_float()) {
    double d = id.get<double>();
    if (d >= -9.2e18 && d <= 9.2e18 && static_cast<double>(static_cast<int64_t>(d)) == d)
      return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

bool is_inline_method(const std::string& method) {
  return method == "shutdown" || method == "chat/interrupt";
}

bool is_user_interaction_method(const std::string& method) {
  return method == "clarify/request" || method == "permission/request";
}

struct Server::PendingSlot {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool failed = false;
  Json result;
  std::string error;
};

Server::Server(Options options) : options_(options) {}

std::shared_ptr<Server> Server::create(Options options, const HandlerFactory& factory) {
  std::shared_ptr<Server> server(new Server(options));
  std::weak_ptr<Server> weak = server;
  NotifyFn notify = [weak](const std::string& method, const Json& params) {
    if (auto s = weak.lock()) s->notify(method, params);
  };
  CallMainFn call_main = [weak](const std::string& method, const Json& params) -> Json {
    auto s = weak.lock();
    if (!s) throw std::runtime_error("main process channel is closed");
    return s->call_main(method, params);
  };
  server->handler_ = factory(std::move(notify), std::move(call_main));
  if (server->handler_) server->handler_->start();
  return server;
}

void Server::write_frame(const Json& frame) { write_frame(frame, {}); }

void Server::write_frame(const Json& frame, std::string_view id_text) {
  // The text goes out in pieces as it is made, so a large answer is never held twice
  // (as the value and as its text); the lock keeps the pieces of one line together.
  constexpr size_t PIECE = 256 * 1024;
  std::lock_guard<std::mutex> lock(write_lock_);
  bool gone = false;
  auto write_all = [&](std::string_view bytes) {
    size_t off = 0;
    while (!gone && off < bytes.size()) {
      ssize_t n = ::write(options_.out_fd, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        gone = true;  // the reader of our output is gone; nothing left to tell it
        break;
      }
      off += static_cast<size_t>(n);
    }
  };
  // Pieces are gathered up to PIECE bytes, so a small frame and its line feed go out
  // in one write.
  std::string pending;
  write_frame_pieces(frame, id_text, PIECE, [&](std::string_view bytes) {
    pending.append(bytes);
    if (pending.size() >= PIECE) {
      write_all(pending);
      pending.clear();
    }
  });
  pending.push_back('\n');
  write_all(pending);
}

void Server::notify(const std::string& method, const Json& params) {
  write_frame(notification_frame(method, params));
}

Json Server::call_main(const std::string& method, const Json& params,
                       std::optional<double> timeout_seconds) {
  std::optional<double> timeout = timeout_seconds ? timeout_seconds : options_.main_timeout_seconds;
  if (is_user_interaction_method(method)) timeout.reset();

  int64_t id;
  {
    std::lock_guard<std::mutex> lock(id_lock_);
    id = next_outgoing_id_++;
  }
  auto slot = std::make_shared<PendingSlot>();
  {
    // Entered before the write, so an immediate answer cannot be lost.
    std::lock_guard<std::mutex> lock(pending_lock_);
    pending_main_[id] = slot;
  }
  struct Unregister {
    Server* server;
    int64_t id;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(server->pending_lock_);
      server->pending_main_.erase(id);
    }
  } unregister{this, id};

  write_frame(request_frame(id, method, params));

  std::unique_lock<std::mutex> lock(slot->mutex);
  if (timeout) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(*timeout));
    if (!slot->cv.wait_until(lock, deadline, [&] { return slot->done; }))
      throw std::runtime_error("Timed out waiting for main process response to " + method);
  } else {
    slot->cv.wait(lock, [&] { return slot->done; });
  }
  if (slot->failed) throw std::runtime_error(slot->error);
  return slot->result;
}

void Server::resolve_main(int64_t id, const Json& response) {
  std::shared_ptr<PendingSlot> slot;
  {
    std::lock_guard<std::mutex> lock(pending_lock_);
    auto it = pending_main_.find(id);
    if (it == pending_main_.end()) return;  // late or unknown: dropped
    slot = it->second;
  }
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (slot->done) return;
  const Json* error = json_text::find(response, "error");
  if (error && text::truthy(*error)) {
    std::string message;
    if (const Json* m = json_text::find(*error, "message"); m && text::truthy(*m)) message = text::py_str(*m);
    slot->failed = true;
    slot->error = message.empty() ? std::string("main process request failed") : message;
  } else {
    const Json* result = json_text::find(response, "result");
    slot->result = result ? *result : Json(nullptr);
  }
  slot->done = true;
  slot->cv.notify_all();
}

void Server::handle_message(const Json& message, std::string_view id_text) {
  const Json* id_member = json_text::find(message, "id");
  Json id = id_member ? *id_member : Json(nullptr);
  const Json* method_member = present(json_text::find(message, "method"));
  if (!method_member) return;
  std::string method = method_member->is_string() ? method_member->get<std::string>()
                                                  : text::py_str(*method_member);
  const Json* params_member = json_text::find(message, "params");
  Json params = params_member ? *params_member : Json(nullptr);
  bool answer = !id.is_null();
  try {
    Json result = handler_ ? handler_->handle(method, params) : Json(nullptr);
    if (answer) write_frame(success_frame(id, std::move(result)), id_text);
  } catch (const RpcError& e) {
    if (answer) write_frame(error_frame(id, e.code(), e.message(), e.data()), id_text);
  } catch (const std::exception& e) {
    log_line("Unhandled error in " + method + ": " + e.what());
    if (answer) write_frame(error_frame(id, INTERNAL_ERROR, e.what()), id_text);
  } catch (...) {
    log_line("Unhandled non-standard error in " + method);
    if (answer) write_frame(error_frame(id, INTERNAL_ERROR, "unknown error"), id_text);
  }
}

void Server::handle_line(std::string_view raw_line, bool on_worker) {
  std::string_view line = text::strip_view(raw_line);
  if (line.empty()) return;
  std::string parse_error;
  std::optional<Json> parsed;
  // Input must be UTF-8; an undecodable line is refused, never guessed at. A NUL byte
  // would end the parser's input early and let trailing bytes pass unseen.
  if (!text::is_valid_utf8(line)) parse_error = "input is not valid UTF-8";
  else if (size_t nul = line.find('\0'); nul != std::string_view::npos)
    parse_error = "unexpected NUL byte at position " + std::to_string(nul);
  else parsed = json_text::parse(line, &parse_error);
  if (!parsed) {
    write_frame(error_frame(nullptr, PARSE_ERROR, "Parse error: " + describe_parse_error(parse_error)));
    return;
  }
  if (!parsed->is_object()) {
    write_frame(error_frame(nullptr, INVALID_REQUEST, "Invalid request"));
    return;
  }
  std::string id_text;
  if (const Json* id = json_text::find(*parsed, "id"); id && id->is_number()) {
    if (auto raw = peek_frame(line, /*whole=*/true).id_text) id_text = echoed_id_text(*id, *raw);
  }
  dispatch(*parsed, id_text, on_worker);
}

void Server::dispatch(const Json& message, std::string_view id_text, bool on_worker) {
  const Json* id = json_text::find(message, "id");
  const Json* method_member = present(json_text::find(message, "method"));
  if (id && !id->is_null() && !method_member &&
      (message.contains("result") || message.contains("error"))) {
    if (auto outgoing = outgoing_id(*id)) resolve_main(*outgoing, message);
    return;
  }
  if (!method_member) return;
  std::string method = method_member->is_string() ? method_member->get<std::string>() : "";
  if (method == "shutdown") {
    kill_all_managed_processes();
    // Always answered, with a null id when the request had none: the application may
    // be waiting for this line before it closes the pipes.
    Json result = Json::object();
    result["ok"] = true;
    write_frame(success_frame(id ? *id : Json(nullptr), std::move(result)), id_text);
    running_ = false;
    return;
  }
  if (on_worker || method == "chat/interrupt") {
    handle_message(message, id_text);
    return;
  }
  // Read as something else at first sight (blanks the look does not skip, repeated
  // members): already parsed, it goes to its worker as it is.
  auto self = shared_from_this();
  std::string kept_id_text(id_text);
  if (auto failure = start_worker([self, message, kept_id_text] { self->handle_message(message, kept_id_text); })) {
    refuse_unstarted(method, id ? *id : Json(nullptr), kept_id_text, *failure);
  }
}

std::optional<std::string> Server::start_worker(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)]() {
      try {
        body();
      } catch (...) {
        // The bodies answer every failure themselves; nothing may leave a thread.
      }
    }).detach();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void Server::refuse_unstarted(const std::string& method, const Json& id, std::string_view id_text,
                              const std::string& failure) {
  // No thread to be had (the system is out of resources): this request fails, the
  // reader goes on.
  log_line("Could not start a worker for " + method + ": " + failure);
  if (!id.is_null()) write_frame(error_frame(id, INTERNAL_ERROR, failure), id_text);
}

// The reader only routes: a request other than the inline methods goes to its worker
// unparsed; answers, inline methods and lines without a method are handled here.
void Server::route_line(std::string line) {
  FramePeek peek = peek_frame(line);
  bool to_worker = peek.method_kind == FramePeek::Method::Other ||
                   (peek.method_kind == FramePeek::Method::String && !is_inline_method(peek.method));
  if (!to_worker) {
    handle_line(line, /*on_worker=*/false);
    return;
  }
  // Copied before the line moves: the look points into it.
  std::string method = peek.method;
  std::string id_raw = peek.id_text && peek.id_text->size() <= 4096 ? std::string(*peek.id_text) : "";
  auto self = shared_from_this();
  auto shared_line = std::make_shared<std::string>(std::move(line));
  if (auto failure = start_worker([self, shared_line] { self->handle_line(*shared_line, /*on_worker=*/true); })) {
    Json id = json_text::parse(id_raw).value_or(Json(nullptr));
    refuse_unstarted(method, id, echoed_id_text(id, id_raw), *failure);
  }
}

int Server::run() {
  LineBuffer lines(options_.max_line_bytes);
  const std::string too_long =
      "Invalid request: line longer than the limit of " + std::to_string(options_.max_line_bytes) + " bytes";
  std::string chunk(1 << 20, '\0');
  auto take = [&](std::optional<LineBuffer::Item> item) {
    if (item->kind == LineBuffer::Item::Kind::TooLong) {
      write_frame(error_frame(nullptr, INVALID_REQUEST, too_long));
    } else {
      route_line(std::move(item->line));
    }
  };
  while (running_) {
    if (auto item = lines.next()) {
      take(std::move(item));
      continue;
    }
    ssize_t n = ::read(options_.in_fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      // End of input: a last line without a line feed still counts.
      if (auto item = lines.finish()) take(std::move(item));
      break;
    }
    lines.append(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
  running_ = false;
  return 0;
}

std::filesystem::path resolve_data_dir() {
  const char* env = std::getenv("TOLVA_DATA_DIR");
  const std::string home = fs::home_dir();
  if (env && *env) {
    std::string value = env;
    if (value == "~" || value.rfind("~/", 0) == 0) value = home + value.substr(1);
    // Same text form as a Python Path: no duplicate or trailing separators, no "."
    std::filesystem::path p(value);
    std::filesystem::path out;
    for (const auto& part : p) {
      std::string s = part.string();
      if (s.empty() || s == ".") continue;
      out /= part;
    }
    return out.empty() ? std::filesystem::path(".") : out;
  }
  return std::filesystem::path(home) / ".tolva";
}

void log_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace tolva::host
