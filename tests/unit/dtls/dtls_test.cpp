// The DTLS channel against a real OpenSSL DTLS server (the lab gateway's
// engine) on 127.0.0.1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "ciphersuite/cipher_suite.h"
#include "dtls_listener.h"
#include "session/session.h"
#include "session/task.h"
#include "vpn/buffer.h"
#include "vpn/dtls.h"
#include "vpn/dtls_conn.h"

using namespace std::chrono_literals;
using velmo::lab::DtlsBehaviour;
using velmo::lab::DtlsListener;
using velmo::lab::DtlsResume;
namespace vpn = velmo::vpn;
namespace session = velmo::session;
namespace cs = velmo::ciphersuite;

namespace {

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

// What one tunnel answer announced: a session id and the client's secret.
struct Announced {
  std::vector<uint8_t> id = std::vector<uint8_t>(32);
  std::vector<uint8_t> secret = std::vector<uint8_t>(48);
  std::string suite;

  explicit Announced(std::string s) : suite(std::move(s)) {
    RAND_bytes(id.data(), static_cast<int>(id.size()));
    RAND_bytes(secret.data(), static_cast<int>(secret.size()));
    secret[0] = 0xFE;
    secret[1] = 0xFD;
  }
  std::string idHex() const {
    std::string out;
    for (uint8_t b : id) out += fmt::format("{:02X}", b);
    return out;
  }
};

struct Gateway {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> packets;          // guarded by mu
  std::vector<velmo::lab::DtlsHandshake> handshakes;  // guarded by mu
  std::unique_ptr<DtlsListener> listener;             // last: its thread stops first

  Gateway(const Announced& a, DtlsBehaviour b = {}, std::string cert = {}, std::string key = {}) {
    DtlsListener::Handlers h;
    h.lookup = [a](std::span<const uint8_t> id) -> std::optional<DtlsResume> {
      if (!std::equal(id.begin(), id.end(), a.id.begin(), a.id.end())) return std::nullopt;
      return DtlsResume{7, a.secret, a.suite};
    };
    h.onPacket = [this](int, std::span<const uint8_t> p) {
      std::lock_guard lock(mu);
      packets.emplace_back(p.begin(), p.end());
    };
    h.onState = [this](const velmo::lab::DtlsHandshake& hs, bool up) {
      std::lock_guard lock(mu);
      if (up) handshakes.push_back(hs);
    };
    auto l = DtlsListener::Listen("127.0.0.1", 0, cert, key, b, h);
    if (!l) throw std::runtime_error(l.error().text());
    listener = std::move(*l);
  }
  size_t packetCount() {
    std::lock_guard lock(mu);
    return packets.size();
  }
  std::vector<uint8_t> packet(size_t i) {
    std::lock_guard lock(mu);
    return packets.at(i);
  }
  velmo::lab::DtlsHandshake handshake() {
    std::lock_guard lock(mu);
    return handshakes.empty() ? velmo::lab::DtlsHandshake{} : handshakes.back();
  }
};

vpn::DtlsDialConfig dialConfig(const Gateway& g, const Announced& a) {
  vpn::DtlsDialConfig cfg;
  cfg.Address = "127.0.0.1";
  cfg.Port = g.listener->Port();
  cfg.GatewaySuite = a.suite;
  cfg.VerifyHost = "127.0.0.1";
  return cfg;
}

vpn::SessionStore storeFor(const Announced& a) { return vpn::SessionStore({a.id, a.secret}); }

// A self-signed certificate for 127.0.0.1, for the full-handshake cases.
struct SelfSigned {
  std::string certFile, keyFile;
  SelfSigned() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velmo test gw"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    auto dir = std::filesystem::temp_directory_path();
    certFile = (dir / fmt::format("velmo-dtls-cert-{}.pem", getpid())).string();
    keyFile = (dir / fmt::format("velmo-dtls-key-{}.pem", getpid())).string();
    FILE* f = std::fopen(certFile.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(keyFile.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  ~SelfSigned() {
    std::filesystem::remove(certFile);
    std::filesystem::remove(keyFile);
  }
};

}  // namespace

TEST(DtlsSessionId, DecodesHexUpToTheFirstNonDigit) {
  struct Case {
    std::string text;
    std::vector<uint8_t> id;
  };
  const Case cases[] = {
      {"0A1b", {0x0A, 0x1B}},         {"0A1", {0x0A}},         {"0AZZ11", {0x0A}}, {"", {}}, {"Z0", {}},
      {"ffFF00", {0xFF, 0xFF, 0x00}}, {"0a1b2", {0x0A, 0x1B}}, {"0a 1b", {0x0A}},
  };
  for (const Case& c : cases) EXPECT_EQ(vpn::decodeDTLSId(c.text), c.id) << c.text;
}

TEST(DtlsSessionStore, HoldsOneSessionWhateverTheKey) {
  vpn::SessionStore store({{1, 2}, {3, 4}});
  EXPECT_TRUE(store.Set("198.18.2.2:443", {{9}, {9}}));
  EXPECT_TRUE(store.Del("198.18.2.2:443"));
  for (const char* key : {"", "198.18.2.2:443", "other"}) {
    auto s = store.Get(key);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ID, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(s->Secret, (std::vector<uint8_t>{3, 4}));
  }
}

TEST(DtlsPort, DecimalTextOrZero) {
  const std::pair<std::string, uint16_t> cases[] = {{"443", 443}, {"4443", 4443}, {"", 0},     {"x", 0},
                                                    {"44x", 0},   {"-1", 0},      {"70000", 0}};
  for (auto& [text, port] : cases) EXPECT_EQ(vpn::dtlsPort(text), port) << text;
}

TEST(DtlsResumable, NeedsPortSessionAndSuite) {
  struct Case {
    std::string port, id, suite;
    bool resumable;
  };
  const Case cases[] = {
      {"443", "0A1B", "AES128-GCM-SHA256", true},
      {"", "0A1B", "AES128-GCM-SHA256", false},
      {"443", "", "AES128-GCM-SHA256", false},  // X-DTLS-Port without a session
      {"443", "0A1B", "", false},
  };
  for (const Case& c : cases) {
    auto s = std::make_shared<session::ConnSession>(session::Grant{.DTLSPort = c.port, .DTLSId = c.id});
    s->SetDTLSCipherSuite(c.suite);
    EXPECT_EQ(vpn::DtlsResumable(*s), c.resumable) << c.port << "/" << c.id << "/" << c.suite;
  }
}

TEST(DtlsFraming, ReceivedRecordsByTypeByte) {
  const std::pair<std::vector<uint8_t>, vpn::DtlsFrame> cases[] = {
      {{}, vpn::DtlsFrame::Empty},           {{0x00, 0x45}, vpn::DtlsFrame::Data}, {{0x03}, vpn::DtlsFrame::DPDRequest},
      {{0x04}, vpn::DtlsFrame::DPDResponse}, {{0x05}, vpn::DtlsFrame::Disconnect}, {{0x07}, vpn::DtlsFrame::Other},
      {{0x09, 1}, vpn::DtlsFrame::Other},
  };
  for (auto& [rec, kind] : cases) EXPECT_EQ(vpn::classifyDtlsFrame(rec), kind);
}

TEST(DtlsFraming, DataGetsTypeByteInPlaceAndControlIsOneByte) {
  // A pool record: the type byte goes into the headroom, nothing moves.
  {
    velmo::proto::Payload* p = vpn::getPayloadBuffer();
    for (int i = 0; i < 60; ++i) p->data()[i] = static_cast<uint8_t>(i + 1);
    p->len = 60;
    const uint8_t* packet = p->data();
    uint8_t spare = 0;
    auto f = vpn::frameDtlsRecord(*p, spare);
    ASSERT_EQ(f.size(), 61u);
    EXPECT_EQ(f[0], 0x00);
    EXPECT_EQ(f.data() + 1, packet);
    EXPECT_EQ(f[60], 60);
    vpn::putPayloadBuffer(p);
  }
  // No headroom: the packet moves up one byte.
  {
    uint8_t buf[8] = {0x45, 0x46, 0x47};
    velmo::proto::Payload p{0, buf, 8, 0, 3};
    uint8_t spare = 0;
    auto f = vpn::frameDtlsRecord(p, spare);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.end()), (std::vector<uint8_t>{0x00, 0x45, 0x46, 0x47}));
  }
  // A full buffer cannot be framed.
  {
    uint8_t buf[3] = {1, 2, 3};
    velmo::proto::Payload p{0, buf, 3, 0, 3};
    uint8_t spare = 0;
    EXPECT_TRUE(vpn::frameDtlsRecord(p, spare).empty());
  }
  // The DPD timer's record (capacity 1) and one of capacity 0.
  {
    uint8_t one[1] = {0xAA};
    velmo::proto::Payload p{3, one, 1, 0, 0};
    uint8_t spare = 0;
    auto f = vpn::frameDtlsRecord(p, spare);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.end()), (std::vector<uint8_t>{0x03}));
    velmo::proto::Payload none{4, one, 1, 1, 0};
    f = vpn::frameDtlsRecord(none, spare);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.end()), (std::vector<uint8_t>{0x04}));
  }
  // Receive side: a record 0x00 + packet of n bytes leaves n - 1 bytes.
  {
    velmo::proto::Payload* p = vpn::getPayloadBuffer();
    p->data()[0] = 0;
    p->data()[1] = 0x45;
    p->len = 21;
    vpn::unframeDtlsData(*p);
    EXPECT_EQ(p->len, 20u);
    EXPECT_EQ(p->data()[0], 0x45);
    vpn::putPayloadBuffer(p);
  }
}

// Resumption from the announced id and secret, for every suite a gateway can
// choose: abbreviated handshake, no certificate anywhere (the server has
// none), and the offer is the own suite first, then the mapped one.
TEST(DtlsConn, ResumesEverySuiteWithoutCertificates) {
  for (const cs::Suite& suite : cs::AllSuites) {
    Announced a(std::string(suite.OpenSSLName));
    Gateway gw(a);
    auto store = storeFor(a);
    auto conn = vpn::DtlsConn::Dial(dialConfig(gw, a), store);
    ASSERT_TRUE(conn) << suite.Name << ": " << conn.error().text();
    EXPECT_TRUE((*conn)->Resumed()) << suite.Name;
    EXPECT_FALSE((*conn)->PeerCertificatePresented()) << suite.Name;
    EXPECT_EQ((*conn)->CipherID(), suite.ID);
    EXPECT_EQ((*conn)->CipherName(), suite.Name);
    ASSERT_TRUE(eventually([&] { return gw.handshake().cipherId != 0; }));
    auto hs = gw.handshake();
    EXPECT_TRUE(hs.resumed);
    EXPECT_EQ(hs.offered, (std::vector<uint16_t>{0x009C, cs::StandardSuiteFor(suite.OpenSSLName).ID})) << suite.Name;
    EXPECT_EQ(gw.listener->Counters().serverHellosWithoutRenegotiationInfo.load(), 0u);
    (*conn)->Close();
  }
}

// Some gateways resume without the renegotiation extension; the client
// accepts that (it never renegotiates).
TEST(DtlsConn, AcceptsResumedServerHelloWithoutRenegotiationExtension) {
  for (const char* suite : {"AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"}) {
    Announced a(suite);
    DtlsBehaviour b;
    b.noRenegotiationExtension = true;
    Gateway gw(a, b);
    auto store = storeFor(a);
    auto conn = vpn::DtlsConn::Dial(dialConfig(gw, a), store);
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE((*conn)->Resumed());
    EXPECT_EQ(gw.listener->Counters().serverHellosWithoutRenegotiationInfo.load(), 1u);
  }
}

TEST(DtlsConn, RecordsBothWaysAndOversizedRecordFails) {
  Announced a("AES128-GCM-SHA256");
  Gateway gw(a);
  auto store = storeFor(a);
  auto conn = vpn::DtlsConn::Dial(dialConfig(gw, a), store);
  ASSERT_TRUE(conn) << conn.error().text();
  std::vector<uint8_t> rec(1301, 0x5A);
  rec[0] = 0;
  ASSERT_TRUE((*conn)->Write(rec));
  ASSERT_TRUE(eventually([&] { return gw.packetCount() == 1; }));
  EXPECT_EQ(gw.packet(0).size(), 1300u);

  std::vector<uint8_t> pkt(100, 0x45);
  ASSERT_TRUE(eventually([&] { return gw.listener->SendPacket(7, pkt); }));
  std::vector<uint8_t> in(2048);
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto n = (*conn)->Read(in);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 101u);

  std::vector<uint8_t> big(3000, 0);
  ASSERT_TRUE(gw.listener->SendRecord(7, big));
  n = (*conn)->Read(in);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().text().find("longer"), std::string::npos) << n.error().text();
}

// The client seals and opens its records itself once the gateway's first
// data record has come, and a gateway that leaves its records to OpenSSL
// reads them, as does the lab's, which takes over the same way: data both
// ways for every suite, resumed and full handshakes, a gateway's datagrams
// sent again are dropped as replays, and the close_notify is read.
TEST(DtlsConn, ItsOwnRecordsAfterTheGatewaysFirstSpeakDtls) {
  SelfSigned cert;
  for (const cs::Suite& suite : cs::AllSuites) {
    for (auto [full, openssl] : {std::pair{false, true}, {true, true}, {false, false}, {true, false}}) {
      // The gateway's certificate is an RSA one.
      if (full && suite.OpenSSLName.find("ECDHE-RSA") != 0) continue;
      SCOPED_TRACE(fmt::format("{} {}, gateway records by {}", suite.Name, full ? "full handshake" : "resumed",
                               openssl ? "OpenSSL" : "the lab"));
      Announced a(std::string(suite.OpenSSLName));
      DtlsBehaviour b;
      b.fullHandshake = full;
      b.keepSent = true;
      b.opensslRecords = openssl;
      Gateway gw(a, b, cert.certFile, cert.keyFile);
      auto store = storeFor(a);
      auto cfg = dialConfig(gw, a);
      cfg.CAFile = cert.certFile;
      auto conn = vpn::DtlsConn::Dial(cfg, store);
      ASSERT_TRUE(conn) << conn.error().text();
      vpn::DtlsConn& c = **conn;
      c.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      std::vector<uint8_t> rec(1301, 0x5A);
      rec[0] = 0;
      ASSERT_TRUE(c.Write(rec));  // sealed by OpenSSL: the gateway has not spoken yet
      EXPECT_FALSE(c.OwnRecords());
      std::vector<uint8_t> pkt(100, 0x45);
      ASSERT_TRUE(eventually([&] { return gw.listener->SendPacket(7, pkt); }));
      std::vector<uint8_t> in(2048);
      ASSERT_TRUE(c.Read(in));
      EXPECT_TRUE(c.OwnRecords());

      constexpr size_t kRecords = 80;  // more than one batch
      std::vector<std::vector<uint8_t>> out;
      std::vector<std::span<const uint8_t>> batch;
      for (size_t i = 0; i < kRecords; ++i) {
        out.emplace_back(1 + i * 16, static_cast<uint8_t>(i));
        out.back()[0] = 0;
      }
      for (auto& r : out) batch.emplace_back(r);
      ASSERT_TRUE(c.WriteBatch(batch));
      ASSERT_TRUE(eventually([&] { return gw.packetCount() == 1 + kRecords; }));
      for (size_t i = 0; i < kRecords; ++i)
        EXPECT_EQ(gw.packet(1 + i), std::vector<uint8_t>(out[i].begin() + 1, out[i].end())) << i;

      for (size_t i = 0; i < kRecords; ++i) {
        std::vector<uint8_t> down(20 + i, static_cast<uint8_t>(i));
        ASSERT_TRUE(gw.listener->SendPacket(7, down));
        auto n = c.Read(in);
        ASSERT_TRUE(n) << i << ": " << n.error().text();
        ASSERT_EQ(*n, 21 + i);
        EXPECT_EQ(in[1 + i], static_cast<uint8_t>(i));
      }
      // Every datagram since the handshake again: none is read twice.
      EXPECT_GT(gw.listener->Replay(7, 2), kRecords);
      ASSERT_TRUE(gw.listener->SendPacket(7, pkt));
      auto n = c.Read(in);
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, 101u);
      c.SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
      n = c.Read(in);
      ASSERT_FALSE(n);
      EXPECT_TRUE(n.error().retryable()) << n.error().text();

      EXPECT_EQ(gw.listener->Counters().recordTakeOvers.load(), openssl ? 0u : 1u);
      c.Close();
      EXPECT_TRUE(eventually([&] { return gw.listener->Counters().closeNotifies.load() == 1; }));
    }
  }
}

// Batches of every size each way: every record arrives once and in order,
// with junk and replays mixed into the batches the reader takes together.
TEST(DtlsConn, BatchesOfRecordsArriveOnceAndInOrder) {
  Announced a("ECDHE-RSA-AES256-GCM-SHA384");
  DtlsBehaviour b;
  b.keepSent = true;
  Gateway gw(a, b);
  auto store = storeFor(a);
  auto conn = vpn::DtlsConn::Dial(dialConfig(gw, a), store);
  ASSERT_TRUE(conn) << conn.error().text();
  vpn::DtlsConn& c = **conn;
  c.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::vector<uint8_t> in(2048);
  std::vector<uint8_t> pkt(100, 0x45);
  ASSERT_TRUE(eventually([&] { return gw.listener->SendPacket(7, pkt); }));
  ASSERT_TRUE(c.Read(in));
  ASSERT_TRUE(c.OwnRecords());

  // Record i: type 0, its index in two bytes, then bytes of its length.
  auto record = [](size_t i) {
    std::vector<uint8_t> r(3 + (i * 37) % 1400, static_cast<uint8_t>(i * 7));
    r[0] = 0;
    r[1] = static_cast<uint8_t>(i >> 8);
    r[2] = static_cast<uint8_t>(i);
    return r;
  };
  constexpr size_t kRecords = 300;
  std::vector<std::vector<uint8_t>> all;
  for (size_t i = 0; i < kRecords; ++i) all.push_back(record(i));
  // Up: batches of every size from 1 to 40 records (the outbox takes 32),
  // each read by the gateway before the next, so that a slow machine's
  // socket buffer loses none.
  for (size_t at = 0, size = 1; at < kRecords; at += size, size = size % 40 + 1) {
    const size_t end = std::min(kRecords, at + size);
    std::vector<std::span<const uint8_t>> batch(all.begin() + at, all.begin() + end);
    ASSERT_TRUE(c.WriteBatch(batch));
    ASSERT_TRUE(eventually([&] { return gw.packetCount() == end; })) << gw.packetCount() << " of " << end;
  }
  for (size_t i = 0; i < kRecords; ++i)
    ASSERT_EQ(gw.packet(i), std::vector<uint8_t>(all[i].begin() + 1, all[i].end())) << i;

  // Down: junk, then batches the gateway sends together, then everything again.
  EXPECT_EQ(gw.listener->SendGarbage(7, 50), 50u);
  for (size_t at = 0; at < kRecords; at += 30) {
    std::vector<std::span<const uint8_t>> batch;
    for (size_t i = at; i < std::min(kRecords, at + 30); ++i) batch.emplace_back(all[i]);
    ASSERT_TRUE(gw.listener->SendRecords(7, batch));
  }
  EXPECT_GT(gw.listener->Replay(7, 1), kRecords);
  EXPECT_EQ(gw.listener->SendGarbage(7, 50), 50u);
  const std::vector<uint8_t> last(77, 0x45);
  ASSERT_TRUE(gw.listener->SendPacket(7, last));
  for (size_t i = 0; i < kRecords; ++i) {
    auto n = c.Read(in);
    ASSERT_TRUE(n) << i << ": " << n.error().text();
    ASSERT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + *n), all[i]) << i;
  }
  // The replays were all dropped.
  auto n = c.Read(in);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 78u);
  c.SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  n = c.Read(in);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().retryable()) << n.error().text();
  c.Close();
  EXPECT_TRUE(eventually([&] { return gw.listener->Counters().closeNotifies.load() == 1; }));
}

// Junk from the gateway's port (anyone can send it): random bytes, sealed
// records that fail their check, some too short for nonce and tag, records
// longer than their datagram. Each is dropped; the next real record is read.
TEST(DtlsConn, JunkDatagramsAreDroppedAndTheChannelGoesOn) {
  for (const char* suite : {"AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"}) {
    Announced a(suite);
    Gateway gw(a);
    auto store = storeFor(a);
    auto conn = vpn::DtlsConn::Dial(dialConfig(gw, a), store);
    ASSERT_TRUE(conn) << conn.error().text();
    std::vector<uint8_t> pkt(100, 0x45);
    ASSERT_TRUE(eventually([&] { return gw.listener->SendPacket(7, pkt); }));
    std::vector<uint8_t> in(2048);
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE((*conn)->Read(in));
    for (int round = 0; round < 5; ++round) {
      EXPECT_EQ(gw.listener->SendGarbage(7, 400), 400u);
      ASSERT_TRUE(gw.listener->SendPacket(7, pkt));
      auto n = (*conn)->Read(in);
      ASSERT_TRUE(n) << suite << " round " << round << ": " << n.error().text();
      EXPECT_EQ(*n, 101u);
    }
    (*conn)->Close();
  }
}

TEST(DtlsConn, WrongMasterSecretFails) {
  Announced a("AES128-GCM-SHA256");
  Gateway gw(a);
  auto wrong = a.secret;
  wrong[47] ^= 1;
  vpn::SessionStore store({a.id, wrong});
  // DTLS drops records that fail authentication, so this ends in the time limit.
  auto cfg = dialConfig(gw, a);
  cfg.HandshakeTimeout = 1s;
  auto conn = vpn::DtlsConn::Dial(cfg, store);
  EXPECT_FALSE(conn);
}

TEST(DtlsConn, ReadDeadlineAndCloseEndARead) {
  Announced a("AES128-GCM-SHA256");
  Gateway gw(a);
  auto store = storeFor(a);
  auto conn = vpn::DtlsConn::Dial(dialConfig(gw, a), store);
  ASSERT_TRUE(conn) << conn.error().text();
  std::vector<uint8_t> in(2048);
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto n = (*conn)->Read(in);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().retryable()) << n.error().text();

  (*conn)->SetReadDeadline(std::chrono::steady_clock::time_point::max());
  std::thread closer([c = *conn] {
    std::this_thread::sleep_for(50ms);
    c->Close();
  });
  n = (*conn)->Read(in);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().text().find("closed"), std::string::npos) << n.error().text();
  EXPECT_TRUE(eventually([&] { return gw.listener->Counters().closeNotifies.load() == 1; }));
}

// A gateway that declines to resume: its certificate decides.
TEST(DtlsConn, FullHandshakeVerifiesTheGatewayCertificate) {
  SelfSigned cert;
  Announced a("ECDHE-RSA-AES128-GCM-SHA256");
  DtlsBehaviour b;
  b.fullHandshake = true;
  Gateway gw(a, b, cert.certFile, cert.keyFile);
  struct Case {
    const char* name;
    bool insecure;
    std::string ca, host;
    bool ok;
  };
  const Case cases[] = {
      {"untrusted", false, "", "127.0.0.1", false},
      {"trusted", false, cert.certFile, "127.0.0.1", true},
      {"wrong host", false, cert.certFile, "gw.corp.test", false},
      {"skip verify", true, "", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    auto cfg = dialConfig(gw, a);
    cfg.InsecureSkipVerify = c.insecure;
    cfg.CAFile = c.ca;
    cfg.VerifyHost = c.host;
    auto store = storeFor(a);
    auto conn = vpn::DtlsConn::Dial(cfg, store);
    EXPECT_EQ(bool(conn), c.ok) << c.name << ": " << (conn ? "" : conn.error().text());
    if (conn) {
      EXPECT_FALSE((*conn)->Resumed());
      EXPECT_TRUE((*conn)->PeerCertificatePresented());
      EXPECT_EQ((*conn)->CipherName(), "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
    }
  }
}

// ---- the channel: dtlsChannel's tasks around a ConnSession ----

namespace {

struct Tunnel {
  session::Session sess;
  Announced a;
  std::shared_ptr<session::ConnSession> c;

  explicit Tunnel(std::string suite)
      : a(std::move(suite)),
        c(std::make_shared<session::ConnSession>(session::Grant{.ServerAddress = "127.0.0.1",
                                                                .TLSDpdTime = 30,
                                                                .DTLSDpdTime = 30,
                                                                .DTLSId = a.idHex(),
                                                                .DTLSCipherSuite = a.suite})) {
    std::copy(a.secret.begin(), a.secret.end(), sess.PreMasterSecret.begin());
    c->Sess = &sess;
  }
  void start(const Gateway& gw, std::chrono::milliseconds readDeadline = {}, std::chrono::milliseconds probeWait = {}) {
    auto cfg = vpn::dtlsDialConfig(*c);
    // The gateway's port is known only once it listens, after the grant.
    cfg.Port = vpn::dtlsPort(std::to_string(gw.listener->Port()));
    cfg.HandshakeTimeout = 5s;
    if (readDeadline.count() > 0) cfg.ReadDeadline = readDeadline;
    if (probeWait.count() > 0) cfg.ProbeWait = probeWait;
    session::StartTask("dtls channel", [c = c, cfg] { vpn::dtlsChannelWith(c, cfg); });
  }
  ~Tunnel() {
    c->Close();
    EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; }, 15s)) << "tasks left: " << session::LiveTasks();
  }
};

}  // namespace

TEST(DtlsChannel, ConnectsCarriesPacketsAndCounts) {
  Tunnel t("AES128-GCM-SHA256");
  Gateway gw(t.a);
  t.start(gw);
  ASSERT_TRUE(eventually([&] { return t.c->DtlsSetupChan.Fired(); }));
  ASSERT_TRUE(t.c->DtlsConnected.load());
  EXPECT_EQ(t.c->DTLSCipherSuite(), "TLS_RSA_WITH_AES_128_GCM_SHA256");

  // Gateway → client: a record of n bytes is a packet of n - 1 on PayloadIn.
  std::vector<uint8_t> pkt(84, 0x45);
  ASSERT_TRUE(eventually([&] { return gw.listener->Established(7); }));
  ASSERT_TRUE(gw.listener->SendPacket(7, pkt));
  auto in = t.c->PayloadIn.Receive(t.c->CloseChan);
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)->len, 84u);
  EXPECT_EQ((*in)->Type, 0);
  EXPECT_EQ((*in)->data()[0], 0x45);
  vpn::putPayloadBuffer(*in);
  EXPECT_TRUE(eventually([&] { return t.c->Stat.BytesReceived.load() == 85; }));

  // Client → gateway: a packet of n bytes goes out as n + 1.
  velmo::proto::Payload* p = vpn::getPayloadBuffer();
  p->len = 60;
  std::fill_n(p->data(), 60, 0x45);
  ASSERT_TRUE(t.c->PayloadOutDTLS.Send(p, t.c->CloseChan));
  ASSERT_TRUE(eventually([&] { return gw.packetCount() == 1; }));
  EXPECT_EQ(gw.packet(0).size(), 60u);
  EXPECT_TRUE(eventually([&] { return t.c->Stat.BytesSent.load() == 61; }));
}

TEST(DtlsChannel, DpdIsOneByteEachWay) {
  Tunnel t("ECDHE-ECDSA-AES128-GCM-SHA256");
  Gateway gw(t.a);
  t.start(gw);
  ASSERT_TRUE(eventually([&] { return gw.listener->Established(7) && t.c->DtlsConnected.load(); }));
  const auto& k = gw.listener->Counters();

  // The gateway asks (0x03); the client answers with the single byte 0x04.
  ASSERT_TRUE(gw.listener->SendControl(7, 0x03));
  ASSERT_TRUE(eventually([&] { return k.dpdResponsesIn.load() == 1; }));
  // The gateway adds a batch's bytes once the batch is read, after its records' own counts.
  EXPECT_TRUE(eventually([&] { return k.bytesIn.load() == 1u; })) << k.bytesIn.load();

  // The DPD timer's record (capacity 1) goes out as 0x03 and is answered by 0x04.
  ASSERT_TRUE(t.c->PayloadOutDTLS.Send(&t.c->DPDRequestDTLS, t.c->CloseChan));
  ASSERT_TRUE(eventually([&] { return k.dpdRequestsIn.load() == 1 && k.dpdResponsesOut.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return k.bytesIn.load() == 2u; })) << k.bytesIn.load();
  EXPECT_TRUE(eventually([&] { return t.c->Stat.BytesReceived.load() == 2; }));  // 0x03 in, 0x04 in
  EXPECT_EQ(t.c->Stat.BytesSent.load(), 2u);                                     // 0x04 out, 0x03 out
}

// Type 5 ends the channel and its sub-session; the tunnel stays.
TEST(DtlsChannel, DisconnectFrameClosesOnlyTheSubSession) {
  Tunnel t("ECDHE-RSA-AES128-GCM-SHA256");
  Gateway gw(t.a);
  t.start(gw);
  ASSERT_TRUE(eventually([&] { return gw.listener->Established(7) && t.c->DtlsConnected.load(); }));
  EXPECT_EQ(t.c->DTLSCipherSuite(), "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
  ASSERT_TRUE(gw.listener->SendControl(7, 0x05));
  ASSERT_TRUE(eventually([&] { return t.c->DSess->CloseChan.Fired(); }));
  // The sub-session's close fires its signal first, then clears the flag.
  EXPECT_TRUE(eventually([&] { return !t.c->DtlsConnected.load() && t.c->DTLSCipherSuite().empty(); }));
  EXPECT_FALSE(t.c->CloseChan.Fired());
  EXPECT_EQ(t.c->Stat.BytesReceived.load(), 0u);  // the 0x05 is not counted
  // Both DTLS tasks end; the writer's close reaches the gateway.
  EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
  EXPECT_TRUE(eventually([&] { return gw.listener->Counters().closeNotifies.load() == 1; }));
}

// A gateway that never answers: the attempt ends with an error after the
// handshake limit, DtlsSetupChan fires, and DTLS stays off.
TEST(DtlsChannel, SilentGatewayFailsTheAttempt) {
  Tunnel t("AES128-GCM-SHA256");
  DtlsBehaviour b;
  b.ignore = true;
  Gateway gw(t.a, b);
  auto began = std::chrono::steady_clock::now();
  t.start(gw);
  ASSERT_TRUE(eventually([&] { return t.c->DtlsSetupChan.Fired(); }, 20s));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::printf("silent gateway: attempt ended after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_FALSE(t.c->DtlsConnected.load());
  EXPECT_FALSE(t.c->DSess->CloseChan.Fired());
  EXPECT_GT(gw.listener->Counters().datagramsIgnored.load(), 0u);
  EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
}

// Closing the tunnel while DTLS is up closes the sub-session first.
TEST(DtlsChannel, TunnelCloseEndsTheSubSessionFirst) {
  Tunnel t("ECDHE-ECDSA-AES256-GCM-SHA384");
  Gateway gw(t.a);
  t.start(gw);
  ASSERT_TRUE(eventually([&] { return t.c->DtlsConnected.load(); }));
  // Sees both signals in the order they fire.
  std::atomic<bool> dtlsFirst{false};
  std::thread watcher([&] {
    t.c->CloseChan.Wait();
    dtlsFirst = t.c->DSess->CloseChan.Fired() && !t.c->DtlsConnected.load();
  });
  t.c->Close();
  watcher.join();
  EXPECT_TRUE(dtlsFirst.load());
  EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
  EXPECT_TRUE(eventually([&] { return gw.listener->Counters().closeNotifies.load() == 1; }));
}

// A handshake that succeeds after the tunnel closed carries nothing: the
// channel ends at once instead of waiting for its read deadline.
TEST(DtlsChannel, HandshakeAfterTunnelCloseGoesNoFurther) {
  Tunnel t("AES128-GCM-SHA256");
  Gateway gw(t.a);
  t.c->Close();
  t.start(gw);
  ASSERT_TRUE(eventually([&] { return t.c->DtlsSetupChan.Fired(); }));
  EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
  EXPECT_FALSE(t.c->DtlsConnected.load());
  // The gateway counts the handshake once the client's last flight reached it.
  EXPECT_TRUE(eventually([&] { return gw.listener->Counters().handshakes.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return gw.listener->Counters().closeNotifies.load() == 1; }));
}

// A path silent for a whole read deadline is probed before it is given up:
// a gateway that answers keeps DTLS however often the silence recurs (one
// lost DPD answer no longer sends the tunnel to TLS for good); one that
// answers nothing loses the channel after the probes, and the tunnel stays.
TEST(DtlsChannel, SilentPathIsProbedBeforeItIsGivenUp) {
  struct Case {
    const char* name;
    bool answers;
  } cases[] = {{"gateway answers the probes", true}, {"gateway is gone", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Tunnel t("AES128-GCM-SHA256");
    DtlsBehaviour b;
    b.answerDpd = k.answers;
    Gateway gw(t.a, b);
    t.start(gw, 300ms, 500ms);
    ASSERT_TRUE(eventually([&] { return gw.listener->Established(7) && t.c->DtlsConnected.load(); }));
    const auto& n = gw.listener->Counters();
    if (k.answers) {
      ASSERT_TRUE(eventually([&] { return n.dpdRequestsIn.load() >= 4 || t.c->DSess->CloseChan.Fired(); }));
      EXPECT_TRUE(t.c->DtlsConnected.load()) << "an answered probe keeps the path";
      EXPECT_GE(n.dpdResponsesOut.load(), 4u);
    } else {
      ASSERT_TRUE(eventually([&] { return t.c->DSess->CloseChan.Fired(); }));
      // The flag is cleared right after the signal fires.
      EXPECT_TRUE(eventually([&] { return !t.c->DtlsConnected.load(); }));
      // The last probe may still be on its way to the gateway's counter.
      EXPECT_TRUE(eventually([&] { return n.dpdRequestsIn.load() == 3; }))
          << n.dpdRequestsIn.load() << " probes; three, then the path is dead";
      EXPECT_FALSE(t.c->CloseChan.Fired()) << "the tunnel goes on over TLS";
      EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
    }
  }
}
