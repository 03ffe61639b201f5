#include "bridge/envelope.h"

namespace velmo::bridge {

namespace {

// Payloads carry system texts that need not be valid UTF-8; replace rather than throw.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Nesting deeper than any message of the protocol. Copying and freeing a
// parsed tree recurses once per level, and the server's threads have small
// stacks, so deeper text is refused before it is parsed.
constexpr int kMaxDepth = 32;

bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Request ParseRequest(std::string_view text) {
  Request req;
  if (nestedTooDeep(text)) {
    req.fault = "invalid message: nested too deep";
    return req;
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    req.fault = "invalid message";
    return req;
  }
  if (auto it = j.find("callbackId"); it != j.end()) req.callbackId = *it;
  auto name = j.find("name");
  if (name == j.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    req.fault = "invalid message: no name";
    return req;
  }
  req.name = name->get<std::string>();
  if (auto it = j.find("payload"); it != j.end()) req.payload = std::move(*it);
  return req;
}

nlohmann::json ErrorPayload(std::string_view text) {
  return nlohmann::json{{"code", 0}, {"msg", std::string(text)}, {"data", nullptr}};
}

std::string AnswerFrame(const Request& req, const Reply& reply) {
  nlohmann::json out;
  if (reply.error) {
    out["name"] = "error";
    out["payload"] = reply.payload.is_null() ? ErrorPayload(reply.error->text()) : reply.payload;
  } else {
    out["name"] = req.name + ".callback";
    if (!reply.payload.is_null()) out["payload"] = reply.payload;  // left out when empty
  }
  if (!req.callbackId.is_null()) out["callbackId"] = req.callbackId;
  return dump(out);
}

std::string FaultFrame(const Request& req) {
  nlohmann::json out{{"name", "error"}, {"payload", ErrorPayload(req.fault)}};
  if (!req.callbackId.is_null()) out["callbackId"] = req.callbackId;
  return dump(out);
}

std::string MessageFrame(std::string_view name, const nlohmann::json& payload) {
  nlohmann::json out{{"name", std::string(name)}};
  if (!payload.is_null()) out["payload"] = payload;
  return dump(out);
}

Reply DefaultDispatch(const std::string&, const nlohmann::json&) {
  return Reply{nlohmann::json{{"code", 200}, {"msg", ""}, {"data", nullptr}}, std::nullopt};
}

}  // namespace velmo::bridge
