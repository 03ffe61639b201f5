// A DTLS datagram from the gateway: what it is by its type byte, a data
// record's packet cut out in place and the frame built back from it; then
// the same bytes through the record reader (DtlsRecords::Open) with each
// AES-GCM engine, which must answer alike, and as a plaintext sealed by one
// engine and opened by the other, intact and with one bit changed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "dtls/record.h"
#include "proto/payload_pool.h"
#include "vpn/dtls.h"

using namespace velmo;

namespace {

using Opened = dtls::DtlsRecords::Opened;

dtls::GcmKey fuzzKey() {
  dtls::GcmKey k;
  k.keyLen = 32;
  for (size_t i = 0; i < k.keyLen; ++i) k.key[i] = static_cast<uint8_t>(i + 1);
  k.salt = {9, 8, 7, 6};
  return k;
}

// Both directions share the key, so a layer opens what it sealed.
std::unique_ptr<dtls::DtlsRecords> layer(dtls::AesGcmEngine engine) {
  static const dtls::GcmKey key = fuzzKey();
  return dtls::DtlsRecords::WithKeys(key, key, 1, 1, 0, engine);
}

void same(const dtls::DtlsRecords::Result& a, std::span<const uint8_t> outA, const dtls::DtlsRecords::Result& b,
          std::span<const uint8_t> outB) {
  if (a.what != b.what || a.consumed != b.consumed) __builtin_trap();
  if (a.what == Opened::Record &&
      (a.type != b.type || a.length != b.length || std::memcmp(outA.data(), outB.data(), a.length) != 0))
    __builtin_trap();
}

void recordReader(const uint8_t* data, size_t size) {
  auto openssl = layer(dtls::AesGcmEngine::OpenSsl);
  auto ipsecMb = layer(dtls::AesGcmEngine::IpsecMb);  // null where it is not usable
  if (openssl == nullptr) __builtin_trap();
  std::vector<uint8_t> outA(proto::kPayloadSize), outB(proto::kPayloadSize);

  // The datagram record by record, as the connection reads it.
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    const auto a = openssl->Open(rest, outA);
    if (ipsecMb != nullptr) same(a, outA, ipsecMb->Open(rest, outB), outB);
    if (a.what == Opened::Broken) break;
    if (a.consumed == 0 || a.consumed > rest.size()) __builtin_trap();
    rest = rest.subspan(a.consumed);
  }

  // The input as a plaintext, sealed by libipsec-mb (where usable), opened by OpenSSL.
  auto sealer = layer(ipsecMb != nullptr ? dtls::AesGcmEngine::IpsecMb : dtls::AesGcmEngine::OpenSsl);
  auto opener = layer(dtls::AesGcmEngine::OpenSsl);
  std::vector<uint8_t> rec(size + dtls::kDtlsSealOverhead);
  if (sealer->Seal(dtls::kRecordApplicationData, {data, size}, rec.data()) != rec.size()) __builtin_trap();
  std::vector<uint8_t> bad = rec;
  const size_t at = size == 0 ? 0 : data[0] % bad.size();
  bad[at] ^= static_cast<uint8_t>(1 << (size % 8));
  if (opener->Open(bad, outA).what == Opened::Record) __builtin_trap();
  const auto r = opener->Open(rec, outA);
  if (r.what != Opened::Record || r.length != size || r.consumed != rec.size() ||
      std::memcmp(outA.data(), data, size) != 0)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > proto::kPayloadSize) return 0;  // one datagram fills at most one record
  proto::Payload* p = proto::PoolGet();
  std::memcpy(p->data(), data, size);
  p->len = static_cast<uint32_t>(size);
  vpn::DtlsFrame kind = vpn::classifyDtlsFrame(p->bytes());
  if ((kind == vpn::DtlsFrame::Empty) != (size == 0)) __builtin_trap();
  if (kind == vpn::DtlsFrame::Data) {
    vpn::unframeDtlsData(*p);
    if (p->len != size - 1 || std::memcmp(p->data(), data + 1, p->len) != 0) __builtin_trap();
    p->Type = proto::kTypeData;
    uint8_t spare = 0;
    auto frame = vpn::frameDtlsRecord(*p, spare);
    if (frame.size() != size || std::memcmp(frame.data(), data, size) != 0) __builtin_trap();
  }
  proto::PoolPut(p);
  recordReader(data, size);
  return 0;
}
