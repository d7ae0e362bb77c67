/*
 * Builds Chat Completions answers and serves them from a local HTTP server. A ChatStream turns
 * each call into one finished event string, kept in call order, and response() hands that list
 * over as a scripted answer, while chat_completion_json makes the unstreamed form. FakeChatServer
 * queues such answers on its chat path and picks the chat requests out of what the HTTP server
 * recorded. The environment it returns must be kept alive while code under test reads the
 * variables.
 */
#include "support/fake_chat_server.h"

#include "providers/vendors.h"

namespace tolva::testing {
namespace {

// Fixed, so the same script gives the same bytes on each run.
constexpr int64_t CREATED = 1767225600;

// Leaves out whatever the fragment lacks, as later pieces of a streamed call do: index 0 with only
// arguments gives an index and a function holding just arguments. The type goes with the id, so it
// appears only on a fragment that has one.
Json tool_call_json(const ChatToolDelta& call, bool with_type) {
  Json out = Json::object();
  if (call.index) out["index"] = *call.index;
  if (call.id) out["id"] = *call.id;
  if (with_type && call.id) out["type"] = "function";
  Json function = Json::object();
  if (call.name) function["name"] = *call.name;
  if (call.arguments) function["arguments"] = *call.arguments;
  if (!function.empty()) out["function"] = std::move(function);
  return out;
}

}  // namespace

ChatStream::ChatStream(std::string model, std::string id) : model_(std::move(model)), id_(std::move(id)) {
  // Runs after model_ and id_ are set, which chunk() reads, and makes the role chunk the first
  // event of every stream.
  delta({{"role", "assistant"}, {"content", ""}});
}

// The finish reason is a Json so that it can be null in ordinary chunks and a string in the
// closing one.
Json ChatStream::chunk(Json delta, const Json& finish_reason) const {
  return Json{{"id", id_},
              {"object", "chat.completion.chunk"},
              {"created", CREATED},
              {"model", model_},
              {"system_fingerprint", "fp_test"},
              {"choices",
               Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr},
                             {"finish_reason", finish_reason}}})}};
}

ChatStream& ChatStream::delta(const Json& delta) {
  events_.push_back(sse_data(chunk(delta, nullptr)));
  return *this;
}

ChatStream& ChatStream::content(const std::string& text) { return delta({{"content", text}}); }

ChatStream& ChatStream::reasoning_content(const std::string& text) {
  // Content is sent as null, not left out, beside the reasoning text.
  return delta({{"content", nullptr}, {"reasoning_content", text}});
}

ChatStream& ChatStream::reasoning(const std::string& text) { return delta({{"content", nullptr}, {"reasoning", text}}); }

ChatStream& ChatStream::tool_calls(const std::vector<ChatToolDelta>& calls) {
  Json list = Json::array();
  for (const auto& call : calls) list.push_back(tool_call_json(call, true));
  return delta({{"tool_calls", std::move(list)}});
}

ChatStream& ChatStream::finish(const std::string& reason) {
  // Does not end the stream by itself; a script that wants the [DONE] marker calls done()
  // afterwards.
  events_.push_back(sse_data(chunk(Json::object(), reason)));
  return *this;
}

ChatStream& ChatStream::error(const Json& value) {
  // Bypasses chunk(), so the event has no id, model or choices around the error.
  events_.push_back(sse_data(Json{{"error", value}}));
  return *this;
}

// The marker is not JSON, so it is written as raw bytes.
ChatStream& ChatStream::done() { return raw("data: [DONE]\n\n"); }

ChatStream& ChatStream::raw(std::string bytes) {
  events_.push_back(std::move(bytes));
  return *this;
}

std::string ChatStream::body() const {
  std::string out;
  for (const auto& e : events_) out += e;
  return out;
}

ScriptedResponse ChatStream::response(bool stall) const { return ScriptedResponse::sse(events_, stall); }

Json chat_completion_json(const std::optional<std::string>& content, const std::vector<ChatToolDelta>& tool_calls,
                          const std::optional<std::string>& reasoning_content, const std::string& model) {
  Json message = {{"role", "assistant"}, {"content", content ? Json(*content) : Json(nullptr)}};
  if (reasoning_content) message["reasoning_content"] = *reasoning_content;
  if (!tool_calls.empty()) {
    Json list = Json::array();
    for (const auto& call : tool_calls) list.push_back(tool_call_json(call, true));
    message["tool_calls"] = std::move(list);
  }
  // The finish reason follows from the calls: "stop" without any, "tool_calls" otherwise. The
  // usage is constant and adds up, 12 + 7 = 19.
  return Json{{"id", "chatcmpl-test"},
              {"object", "chat.completion"},
              {"created", CREATED},
              {"model", model},
              {"choices",
               Json::array({{{"index", 0}, {"message", std::move(message)}, {"logprobs", nullptr},
                             {"finish_reason", tool_calls.empty() ? "stop" : "tool_calls"}}})},
              {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}}};
}

FakeChatServer::FakeChatServer(std::string api_prefix) : prefix_(std::move(api_prefix)) {}

ScopedEnv FakeChatServer::environment() const {
  // Starts from an environment without proxies, so requests to the loopback server are not sent
  // through one.
  ScopedEnv env = without_proxies();
  env.set("LOCAL_BASE_URL", api_root());
  // Only vendors on this wire API that name a base variable are redirected; the others keep their
  // settings.
  for (const providers::Vendor& vendor : providers::VENDORS) {
    if (vendor.factory == providers::CHAT_COMPLETIONS_FACTORY && !vendor.base_variable.empty()) {
      env.set(std::string(vendor.base_variable), api_root());
    }
  }
  return env;
}

void FakeChatServer::reply(std::vector<ScriptedResponse> responses) {
  http_.route_sequence("POST", chat_path(), std::move(responses));
}

std::vector<RecordedRequest> FakeChatServer::chat_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : http_.requests()) {
    // Matches the exact path, so requests elsewhere on the server are left out and the rest keep
    // their order.
    if (r.path == chat_path()) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tolva::testing
