// Errors the store raises for callers to map: a named record that does not exist
// (handlers answer -32004 with the message) and an argument the operation refuses
// (handlers answer -32602 with the message). The layers above the store raise the same
// two for a request value they refuse, so that no layer below the handlers needs to
// know the protocol. Database failures are sql::DatabaseError. Plain value types, safe
// from any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace tolva::store {

// "Session not found: {id}", "Todo not found: {id}".
class NotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Cannot branch an empty session", "Memory content is required.", ...
class InvalidArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline NotFoundError session_not_found(const std::string& id) { return NotFoundError("Session not found: " + id); }

}  // namespace tolva::store
