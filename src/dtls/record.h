// DTLS 1.2 AES-GCM records sealed and opened by the program itself once the
// handshake is done, with the keys OpenSSL's handshake agreed: the TLS 1.2
// key expansion of the session's master secret, nonces of a 4-byte salt and
// the record's epoch and sequence number, the standard 13-byte record header
// and a 256-record replay window.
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
// Several threads may seal at once (one worker per TUN queue): each has a
// Sealer of its own (NewSealer), takes a run of sequence numbers from the
// one counter (Reserve) and sends its run only when every run reserved
// before it is out (WaitTurn, Done), so the wire keeps rising numbers and
// the peer's window, even OpenSSL's 64 records, drops nothing. The window
// here is 256 records wide: four queues of 64 records in flight.
//
// The cipher itself is the process's AES-GCM engine (aes_gcm.h).
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "dtls/aes_gcm.h"

namespace velmo::dtls {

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

// The replay window: the highest sequence number accepted and the 256
// before it, one bit each, kept in a ring indexed by the number.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 256;
  // Every number up to highest counts as seen.
  explicit ReplayWindow(uint64_t highest = 0);
  // True when seq is new and inside the window.
  bool Fresh(uint64_t seq) const;
  // Marks an authentic seq as seen (Fresh first).
  void Saw(uint64_t seq);

 private:
  bool bit(uint64_t seq) const { return (bits_[(seq % kSize) / 64] >> (seq % 64)) & 1; }
  uint64_t highest_;
  std::array<uint64_t, kSize / 64> bits_;
};

// Runs of sequence numbers for several sealing threads, and their order on
// the wire: a run goes out only after every run reserved before it.
class SeqTurns {
 public:
  explicit SeqTurns(uint64_t next) : next_(next), sent_(next) {}
  // The first of n numbers never handed out before.
  uint64_t Reserve(size_t n) { return next_.fetch_add(n, std::memory_order_relaxed); }
  // Waits until every run reserved before first has gone (or was given up);
  // false once Abort was called. The caller then calls Done all the same.
  bool WaitTurn(uint64_t first) const;
  // The run [first, first + n) has gone or was given up: the next may go.
  // Only after WaitTurn(first), or for a run no one waits behind.
  void Done(uint64_t first, size_t n);
  // Ends every wait, now and later (the connection is closing).
  void Abort();

 private:
  static constexpr uint64_t kAborted = UINT64_MAX;
  std::atomic<uint64_t> next_;
  std::atomic<uint64_t> sent_;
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

  // ---- the sending half ----
  // A record of type with the next sequence number at out, as Sealer::Seal;
  // 0 also when the 48-bit sequence space is spent. One thread at a time;
  // it takes its number's turn after the runs reserved before it (Turns).
  size_t Seal(uint8_t type, std::span<const uint8_t> plaintext, uint8_t* out);
  // For several sealing threads: a sealer of this direction's key each, the
  // numbers and their turns from Turns, each record sealed by SealAt.
  std::unique_ptr<Sealer> NewSealer() const;
  SeqTurns& Turns() { return turns_; }
  // The record with number seq (from Turns().Reserve) by s; 0 as Seal.
  size_t SealAt(Sealer& s, uint64_t seq, uint8_t type, std::span<const uint8_t> plaintext, uint8_t* out) const;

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
  DtlsRecords(uint64_t nextSeq, uint64_t readSeq) : turns_(nextSeq), window_(readSeq) {}

  GcmKey writeKey_;
  GcmKey readKey_;
  uint16_t writeEpoch_ = 0;
  SeqTurns turns_;
  std::unique_ptr<Sealer> sealer_;
  AesGcmEngine engine_ = AesGcmEngine::OpenSsl;

  uint16_t readEpoch_ = 0;
  std::unique_ptr<AesGcm> open_;
  ReplayWindow window_;
};

}  // namespace velmo::dtls
