#include "host/jsonrpc.h"

namespace tolva::host {

Json success_frame(const Json& id, Json result) {
  Json frame = Json::object();
  frame["jsonrpc"] = JSONRPC_VERSION;
  frame["id"] = id;
  frame["result"] = std::move(result);
  return frame;
}

Json error_frame(const Json& id, int code, const std::string& message, const Json& data) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  if (!data.is_null()) error["data"] = data;
  Json frame = Json::object();
  frame["jsonrpc"] = JSONRPC_VERSION;
  frame["id"] = id;
  frame["error"] = std::move(error);
  return frame;
}

Json notification_frame(const std::string& method, const Json& params) {
  Json frame = Json::object();
  frame["jsonrpc"] = JSONRPC_VERSION;
  frame["method"] = method;
  if (!params.is_null()) frame["params"] = params;
  return frame;
}

Json request_frame(int64_t id, const std::string& method, const Json& params) {
  Json frame = Json::object();
  frame["jsonrpc"] = JSONRPC_VERSION;
  frame["id"] = id;
  frame["method"] = method;
  frame["params"] = params;
  return frame;
}

std::string echoed_id_text(const Json& id, std::string_view raw) {
  if (!id.is_number() || raw.empty()) return {};
  // Only a single number token, so nothing but the sender's digits reaches the wire.
  for (char c : raw) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) return {};
  }
  auto reparsed = json_text::parse(raw);
  if (!reparsed || !reparsed->is_number() || *reparsed != id) return {};
  if (json_text::wire(id) == raw) return {};
  return std::string(raw);
}

void write_frame_pieces(const Json& frame, std::string_view id_text, size_t piece,
                        const std::function<void(std::string_view)>& put) {
  auto dump = [&](const Json& value) {
    json_text::dump_chunks(value, json_text::Form::Wire, piece, [&](std::string& bytes, bool) { put(bytes); });
  };
  if (id_text.empty() || !frame.is_object()) {
    dump(frame);
    return;
  }
  put("{");
  bool first = true;
  for (const auto& [key, value] : frame.items()) {
    if (!first) put(",");
    first = false;
    put(json_text::wire(Json(key)));
    put(":");
    if (key == "id") {
      put(id_text);
    } else {
      dump(value);
    }
  }
  put("}");
}

std::string frame_wire_text(const Json& frame, std::string_view id_text) {
  std::string out;
  write_frame_pieces(frame, id_text, 64 * 1024, [&out](std::string_view bytes) { out.append(bytes); });
  return out;
}

}  // namespace tolva::host
