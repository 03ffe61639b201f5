// DTLS 1.2 AES-GCM records sealed and opened by the program itself once the
// handshake is done, with the keys OpenSSL's handshake agreed: the TLS 1.2
// key expansion of the session's master secret, nonces of a 4-byte salt and
// the record's epoch and sequence number, the standard 13-byte record header
// and a 64-record replay window.
//
// OpenSSL's own record layer copies each record in and out of its buffers,
// needs one lock for both directions of a connection and looks its cipher
// parameters up by name for every record; sealing here costs the cipher and
// little else and needs no lock shared with the reader.
//
// Taking over is safe once the peer has finished its handshake: then OpenSSL
// never writes again (its retransmissions answer a peer still in the
// handshake), so the two never use one sequence number with one key. The
// connection proves it when the first application record of the peer
// arrives; until then OpenSSL seals and opens everything.
//
//   handshake (OpenSSL) ─► Watch sees each record header ─► peer's first data record
//        ─► DtlsRecords::Take(ssl, watch) ─► Sealer::Seal / Opener::Open
//
// The cipher itself is the process's AES-GCM engine (aes_gcm.h).
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "vpn/aes_gcm.h"

namespace velmo::vpn {

inline constexpr size_t kDtlsRecordHeader = 13;
inline constexpr size_t kGcmExplicitNonce = 8;
inline constexpr size_t kGcmTag = 16;
// What sealing adds to a plaintext.
inline constexpr size_t kDtlsSealOverhead = kDtlsRecordHeader + kGcmExplicitNonce + kGcmTag;

inline constexpr uint8_t kRecordAlert = 21;
inline constexpr uint8_t kRecordApplicationData = 23;

// The record headers OpenSSL writes and reads, from its message callback:
// where its sequence numbers stand when the program takes over.
struct DtlsRecordWatch {
  // The newest epoch written and the highest sequence number used in it.
  bool wrote = false;
  uint16_t writeEpoch = 0;
  uint64_t writeSeq = 0;
  // The header of the last record read: after a read that returned data,
  // the record that was authenticated.
  uint16_t readEpoch = 0;
  uint64_t readSeq = 0;

  // Installs the callback; the watch must outlive ssl's use of it.
  void Attach(SSL* ssl);
};

// One direction's AES-GCM key and salt.
struct GcmKey {
  std::array<uint8_t, 32> key{};
  size_t keyLen = 0;
  std::array<uint8_t, 4> salt{};
  ~GcmKey();
};

// Seals records with one direction's key, one thread at a time; the caller
// gives each record its epoch and a sequence number never used before.
class Sealer {
 public:
  explicit Sealer(const GcmKey& k, AesGcmEngine engine = DefaultAesGcmEngine());
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  bool ok() const { return gcm_ != nullptr; }

  // The record of type and plaintext with that epoch and sequence number at
  // out, which holds plaintext.size() + kDtlsSealOverhead bytes; its size,
  // 0 when the cipher failed.
  size_t Seal(uint16_t epoch, uint64_t seq, uint8_t type, std::span<const uint8_t> plaintext, uint8_t* out);

 private:
  std::unique_ptr<AesGcm> gcm_;
  std::array<uint8_t, 4> salt_{};
};

class DtlsRecords {
 public:
  // The keys of ssl's finished handshake; the client's or the server's half
  // seals. Fails for a suite other than AES-GCM or when the watch saw no
  // record written in an epoch after the handshake's.
  static base::Result<std::unique_ptr<DtlsRecords>> Take(SSL* ssl, bool client, const DtlsRecordWatch& watch);
  // What Take makes, from keys given (tests, fuzzing): records sealed in
  // epoch from nextSeq on, and opened in epoch with every sequence number up
  // to readSeq counted as seen; null when the engine is not usable.
  static std::unique_ptr<DtlsRecords> WithKeys(const GcmKey& write, const GcmKey& read, uint16_t epoch,
                                               uint64_t nextSeq, uint64_t readSeq,
                                               AesGcmEngine engine = DefaultAesGcmEngine());
  ~DtlsRecords();
  DtlsRecords(const DtlsRecords&) = delete;
  DtlsRecords& operator=(const DtlsRecords&) = delete;

  // ---- the sending half: one thread at a time ----
  // A record of type with the next sequence number at out, as Sealer::Seal;
  // 0 also when the 48-bit sequence space is spent.
  size_t Seal(uint8_t type, std::span<const uint8_t> plaintext, uint8_t* out);

  // ---- the receiving half: one thread ----
  enum class Opened {
    Record,   // type and plaintext are set
    Dropped,  // not this epoch's, failed its check, or seen before: skip consumed bytes
    TooLong,  // authentic, but longer than out: skip it
    Broken,   // the datagram's rest is no record at all
  };
  struct Result {
    Opened what = Opened::Broken;
    uint8_t type = 0;
    size_t length = 0;    // plaintext bytes in out
    size_t consumed = 0;  // bytes of data the record took
  };
  // The first record of data (a datagram, or what is left of it),
  // decrypted into out.
  Result Open(std::span<const uint8_t> data, std::span<uint8_t> out);

 private:
  DtlsRecords() = default;
  bool fresh(uint64_t seq) const;
  void saw(uint64_t seq);

  GcmKey writeKey_;
  GcmKey readKey_;
  uint16_t writeEpoch_ = 0;
  uint64_t nextSeq_ = 0;
  std::unique_ptr<Sealer> sealer_;

  uint16_t readEpoch_ = 0;
  std::unique_ptr<AesGcm> open_;
  uint64_t highest_ = 0;  // highest sequence number accepted
  uint64_t window_ = 0;   // bit i: highest_ - i accepted
};

}  // namespace velmo::vpn
