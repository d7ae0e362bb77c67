#include "support/local_vendor.h"

#include <algorithm>

namespace tolva::testing {

namespace {

bool system_contains(const Json& body, const std::string& marker) {
  for (const auto& m : json_text::get_array(body, "messages")) {
    if (json_text::get_string(m, "role") == "system" &&
        json_text::get_string(m, "content").find(marker) != std::string::npos)
      return true;
  }
  return false;
}

std::string last_user_text(const Json& body) {
  std::string text;
  for (const auto& m : json_text::get_array(body, "messages")) {
    if (json_text::get_string(m, "role") == "user") text = json_text::get_string(m, "content");
  }
  return text;
}

bool starts_with_prefix(const Json& body, const std::string& prefix) {
  return !prefix.empty() && last_user_text(body).rfind(prefix, 0) == 0;
}

}  // namespace

LocalVendor::LocalVendor(std::string title) : title_(std::move(title)) {
  server_.http().route_handler("POST", server_.chat_path(), [this](const RecordedRequest& r) {
    Json body = r.json();
    std::lock_guard<std::mutex> lock(mu_);
    if (!body.contains("tools")) {
      if (!script_answers_.empty() && starts_with_prefix(body, script_prefix_)) {
        return script_answers_.at(std::min(script_next_++, script_answers_.size() - 1));
      }
      for (const auto& [marker, reply] : aux_answers_) {
        if (system_contains(body, marker)) return ScriptedResponse::json(200, chat_completion_json(reply));
      }
      return ScriptedResponse::json(200, chat_completion_json(title_));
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

std::vector<Json> LocalVendor::turn_requests() {
  std::vector<Json> out;
  for (const auto& r : server_.http().requests()) {
    Json body = r.json();
    if (body.contains("tools")) out.push_back(body);
  }
  return out;
}

void LocalVendor::aux_script(std::string prefix, std::vector<ScriptedResponse> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  script_prefix_ = std::move(prefix);
  script_answers_ = std::move(answers);
  script_next_ = 0;
}

std::vector<Json> LocalVendor::aux_script_requests() {
  std::string prefix;
  {
    std::lock_guard<std::mutex> lock(mu_);
    prefix = script_prefix_;
  }
  std::vector<Json> out;
  for (const auto& r : server_.http().requests()) {
    Json body = r.json();
    if (!body.contains("tools") && starts_with_prefix(body, prefix)) out.push_back(body);
  }
  return out;
}

void LocalVendor::aux_answer(std::string marker, std::string reply) {
  std::lock_guard<std::mutex> lock(mu_);
  aux_answers_.emplace_back(std::move(marker), std::move(reply));
}

std::vector<Json> LocalVendor::aux_requests(const std::string& marker) {
  std::vector<Json> out;
  for (const auto& r : server_.http().requests()) {
    Json body = r.json();
    if (!body.contains("tools") && system_contains(body, marker)) out.push_back(body);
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
