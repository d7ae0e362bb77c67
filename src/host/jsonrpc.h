// JSON-RPC 2.0 frames and the error that handlers throw to choose their error answer.
// Pure value types and builders; safe from any thread.
#pragma once

#include <functional>

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tolva::host {

inline constexpr const char* JSONRPC_VERSION = "2.0";

// Standard and system error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
inline constexpr int NOT_FOUND = -32004;
inline constexpr int OPERATION_FAILED = -32000;

// Thrown by a handler to answer with this exact error. `data` is left out of the
// frame when it is null.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, std::string message, Json data = nullptr)
      : std::runtime_error(message), code_(code), message_(std::move(message)), data_(std::move(data)) {}
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const Json& data() const { return data_; }

 private:
  int code_;
  std::string message_;
  Json data_;
};

// Shorthands for the errors handlers raise most.
inline RpcError invalid_params(std::string message) { return RpcError(INVALID_PARAMS, std::move(message)); }
inline RpcError not_found(std::string message) { return RpcError(NOT_FOUND, std::move(message)); }

Json success_frame(const Json& id, Json result);
Json error_frame(const Json& id, int code, const std::string& message, const Json& data = nullptr);
// `params` is left out when null.
Json notification_frame(const std::string& method, const Json& params);
// `params` is always present, null when there are none.
Json request_frame(int64_t id, const std::string& method, const Json& params);

// The id text to echo for a request whose id member reads `raw` and parses as `id`:
// the sender's own text for a number whose value would print differently (beyond 64
// bits, an exponent, trailing zeros), else empty (the value prints as sent).
std::string echoed_id_text(const Json& id, std::string_view raw);
// The wire form of `frame` with its "id" member written as `id_text` (empty: as is).
std::string frame_wire_text(const Json& frame, std::string_view id_text);
// The same text handed to `put` in pieces of about `piece` bytes as it is made, so a
// large frame is never held whole as text.
void write_frame_pieces(const Json& frame, std::string_view id_text, size_t piece,
                        const std::function<void(std::string_view)>& put);

}  // namespace tolva::host
