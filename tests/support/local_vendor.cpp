#include "support/local_vendor.h"

#include <algorithm>

namespace tolva::testing {

namespace {

std::string last_user_text(const Json& body) {
  std::string text;
  const Json* messages = json_text::find(body, "messages");
  if (!messages || !messages->is_array()) return text;
  for (const auto& m : *messages) {
    if (json_text::get_string(m, "role") == "user") text = json_text::get_string(m, "content");
  }
  return text;
}

}  // namespace

LocalVendor::LocalVendor(std::string title) : title_(std::move(title)) {
  server_.http().route_handler("POST", server_.chat_path(), [this](const RecordedRequest& r) {
    Json body = r.json();
    std::lock_guard<std::mutex> lock(mu_);
    if (!body.contains("tools")) {
      if (aux_answers_.empty() || aux_prefix_.empty() || last_user_text(body).rfind(aux_prefix_, 0) != 0) {
        return ScriptedResponse::json(200, chat_completion_json(title_));
      }
      return aux_answers_.at(std::min(aux_next_++, aux_answers_.size() - 1));
    }
    if (turn_answers_.empty()) return ScriptedResponse::json(500, Json{{"error", "no answer scripted"}});
    size_t i = std::min(next_++, turn_answers_.size() - 1);
    return turn_answers_.at(i);
  });
}

void LocalVendor::answers(std::vector<ScriptedResponse> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  turn_answers_ = std::move(answers);
  next_ = 0;
}

void LocalVendor::aux_answers(std::string prefix, std::vector<ScriptedResponse> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  aux_prefix_ = std::move(prefix);
  aux_answers_ = std::move(answers);
  aux_next_ = 0;
}

std::vector<Json> LocalVendor::aux_requests() {
  std::string prefix;
  {
    std::lock_guard<std::mutex> lock(mu_);
    prefix = aux_prefix_;
  }
  std::vector<Json> out;
  for (const auto& r : server_.http().requests()) {
    Json body = r.json();
    if (!body.contains("tools") && !prefix.empty() && last_user_text(body).rfind(prefix, 0) == 0) out.push_back(body);
  }
  return out;
}

std::vector<Json> LocalVendor::turn_requests() {
  std::vector<Json> out;
  for (const auto& r : server_.http().requests()) {
    Json body = r.json();
    if (body.contains("tools")) out.push_back(body);
  }
  return out;
}

Json local_prompt(const std::string& session_id, const std::string& message, const LocalVendor& vendor) {
  return Json{{"sessionId", session_id},
              {"message", message},
              {"provider", "local"},
              {"model", "test-model"},
              {"localBaseUrl", vendor.api_root()}};
}

}  // namespace tolva::testing
