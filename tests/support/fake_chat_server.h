// A fake OpenAI-compatible Chat Completions endpoint on 127.0.0.1 for provider and
// protocol tests, built on FakeHttpServer. ChatStream writes answers in the wire format
// of these servers: one `chat.completion.chunk` object per "data:" event (role first,
// then content, reasoning or tool-call deltas, a finish chunk) and "data: [DONE]";
// chat_completion_json builds the plain `chat.completion` answer some servers send
// instead. Every request is recorded.
// Threading: as FakeHttpServer; a ChatStream belongs to one thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace tolva::testing {

// One tool call of a chunk's delta or of a whole message; absent fields are left out.
struct ChatToolDelta {
  std::optional<int> index;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

class ChatStream {
 public:
  // Starts with the chunk that announces the assistant role.
  explicit ChatStream(std::string model = "test-model", std::string id = "chatcmpl-test");

  ChatStream& content(const std::string& text);
  // DeepSeek and vLLM send `reasoning_content`; OpenRouter and newer servers `reasoning`.
  ChatStream& reasoning_content(const std::string& text);
  ChatStream& reasoning(const std::string& text);
  // One chunk whose delta carries these tool-call fragments.
  ChatStream& tool_calls(const std::vector<ChatToolDelta>& calls);
  // A chunk with an empty delta and this finish reason ("stop", "tool_calls").
  ChatStream& finish(const std::string& reason);
  // A chunk made of this delta object as given.
  ChatStream& delta(const Json& delta);
  // An in-band failure: {"error": value}.
  ChatStream& error(const Json& value);
  // "data: [DONE]".
  ChatStream& done();
  // Any raw bytes, as one event of their own.
  ChatStream& raw(std::string bytes);

  // The events, one string each, in order.
  const std::vector<std::string>& events() const { return events_; }
  std::string body() const;
  // The whole stream as one event-stream answer, one chunk per event, optionally
  // stalling after the last one.
  ScriptedResponse response(bool stall = false) const;

 private:
  Json chunk(Json delta, const Json& finish_reason) const;

  std::string model_;
  std::string id_;
  std::vector<std::string> events_;
};

// A plain `chat.completion` answer with one choice; content null when absent.
Json chat_completion_json(const std::optional<std::string>& content, const std::vector<ChatToolDelta>& tool_calls = {},
                          const std::optional<std::string>& reasoning_content = std::nullopt,
                          const std::string& model = "test-model");

class FakeChatServer {
 public:
  // Requests go to {prefix}/chat/completions; "/v1" like most local servers.
  explicit FakeChatServer(std::string api_prefix = "/v1");

  FakeHttpServer& http() { return http_; }
  std::string chat_path() const { return prefix_ + "/chat/completions"; }
  // The server root (what a user would configure for a local server).
  std::string root_url() const { return http_.base_url(); }
  // The API root: the server root with the prefix.
  std::string api_root() const { return http_.base_url() + prefix_; }

  // Points LOCAL_BASE_URL and the base variables of the hosted vendors on this wire API
  // (DEEPSEEK_BASE_URL, ...) at the API root and unsets the proxy variables until the
  // returned object goes away.
  ScopedEnv environment() const;

  // Answers, one per request in order; the last one repeats.
  void reply(std::vector<ScriptedResponse> responses);
  void reply(const ChatStream& stream) { reply({stream.response()}); }

  std::vector<RecordedRequest> chat_requests() const;

 private:
  std::string prefix_;
  FakeHttpServer http_;
};

}  // namespace tolva::testing
