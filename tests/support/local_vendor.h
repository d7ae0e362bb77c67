// A fake `local` vendor for whole-turn protocol tests: an OpenAI-compatible server on
// 127.0.0.1 that tells the title call (no tools offered) from the turn's own calls
// and answers each kind from its own script; auxiliary calls (no tools either) whose
// system text holds a marker get their own answer, and one auxiliary task may have a
// script of its own, told apart by its prompt. Threading: as FakeHttpServer.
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
  void aux_script(std::string prefix, std::vector<ScriptedResponse> answers);
  // Bodies of the calls answered from aux_script, in order.
  std::vector<Json> aux_script_requests();
  // Bodies of the turn's calls, in order.
  std::vector<Json> turn_requests();
  // Calls without tools whose system message contains `marker` are answered `reply`
  // (the title answer otherwise).
  void aux_answer(std::string marker, std::string reply);
  // Bodies of the calls without tools whose system message contains `marker`.
  std::vector<Json> aux_requests(const std::string& marker);
  std::string api_root() const { return server_.api_root(); }
  FakeChatServer& server() { return server_; }

 private:
  std::string title_;
  std::mutex mu_;
  std::vector<ScriptedResponse> turn_answers_;
  size_t next_ = 0;
  std::vector<std::pair<std::string, std::string>> aux_answers_;  // (marker, reply)
  std::string script_prefix_;
  std::vector<ScriptedResponse> script_answers_;
  size_t script_next_ = 0;
  // Last, so it is destroyed first: its handler threads use the members above.
  FakeChatServer server_;
};

// chat/prompt params for the vendor: provider local, model "test-model", its address.
Json local_prompt(const std::string& session_id, const std::string& message, const LocalVendor& vendor);

}  // namespace tolva::testing
