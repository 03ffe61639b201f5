// The bridge's message envelope, both directions, as pure functions.
//
//   page → core  {"name":"connect","payload":{…},"callbackId":3}
//   core → page  {"name":"connect.callback","payload":{…},"callbackId":3}
//                {"name":"error","payload":{"code":0,"msg":"…","data":null},"callbackId":3}
//                {"name":"connect.info","payload":{…}}              (unprompted)
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmo::bridge {

// One frame from the page. When fault is not empty the frame cannot be
// handled; callbackId is still kept when the frame carried one.
struct Request {
  std::string name;
  nlohmann::json payload;     // null when left out
  nlohmann::json callbackId;  // null when the page registered no callback
  std::string fault;
};

// What the message layer answers. With error set the answer is named
// "error"; a null payload is then filled with the error reply.
struct Reply {
  nlohmann::json payload;
  std::optional<base::Error> error;
};

// Called once per request, on a task of its own; may block (a "connect" does).
using Dispatcher = std::function<Reply(const std::string& name, const nlohmann::json& payload)>;

Request ParseRequest(std::string_view text);

// The error reply of the message protocol: {"code":0,"msg":text,"data":null}.
nlohmann::json ErrorPayload(std::string_view text);

// The answer to a request: "<name>.callback" or "error", with its callbackId.
std::string AnswerFrame(const Request& req, const Reply& reply);
// The "error" answer to a frame that could not be handled.
std::string FaultFrame(const Request& req);
// A message the core sends on its own (no callbackId).
std::string MessageFrame(std::string_view name, const nlohmann::json& payload);

// Answers every name as the message protocol answers names it does not
// know: code 200, empty msg, null data. Used until the message layer is set.
Reply DefaultDispatch(const std::string& name, const nlohmann::json& payload);

}  // namespace velmo::bridge
