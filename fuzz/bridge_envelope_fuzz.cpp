// A frame from the page over the bridge: the envelope (name, payload,
// callbackId of any JSON type), the answers built around it, and the
// payload decoders of the messages that take one ("connect",
// "setting.get"/"setting.update", "logadd", "loglist").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "bridge/envelope.h"
#include "control/message.h"
#include "control/records.h"
#include "db/model/log.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bridge::Request req = bridge::ParseRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!req.fault.empty()) {
    (void)bridge::FaultFrame(req);
    return 0;
  }
  if (req.name.empty()) __builtin_trap();
  // The answers echo what the page sent: payload back, and as an error. The
  // payload goes through one of the two frames that carry it, by the input's
  // length: each copies and serialises the whole tree, the same walk twice.
  if (size % 2 == 0)
    (void)bridge::AnswerFrame(req, bridge::Reply{req.payload, std::nullopt});
  else
    (void)bridge::MessageFrame(req.name, req.payload);
  (void)bridge::AnswerFrame(req, bridge::Reply{nullptr, base::Error("refused")});

  const nlohmann::json& payload = req.payload;
  control::DeviceReq dev;
  (void)control::DecodeOver(payload, dev);
  (void)control::ToJson(dev).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  control::Encryption e;
  (void)control::DecodeOver(payload, e);
  (void)db::model::DecodeLog(payload.dump());
  (void)control::BuildLogQuery(payload);
  return 0;
}
