/*
 * Takes over the protection of DTLS 1.2 AES-GCM records once OpenSSL has done the handshake. A
 * DtlsRecordWatch attached to the SSL follows record headers, and DtlsRecords::Take then derives
 * the record keys from the session and continues from the numbers the watch saw. Outgoing records
 * get a sequence number from SeqTurns, which also orders the runs, and a Sealer writes header,
 * explicit nonce, ciphertext and tag. Incoming ones pass the header checks and the ReplayWindow
 * before decryption, and enter the window only when their tag matches.
 */
#include "dtls/record.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace velmo::dtls {

namespace {

// DTLS writes its version as a ones' complement, so 1.2 goes out as 254, 253.
constexpr uint8_t kDtls12Major = 0xFE;
constexpr uint8_t kDtls12Minor = 0xFD;
// The header has six bytes for the sequence number, so the largest that fits is kSeqLimit - 1.
constexpr uint64_t kSeqLimit = uint64_t{1} << 48;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint64_t be48(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = v << 8 | p[i];
  return v;
}
// Keeps the low 16 bits of v, so callers must bound it: Sealer::Seal refuses a body over 0xFFFF
// before it gets here.
void put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// epoch and sequence number as the 8 bytes both the nonce and the AAD use.
void putEpochSeq(uint8_t* p, uint16_t epoch, uint64_t seq) {
  put16(p, epoch);
  // Big-endian, high byte first: epoch 1 with seq 5 gives 00 01 00 00 00 00 00 05. Bits of seq
  // above the 48th are lost.
  for (int i = 0; i < 6; ++i) p[2 + i] = static_cast<uint8_t>(seq >> (8 * (5 - i)));
}

// OpenSSL calls this for several kinds of protocol data; SSL3_RT_HEADER marks a raw record header,
// with the epoch at byte 3 and the sequence number at byte 5.
void onMessage(int writeP, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
  if (contentType != SSL3_RT_HEADER || len < kDtlsRecordHeader || arg == nullptr) return;
  auto* w = static_cast<DtlsRecordWatch*>(arg);
  const auto* h = static_cast<const uint8_t*>(buf);
  const uint16_t epoch = be16(h + 3);
  const uint64_t seq = be48(h + 5);
  if (writeP != 0) {
    // The write side keeps the highest pair, epoch first: epoch 1 seq 0 replaces epoch 0 seq 7.
    // Take continues one past it, so a lower value would use a nonce twice under the same key.
    if (!w->wrote || epoch > w->writeEpoch || (epoch == w->writeEpoch && seq > w->writeSeq)) {
      w->wrote = true;
      w->writeEpoch = epoch;
      w->writeSeq = seq;
    }
  } else {
    // The read side keeps the latest header, not the highest.
    w->readEpoch = epoch;
    w->readSeq = seq;
  }
}

std::unique_ptr<AesGcm> keyed(const GcmKey& k, AesGcmEngine engine) {
  // keyLen is a separate field, so it is checked against the array before a span is made of it.
  if (k.keyLen > k.key.size()) return nullptr;
  return MakeAesGcm(std::span(k.key.data(), k.keyLen), engine);
}

}  // namespace

// The SSL keeps a bare pointer to this object, so the watch must stay alive and in place while the
// callback can still run. It must be attached before the handshake, or Take finds no numbers.
void DtlsRecordWatch::Attach(SSL* ssl) {
  SSL_set_msg_callback(ssl, &onMessage);
  SSL_set_msg_callback_arg(ssl, this);
}

// Each copy wipes its own bytes, including the locals in Take and the copies WithKeys stores.
GcmKey::~GcmKey() { OPENSSL_cleanse(key.data(), key.size()); }

Sealer::Sealer(const GcmKey& k, AesGcmEngine engine) : gcm_(keyed(k, engine)), salt_(k.salt) {}

Sealer::~Sealer() = default;

// Returns the record's whole size, or 0 when there is nothing to send. With 100 bytes of plaintext
// the length field holds 8 + 100 + 16 = 124 and the result is 137, so out needs 37 bytes more than
// the plaintext. The header and explicit nonce are written before the cipher runs, so plaintext
// sealed in place has to start right behind them.
size_t Sealer::Seal(uint16_t epoch, uint64_t seq, uint8_t type, std::span<const uint8_t> plaintext, uint8_t* out) {
  const size_t n = plaintext.size();
  const size_t body = kGcmExplicitNonce + n + kGcmTag;
  if (gcm_ == nullptr || body > 0xFFFF) return 0;
  out[0] = type;
  out[1] = kDtls12Major;
  out[2] = kDtls12Minor;
  putEpochSeq(out + 3, epoch, seq);
  put16(out + 11, body);
  // The explicit nonce is the epoch and sequence number, unique per key.
  uint8_t* explicitNonce = out + kDtlsRecordHeader;
  putEpochSeq(explicitNonce, epoch, seq);
  uint8_t nonce[12];
  // The 12-byte nonce is the 4-byte salt, which is not sent, then the 8 bytes that are.
  std::memcpy(nonce, salt_.data(), 4);
  std::memcpy(nonce + 4, explicitNonce, 8);
  uint8_t aad[13];
  putEpochSeq(aad, epoch, seq);
  aad[8] = type;
  aad[9] = kDtls12Major;
  aad[10] = kDtls12Minor;
  // The AAD carries the plaintext length, not the header's: 100 where the record says 124. Open
  // rebuilds the same 13 bytes, and a difference in one of them fails the tag.
  put16(aad + 11, n);
  uint8_t* sealed = explicitNonce + kGcmExplicitNonce;
  if (!gcm_->Seal(nonce, aad, plaintext, sealed, sealed + n)) return 0;
  return kDtlsRecordHeader + body;
}

base::Result<std::unique_ptr<DtlsRecords>> DtlsRecords::Take(SSL* ssl, bool client, const DtlsRecordWatch& watch) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return base::Fail("dtls records: no cipher negotiated");
  size_t keyLen = 0;
  switch (SSL_CIPHER_get_cipher_nid(cipher)) {
    case NID_aes_128_gcm:
      keyLen = 16;
      break;
    case NID_aes_256_gcm:
      keyLen = 32;
      break;
    default:
      return base::Fail(fmt::format("dtls records: {} is not an AES-GCM suite", SSL_CIPHER_get_name(cipher)));
  }
  // Epoch 0 is the unencrypted start of the handshake, so both directions must have moved past it
  // before these keys apply.
  if (!watch.wrote || watch.writeEpoch == 0 || watch.readEpoch == 0 || watch.writeSeq + 1 >= kSeqLimit)
    return base::Fail("dtls records: the handshake's records were not seen");
  const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher);
  SSL_SESSION* session = SSL_get_session(ssl);
  if (md == nullptr || session == nullptr) return base::Fail("dtls records: no session");

  uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
  const size_t masterLen = SSL_SESSION_get_master_key(session, master, sizeof master);
  // The key expansion's seed: label, server random, client random.
  std::vector<uint8_t> seed(13 + 2 * SSL3_RANDOM_SIZE);
  // The label goes in without its terminating zero, 13 bytes, which puts the server random at
  // offset 13 and the client random at 45.
  std::memcpy(seed.data(), "key expansion", 13);
  const bool randoms =
      SSL_get_server_random(ssl, seed.data() + 13, SSL3_RANDOM_SIZE) == SSL3_RANDOM_SIZE &&
      SSL_get_client_random(ssl, seed.data() + 13 + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE) == SSL3_RANDOM_SIZE;
  // client key, server key, client salt, server salt
  uint8_t block[2 * 32 + 2 * 4];
  // 40 bytes for AES-128 and 72, the whole block, for AES-256.
  const size_t blockLen = 2 * keyLen + 2 * 4;
  bool derived = false;
  if (masterLen > 0 && randoms) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* kctx = kdf == nullptr ? nullptr : EVP_KDF_CTX_new(kdf);
    std::string digest = EVP_MD_get0_name(md);
    // The parameters point into digest, master and seed without copying, so these must stay alive
    // and unwiped until the derive call returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, masterLen),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    derived = kctx != nullptr && EVP_KDF_derive(kctx, block, blockLen, params) == 1;
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
  }
  OPENSSL_cleanse(master, sizeof master);
  if (!derived) {
    OPENSSL_cleanse(block, sizeof block);
    return base::Fail("dtls records: cannot derive the record keys");
  }

  GcmKey clientKey, serverKey;
  clientKey.keyLen = serverKey.keyLen = keyLen;
  // With 16-byte keys the client key is at 0, the server key at 16, and the salts at 32 and 36.
  std::memcpy(clientKey.key.data(), block, keyLen);
  std::memcpy(serverKey.key.data(), block + keyLen, keyLen);
  std::memcpy(clientKey.salt.data(), block + 2 * keyLen, 4);
  std::memcpy(serverKey.salt.data(), block + 2 * keyLen + 4, 4);
  OPENSSL_cleanse(block, sizeof block);

  // OpenSSL opened the record at readSeq, and may have held back others
  // before it during the handshake: every record up to it counts as seen.
  auto r = WithKeys(client ? clientKey : serverKey, client ? serverKey : clientKey, watch.writeEpoch,
                    watch.writeSeq + 1, watch.readSeq);
  if (r == nullptr) return base::Fail("dtls records: cannot set up AES-GCM");
  // WithKeys gave both directions the write epoch; the read side has its own.
  r->readEpoch_ = watch.readEpoch;
  return r;
}

std::unique_ptr<DtlsRecords> DtlsRecords::WithKeys(const GcmKey& write, const GcmKey& read, uint16_t epoch,
                                                   uint64_t nextSeq, uint64_t readSeq, AesGcmEngine engine) {
  std::unique_ptr<DtlsRecords> r(new DtlsRecords(nextSeq, readSeq));
  // The keys are kept after the ciphers are set up: NewSealer keys further ones from writeKey_,
  // and Open takes its salt from readKey_.
  r->writeKey_ = write;
  r->readKey_ = read;
  r->writeEpoch_ = r->readEpoch_ = epoch;
  r->engine_ = engine;
  r->sealer_ = std::make_unique<Sealer>(r->writeKey_, engine);
  r->open_ = keyed(r->readKey_, engine);
  if (!r->sealer_->ok() || r->open_ == nullptr) return nullptr;
  return r;
}

DtlsRecords::~DtlsRecords() = default;

size_t DtlsRecords::Seal(uint8_t type, std::span<const uint8_t> plaintext, uint8_t* out) {
  const uint64_t seq = turns_.Reserve(1);
  (void)turns_.WaitTurn(seq);
  const size_t n = SealAt(*sealer_, seq, type, plaintext, out);
  // Runs even when sealing returned 0: the number is then spent, but runs waiting behind it can go
  // on.
  turns_.Done(seq, 1);
  return n;
}

// Gives a caller a cipher object of its own, since one AesGcm serves one thread at a time. Its
// records share the key with sealer_, so their sequence numbers must not repeat.
std::unique_ptr<Sealer> DtlsRecords::NewSealer() const {
  auto s = std::make_unique<Sealer>(writeKey_, engine_);
  if (!s->ok()) return nullptr;
  return s;
}

size_t DtlsRecords::SealAt(Sealer& s, uint64_t seq, uint8_t type, std::span<const uint8_t> plaintext,
                           uint8_t* out) const {
  // Past the limit the six-byte field would wrap, and 2^48 would go out as 0, repeating a nonce
  // under the same key.
  if (seq >= kSeqLimit) return 0;
  return s.Seal(writeEpoch_, seq, type, plaintext, out);
}

// With all bits set, each number up to highest counts as seen, so only later records are fresh.
ReplayWindow::ReplayWindow(uint64_t highest) : highest_(highest) { bits_.fill(~uint64_t{0}); }

// Only asks and changes nothing. A number kSize or more behind the highest is refused, since its
// bit now stands for a newer one.
bool ReplayWindow::Fresh(uint64_t seq) const {
  if (seq > highest_) return true;
  return highest_ - seq < kSize && !bit(seq);
}

void ReplayWindow::Saw(uint64_t seq) {
  if (seq > highest_) {
    // The numbers the window moves past have not been seen yet.
    if (seq - highest_ >= kSize) {
      bits_.fill(0);
    } else {
      // The bits are a ring indexed by seq % kSize, so a slot still holds the mark of a number
      // kSize lower. Going from 100 to 103 clears 101 and 102, then the last line sets 103.
      for (uint64_t s = highest_ + 1; s < seq; ++s) bits_[(s % kSize) / 64] &= ~(uint64_t{1} << (s % 64));
    }
    highest_ = seq;
  }
  bits_[(seq % kSize) / 64] |= uint64_t{1} << (seq % 64);
}

// Blocks until the runs before first have called Done; false means the count was aborted. A
// reserved run that is never marked done holds up those behind it.
bool SeqTurns::WaitTurn(uint64_t first) const {
  for (;;) {
    const uint64_t at = sent_.load(std::memory_order_acquire);
    if (at == kAborted) return false;
    if (at == first) return true;
    // Another run is going out: usually a few microseconds.
    sent_.wait(at, std::memory_order_acquire);
  }
}

void SeqTurns::Done(uint64_t first, size_t n) {
  uint64_t expected = first;
  // An aborted count stays aborted.
  if (sent_.compare_exchange_strong(expected, first + n, std::memory_order_acq_rel)) sent_.notify_all();
}

void SeqTurns::Abort() {
  sent_.store(kAborted, std::memory_order_release);
  sent_.notify_all();
}

DtlsRecords::Result DtlsRecords::Open(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Result r;
  if (data.size() < kDtlsRecordHeader) return r;
  const uint8_t* h = data.data();
  const size_t body = be16(h + 11);
  if (kDtlsRecordHeader + body > data.size()) return r;
  r.consumed = kDtlsRecordHeader + body;
  r.type = h[0];
  const uint16_t epoch = be16(h + 3);
  const uint64_t seq = be48(h + 5);
  r.what = Opened::Dropped;
  if (h[1] != kDtls12Major || h[2] != kDtls12Minor || epoch != readEpoch_ || body < kGcmExplicitNonce + kGcmTag ||
      !window_.Fresh(seq))
    return r;
  const size_t n = body - kGcmExplicitNonce - kGcmTag;
  // A record too long for out is still checked before it is reported.
  thread_local std::vector<uint8_t> spare;
  uint8_t* plain = out.data();
  if (n > out.size()) {
    spare.resize(n);
    plain = spare.data();
  }
  const uint8_t* explicitNonce = h + kDtlsRecordHeader;
  const uint8_t* sealed = explicitNonce + kGcmExplicitNonce;
  uint8_t nonce[12];
  std::memcpy(nonce, readKey_.salt.data(), 4);
  std::memcpy(nonce + 4, explicitNonce, 8);
  uint8_t aad[13];
  std::memcpy(aad, h + 3, 8);
  aad[8] = h[0];
  aad[9] = kDtls12Major;
  aad[10] = kDtls12Minor;
  put16(aad + 11, n);
  if (!open_->Open(nonce, aad, std::span(sealed, n), plain, sealed + n)) return r;
  window_.Saw(seq);
  r.length = n;
  r.what = n > out.size() ? Opened::TooLong : Opened::Record;
  return r;
}

}  // namespace velmo::dtls
