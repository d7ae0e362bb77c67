// A fake `local` vendor for whole-turn protocol tests: an OpenAI-compatible server on
// 127.0.0.1 that tells the title call (no tools offered) from the turn's own calls
// and answers each kind from its own script; an auxiliary task may have a script of
// its own, told apart by its prompt. Threading: as FakeHttpServer.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "support/fake_chat_server.h"

namespace tolva::testing {

class LocalVendor {
 public:
  // Title calls get a plain answer with `title`.
  explicit LocalVendor(std::string title = "Greeting the user");
  // Answers of the turn's calls (those offering tools), in order; the last repeats.
  void answers(std::vector<ScriptedResponse> answers);
  // Calls without tools whose last user message starts with `prefix` (an auxiliary
  // task's prompt) get these answers in order instead of the title; the last repeats.
  void aux_answers(std::string prefix, std::vector<ScriptedResponse> answers);
  // Bodies of the turn's calls, in order.
  std::vector<Json> turn_requests();
  // Bodies of the calls answered from aux_answers, in order.
  std::vector<Json> aux_requests();
  std::string api_root() const { return server_.api_root(); }
  FakeChatServer& server() { return server_; }

 private:
  std::string title_;
  std::mutex mu_;
  std::vector<ScriptedResponse> turn_answers_;
  size_t next_ = 0;
  std::string aux_prefix_;
  std::vector<ScriptedResponse> aux_answers_;
  size_t aux_next_ = 0;
  // Last, so it is destroyed first: its handler threads use the members above.
  FakeChatServer server_;
};

// chat/prompt params for the vendor: provider local, model "test-model", its address.
Json local_prompt(const std::string& session_id, const std::string& message, const LocalVendor& vendor);

}  // namespace tolva::testing
