// The CONNECT answer as the tunnel reads it: the header table into the
// tunnel record, then every check that runs before the host is touched
// (address, MTU, DTLS port, split entries) and the record's status form.
#include <cstddef>
#include <cstdint>
#include <span>

#include "byte_stream.h"
#include "logger/logger.h"
#include "proto/buf_reader.h"
#include "proto/http.h"
#include "session/session.h"
#include "utils/ip_mask.h"
#include "utils/ipv4.h"
#include "vpn/dtls.h"
#include "vpn/tunnel_values.h"

using namespace velmo;

// Every record freed writes an info line with the pool's counters (nothing
// from the input): a write to stderr per run, some 7 % of the time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::Get().SetLevel(logger::Level::Warn);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteStream s(std::span(data, size), fuzz::StepFor(size));
  proto::BufReader r(&s);
  auto resp = proto::ReadResponseHead(r);
  if (!resp) return 0;
  auto answered = session::ReadGrant(resp->Header, "198.51.100.7");
  const int announced = answered.MTU;
  auto granted = vpn::CompleteGrant(std::move(answered), {"203.0.113.1:443", "", ""});
  if (!granted) return 0;
  int mtu = granted->MTU;
  if (mtu != vpn::FitMTU(announced)) __builtin_trap();
  if (mtu > 0 && (mtu < vpn::kMinTunnelMTU || mtu > vpn::kMaxTunnelMTU)) __builtin_trap();
  auto cs = session::Sess.MakeConnSession(std::move(*granted));
  (void)vpn::dtlsPort(cs->Granted.DTLSPort);
  (void)vpn::DtlsResumable(*cs);
  for (const auto* list : {&cs->Granted.SplitInclude, &cs->Granted.SplitExclude}) {
    for (const auto& entry : *list) {
      if (auto p = utils::ParseSplitEntry(entry); p && (p->length < 0 || p->length > 32)) __builtin_trap();
      (void)utils::IpMaskToCIDR(entry);
    }
  }
  for (const auto& dns : cs->Granted.DNS) (void)utils::IPv4::Parse(dns);
  (void)cs->ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
