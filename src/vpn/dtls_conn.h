// The client's DTLS 1.2 connection to the gateway: OpenSSL over a connected
// UDP socket, resuming the session the tunnel request set up.
//
//   SessionStore{id, secret} ─► SSL_SESSION (id, master key, cipher, DTLS 1.2)
//        ─► ClientHello with that id ─► abbreviated handshake ─► records
//
// One Read is one record's plaintext, one Write one record (proto::Stream);
// WriteBatch sends several records, one datagram each, in one system call.
// One reader thread and one writer thread may use a connection at once; an
// OpenSSL connection is not safe for that, so every SSL call runs under one
// lock. Once the handshake is done the socket is kept out of OpenSSL: the
// reader takes datagrams in batches (RecvBatch) and feeds them to the SSL
// object one at a time, the writer collects the records OpenSSL makes and
// sends them together (SendBatch). The lock then covers only the crypto,
// never a system call, and each side waits for the socket outside it. With
// the receive offload (UDP GRO) one message of the batch holds a whole
// segmented send of the gateway; the inbox hands its datagrams out one by one.
//
// Once the gateway's first data record arrives the connection seals and
// opens its records itself (DtlsRecords): the writer no longer takes the
// lock, the reader decrypts straight from the inbox into the caller's
// buffer, and OpenSSL is not called again. VELMO_OPENSSL_RECORDS=1 keeps
// OpenSSL's record layer throughout (the benchmark's comparison).
//
//   socket ─RecvBatch─► inbox ─► [lock: SSL_read] ─► Read
//   WriteBatch ─► [lock: SSL_write] ─► outbox ─SendBatch─► socket
//   after the take-over:
//   socket ─RecvBatch─► inbox ─► Open ─► Read
//   WriteBatch ─► [sealing lock: Seal] ─► outbox ─SendBatch─► socket
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "base/error.h"
#include "dtls/record.h"
#include "proto/stream.h"
#include "sync/short_lock.h"
#include "utils/platform.h"

namespace velmo::vpn {

// The one DTLS session the client can resume: the id the gateway announced
// and the master secret the client sent.
struct StoredSession {
  std::vector<uint8_t> ID;
  std::vector<uint8_t> Secret;
};

// The DTLS client's resumption store: holds exactly one session. Get returns
// it whatever the key; Set and Del accept and change nothing, so a session
// the gateway hands out in a full handshake is never kept.
class SessionStore {
 public:
  explicit SessionStore(StoredSession s) : sess(std::move(s)) {}
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;
  ~SessionStore();

  base::Result<StoredSession> Get(std::string_view key) const;
  base::Status Set(std::string_view key, const StoredSession& s);
  base::Status Del(std::string_view key);

 private:
  StoredSession sess;
};

// DTLSId text → session id bytes: hexadecimal digits of either case, up to
// the first other character; a trailing unpaired digit is dropped.
std::vector<uint8_t> decodeDTLSId(std::string_view text);

struct DtlsDialConfig {
  std::string Address;  // the gateway's IPv4 address, dotted
  uint16_t Port = 0;
  // The gateway's X-DTLS12-CipherSuite: the cipher of the resumed session
  // and the choice of the second suite offered.
  std::string GatewaySuite;
  // A full handshake (the gateway declined to resume) is verified against
  // the system roots plus CAFile and against VerifyHost, unless skipped.
  bool InsecureSkipVerify = false;
  std::string VerifyHost;
  std::string CAFile;
  std::chrono::milliseconds HandshakeTimeout{5000};
  // The reader's silence limit (0: the tunnel's DTLS read deadline), and how
  // long each of the probes sent after it waits for an answer.
  std::chrono::milliseconds ReadDeadline{0};
  std::chrono::milliseconds ProbeWait{2000};
};

class DtlsConn final : public proto::Stream {
 public:
  // Opens the socket and completes the handshake within HandshakeTimeout.
  static base::Result<std::shared_ptr<DtlsConn>> Dial(const DtlsDialConfig& cfg, const SessionStore& store);
  ~DtlsConn() override;
  DtlsConn(const DtlsConn&) = delete;
  DtlsConn& operator=(const DtlsConn&) = delete;

  // One record's plaintext. A record longer than p fails the read (its rest
  // is discarded).
  base::Result<size_t> Read(std::span<uint8_t> p) override;
  // p as one record.
  base::Result<size_t> Write(std::span<const uint8_t> p) override;
  // Each of records as one record and one datagram, in order; the bytes of
  // plaintext written. Writer thread only, like Write.
  base::Result<size_t> WriteBatch(std::span<const std::span<const uint8_t>> records);

  // A sending lane of one more writer (a worker per TUN queue): its own
  // outbox and sealer. Lanes write beside each other and beside the writer
  // once the connection seals its own records; their runs of sequence
  // numbers leave in the order they were reserved.
  class Lane;
  std::unique_ptr<Lane> NewLane();
  // WriteBatch on lane, by the one thread that uses it; an error
  // "dtls write: not sealing its own records" while OpenSSL still does.
  base::Result<size_t> WriteBatch(Lane& lane, std::span<const std::span<const uint8_t>> records);
  void SetReadDeadline(Clock::time_point t) override;
  // True when datagrams already received wait to be read, so the next Read
  // returns without a system call. Reader thread only.
  bool Buffered() const;
  // Datagrams the last system call of the reader took in: a few mean a quiet
  // path, many a backlog. Reader thread only.
  size_t LastReceived() const;
  // Sends close_notify once and wakes blocked calls. Any thread, any number of times.
  void Close() override;

  uint16_t CipherID() const { return cipherID_; }
  // The status form of the negotiated suite.
  const std::string& CipherName() const { return cipherName_; }
  // True when the gateway resumed the stored session (no certificate exchanged).
  bool Resumed() const { return resumed_; }
  bool PeerCertificatePresented() const { return peerCert_; }
  // True once the connection seals and opens its records itself.
  bool OwnRecords() const { return owned_.load(std::memory_order_acquire); }

  // Records one WriteBatch takes into one system call: a 64 KB read of the
  // device cut into segments, which leaves as two UDP_SEGMENT sends.
  static constexpr size_t kBatchRecords = 64;
  // Room for one datagram of the largest record a channel writes: the type
  // byte and a 2048-byte packet, plus header, explicit nonce and tag (37
  // bytes for the suites offered).
  static constexpr size_t kOutSlot = 2048 + 64;

 private:
  // Datagrams the SSL object wrote, waiting to be sent together.
  // Its storage is left uninitialised: pages count towards the resident
  // size only once a datagram lands in them.
  struct Outbox {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity;
    std::array<iovec, kBatchRecords> iov{};
    size_t used = 0;
    size_t count = 0;
    explicit Outbox(size_t cap) : bytes(new uint8_t[cap]), capacity(cap) {}
    bool Add(const uint8_t* d, size_t n);
    bool Room(size_t n) const { return count < iov.size() && used + n <= capacity; }
    // Where the next datagram goes, to be written in place; Commit counts it.
    uint8_t* Slot() const { return bytes.get() + used; }
    void Commit(size_t n) {
      iov[count++] = {bytes.get() + used, n};
      used += n;
    }
    void Clear() { used = count = 0; }
  };
  // Datagrams received and not yet fed to the SSL object. Reader only.
  struct Inbox;

 public:
  class Lane {
   public:
    Lane() : out(kBatchRecords * kOutSlot) {}

   private:
    friend class DtlsConn;
    Outbox out;
    std::unique_ptr<dtls::Sealer> sealer;
  };

 private:
  DtlsConn(int fd, utils::platform::Waker waker, SSL_CTX* ctx, SSL* ssl);
  base::Status handshake(Clock::time_point deadline);
  // Replaces the handshake's datagram BIO by one over inbox and outbox.
  void detachSocket();
  enum class Wait { Ready, Timeout, Closed };
  Wait waitSocket(short events, Clock::time_point until) const;
  // One SSL_read; needMore when the inbox ran dry first. Under mu_.
  base::Result<size_t> readLocked(std::span<uint8_t> p, bool& needMore);
  // One record opened by the program; needMore as for readLocked. Reader only, after the take-over.
  base::Result<size_t> readOwn(std::span<uint8_t> p, bool& needMore);
  // The next datagram of the inbox; false when it is empty. Reader only.
  bool nextDatagram(std::span<const uint8_t>& d);
  // After the gateway's first data record: the program seals and opens. Under mu_.
  void takeOver();
  // Refills the inbox, waiting for the socket up to the read deadline.
  base::Status receive();
  // Sends what the outbox holds, waiting for room when the socket is full.
  base::Status send(Outbox& out, bool wait);
  // records sealed by the program on out with sealer, a run of sequence
  // numbers per outbox, each run sent in its turn.
  base::Result<size_t> writeOwn(Outbox& out, std::unique_ptr<dtls::Sealer>& sealer,
                                std::span<const std::span<const uint8_t>> records);

  static int bioWrite(BIO* b, const char* data, int len);
  static int bioRead(BIO* b, char* out, int size);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static BIO_METHOD* bioMethod();

  const int fd_;
  const utils::platform::Waker waker_;  // Close makes blocked polls return
  SSL_CTX* const ctx_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadlineNs_;
  uint16_t cipherID_ = 0;   // fixed after the handshake
  std::string cipherName_;  // fixed after the handshake
  bool resumed_ = false;    // fixed after the handshake
  bool peerCert_ = false;   // fixed after the handshake

  std::unique_ptr<Inbox> inbox_;                // reader only; made once the handshake is done
  Outbox writerOut_;                            // writer only
  std::unique_ptr<dtls::Sealer> writerSealer_;  // writer only, made at its first own record
  Outbox readerOut_;                            // reader only: alerts a read may answer with
  long linkMtu_ = 0;                            // what the handshake's BIO found; fixed after it
  std::atomic<bool> gso_{true};                 // false once the kernel refused a segmented send

  // OpenSSL's connection state is shared by the reader and the writer.
  sync::ShortLock mu_;
  SSL* const ssl_;                    // guarded by mu_ once the handshake is done
  Outbox* sink_ = nullptr;            // guarded by mu_: where the BIO puts datagrams
  const uint8_t* pending_ = nullptr;  // guarded by mu_: the datagram the BIO hands out next
  size_t pendingLen_ = 0;             // guarded by mu_
  dtls::DtlsRecordWatch watch_;       // written by OpenSSL's callback, under mu_ once the handshake is done
  bool takeOverTried_ = false;        // guarded by mu_

  // Set once, under mu_, before owned_; then read by the reader, the writer and Close.
  std::unique_ptr<dtls::DtlsRecords> own_;
  std::atomic<bool> owned_{false};
  std::span<const uint8_t> datagram_;  // reader only: what is left of the datagram being opened
};

}  // namespace velmo::vpn
