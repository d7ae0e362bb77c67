#include "pipeline/turn_services.h"

namespace tolva::pipeline {

void HeadlessKeys::remember(const std::optional<std::string>& openai_key, const std::optional<std::string>& exa_key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (openai_key && !openai_key->empty()) openai_ = openai_key;
  if (exa_key && !exa_key->empty()) exa_ = exa_key;
}

std::optional<std::string> HeadlessKeys::openai_key() const {
  std::lock_guard<std::mutex> lock(mu_);
  return openai_;
}

std::optional<std::string> HeadlessKeys::exa_key() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exa_;
}

}  // namespace tolva::pipeline
