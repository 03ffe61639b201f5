#include "control/records.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace velmo::control {

namespace {

// Takes member key of j into out when present; a null member leaves out alone.
class Decoder {
 public:
  explicit Decoder(const nlohmann::json& j) : j_(j) {}

  void text(const char* key, std::string& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    if (!it->is_string()) return typeError(key, "string");
    out = it->get<std::string>();
  }
  void integer(const char* key, int64_t& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    if (it->is_number_unsigned()) {
      const uint64_t v = it->get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return rangeError(key);
      out = static_cast<int64_t>(v);
    } else if (it->is_number_integer()) {
      out = it->get<int64_t>();
    } else if (it->is_number_float()) {
      // The range is checked before the cast: a cast of a value beyond int64 is undefined.
      const double v = it->get<double>();
      if (!(v >= -0x1p63 && v < 0x1p63)) return rangeError(key);
      if (v != std::trunc(v)) return typeError(key, "int");
      out = static_cast<int64_t>(v);
    } else {
      typeError(key, "int");
    }
  }
  base::Status result() const {
    if (err_.empty()) return {};
    return base::Fail(err_);
  }

 private:
  void rangeError(const char* key) {
    if (err_.empty())
      err_ = fmt::format("json: cannot unmarshal number {} into field {} of type int64", j_[key].dump(), key);
  }
  void typeError(const char* key, const char* want) {
    if (err_.empty())
      err_ = fmt::format("json: cannot unmarshal {} into field {} of type {}", j_[key].type_name(), key, want);
  }
  const nlohmann::json& j_;
  std::string err_;
};

}  // namespace

base::Status DecodeOver(const nlohmann::json& j, DeviceReq& r) {
  if (!j.is_object())
    return base::Fail(fmt::format("json: cannot unmarshal {} into value of type DeviceReq", j.type_name()));
  Decoder d(j);
  d.text("address", r.Address);
  d.text("ca_path", r.CaPath);
  d.text("device_name", r.DeviceName);
  d.integer("id", r.Id);
  d.text("ip", r.Ip);
  d.text("ip_port", r.IpPort);
  d.integer("is_user", r.IsUser);
  d.integer("status", r.Status);
  d.integer("connected", r.Connected);
  d.integer("use_ca", r.UseCa);
  d.text("username", r.Username);
  d.text("password", r.Password);
  return d.result();
}

nlohmann::ordered_json ToJson(const DeviceReq& r) {
  nlohmann::ordered_json j;
  j["address"] = r.Address;
  j["ca_path"] = r.CaPath;
  j["device_name"] = r.DeviceName;
  j["id"] = r.Id;
  j["ip"] = r.Ip;
  j["ip_port"] = r.IpPort;
  j["is_user"] = r.IsUser;
  j["status"] = r.Status;
  j["connected"] = r.Connected;
  j["use_ca"] = r.UseCa;
  j["username"] = r.Username;
  j["password"] = r.Password;
  return j;
}

nlohmann::json ToJson(const Response& r) { return nlohmann::json{{"code", r.Code}, {"msg", r.Msg}, {"data", r.Data}}; }

base::Status DecodeOver(const nlohmann::json& j, Encryption& e) {
  if (!j.is_object())
    return base::Fail(fmt::format("json: cannot unmarshal {} into value of type Encryption", j.type_name()));
  Decoder d(j);
  d.text("key", e.Key);
  d.text("value", e.Value);
  return d.result();
}

}  // namespace velmo::control
