// NamedError: a failure that carries the kind name a reader is shown
// ("ValueError: path is required"), so a layer can report the kind of an error raised
// by a layer it must not depend on. Plain value type; safe from any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace tolva {

class NamedError : public std::runtime_error {
 public:
  NamedError(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

}  // namespace tolva
