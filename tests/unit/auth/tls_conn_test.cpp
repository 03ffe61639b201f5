// The gateway TLS connection: certificate checks, and one reader plus one
// writer at once with Close from a third thread (run under TSan).
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "auth/tls_conn.h"
#include "base/env_settings.h"
#include "unit/auth/scripted_gateway.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

// Trusts the test CA alone and checks the peer against name, which may be a host name or an IP
// address.
auth::TlsConfig trusting(std::string name) {
  auth::TlsConfig c;
  c.ServerName = std::move(name);
  c.CAFile = TestPki::Get().caFile;
  return c;
}

// Dials a fresh gateway for each row and compares either the failure text or the server name that
// reached it. An address is expected to arrive as no SNI at all, since TLS server names carry host
// names only; "localhost" is expected to arrive as it stands.
TEST(TlsConn, CertificateChecks) {
  const TestPki& pki = TestPki::Get();
  struct Row {
    const char* name;
    const Identity& cert;
    std::string host;
    bool insecure;
    std::string wantErr;  // empty: connects
    std::string wantSni;
  } rows[] = {
      {"address in the certificate", pki.gateway, "127.0.0.1", false, "", ""},
      {"name in the certificate, sent as SNI", pki.gateway, "localhost", false, "", "localhost"},
      {"address not in the certificate", pki.otherName, "127.0.0.1", false, "IP address mismatch", ""},
      {"name not in the certificate", pki.otherName, "localhost", false, "hostname mismatch", ""},
      {"untrusted issuer", pki.untrusted, "127.0.0.1", false, "self-signed certificate", ""},
      {"untrusted issuer, check switched off", pki.untrusted, "127.0.0.1", true, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Echo mode needs no scripted answers, so a single byte sent and returned is enough to prove
    // the connection works both ways.
    ScriptedGateway gw({.cert = &row.cert, .echo = true});
    auto cfg = trusting(row.host);
    cfg.InsecureSkipVerify = row.insecure;
    auto c = auth::TlsConn::Dial(row.host + ":" + std::to_string(gw.port()), cfg, 6s);
    if (row.wantErr.empty()) {
      ASSERT_TRUE(c) << c.error().text();
      EXPECT_EQ((*c)->RemoteAddr(), "127.0.0.1:" + std::to_string(gw.port()));
      EXPECT_TRUE((*c)->CipherSuite().starts_with("TLS_")) << (*c)->CipherSuite();
      // One echoed byte: the gateway has finished its side of the handshake.
      uint8_t b[1] = {7};
      // In TLS 1.3 the client can finish its handshake before the server has read the client's
      // last message. The gateway records its peer before it echoes anything, so after this round
      // trip Peers() must hold the entry.
      ASSERT_TRUE((*c)->Write(b));
      ASSERT_TRUE((*c)->Read(b));
      ASSERT_EQ(gw.Peers().size(), 1u);
      EXPECT_EQ(gw.Peers()[0].sni, row.wantSni);
      (*c)->Close();
    } else {
      ASSERT_FALSE(c);
      EXPECT_NE(c.error().text().find(row.wantErr), std::string::npos) << c.error().text();
    }
  }
}

// The system roots come from the hashed certificate folder, one file per
// issuer looked up when a chain needs it; SSL_CERT_DIR points OpenSSL's
// default folder elsewhere, here at a folder holding only the test CA.
TEST(TlsConn, SystemRootsFromTheHashedFolder) {
  const TestPki& pki = TestPki::Get();
  char tmpl[] = "/tmp/velmo-roots-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string empty = dir + "/empty";
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  {
    const std::string name = fmt::format("{}/{:08x}.0", dir, X509_subject_name_hash(pki.ca.cert.get()));
    FILE* f = std::fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, pki.ca.cert.get());
    std::fclose(f);
  }
  const char* old = std::getenv("SSL_CERT_DIR");
  const std::string saved = old != nullptr ? old : "";
  struct Row {
    const char* name;
    std::string folder;
    std::string wantErr;
  } rows[] = {
      {"issuer in the folder", dir, ""},
      {"issuer nowhere", empty, "unable to get local issuer certificate"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::setenv("SSL_CERT_DIR", row.folder.c_str(), 1);
    base::LoadEnv();
    ScriptedGateway gw({.cert = &pki.gateway, .echo = true});
    auth::TlsConfig cfg;  // no CA file: the system roots alone
    cfg.ServerName = "127.0.0.1";
    auto c = auth::TlsConn::Dial("127.0.0.1:" + std::to_string(gw.port()), cfg, 6s);
    if (row.wantErr.empty()) {
      EXPECT_TRUE(c) << c.error().text();
      if (c) (*c)->Close();
    } else {
      ASSERT_FALSE(c);
      EXPECT_NE(c.error().text().find(row.wantErr), std::string::npos) << c.error().text();
    }
  }
  if (old != nullptr)
    ::setenv("SSL_CERT_DIR", saved.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_DIR");
  base::LoadEnv();
  std::filesystem::remove_all(dir);
}

// A bundle named by SSL_CERT_FILE is parsed once and shared by every
// context, yet a bundle rewritten since (update-ca-certificates) is read
// again: the issuer it gained or lost counts from the next dial on.
TEST(TlsConn, SystemRootsFromABundleFollowItsChanges) {
  const TestPki& pki = TestPki::Get();
  char tmpl[] = "/tmp/velmo-bundle-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string bundle = dir + "/bundle.pem";
  // A new file renamed over the old: another inode, whatever the clock's grain.
  auto write = [&](const std::vector<X509*>& certs) {
    const std::string tmp = bundle + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (X509* c : certs) PEM_write_X509(f, c);
    std::fclose(f);
    std::filesystem::rename(tmp, bundle);
  };
  auto saveEnv = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto oldFile = saveEnv("SSL_CERT_FILE"), oldDir = saveEnv("SSL_CERT_DIR");
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir + "/none").c_str(), 1);
  base::LoadEnv();
  struct Row {
    const char* name;
    std::vector<X509*> bundle;
    bool trusted;
  } rows[] = {
      {"issuer in the bundle", {pki.untrusted.cert.get(), pki.ca.cert.get()}, true},
      {"the same bundle again", {}, true},
      {"bundle rewritten without it", {pki.untrusted.cert.get()}, false},
      {"and with it again", {pki.ca.cert.get()}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.bundle.empty()) write(row.bundle);
    ScriptedGateway gw({.cert = &pki.gateway, .echo = true});
    auth::TlsConfig cfg;  // no CA file: the system roots alone
    cfg.ServerName = "127.0.0.1";
    auto c = auth::TlsConn::Dial("127.0.0.1:" + std::to_string(gw.port()), cfg, 6s);
    EXPECT_EQ(bool(c), row.trusted) << (c ? "" : c.error().text());
    if (c) (*c)->Close();
  }
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
    base::LoadEnv();
  };
  restore("SSL_CERT_FILE", oldFile);
  restore("SSL_CERT_DIR", oldDir);
  std::filesystem::remove_all(dir);
}

// One thread writes 300 messages of 1000 bytes while this one reads the echo, then a blocked read
// is ended by a Close from outside. The echo comes back while writing goes on; if one thread wrote
// everything before reading, full socket buffers could stall both sides.
TEST(TlsConn, ConcurrentReadWriteAndClose) {
  ScriptedGateway gw({.echo = true});
  auto c = auth::TlsConn::Dial(gw.hostWithPort(), trusting("127.0.0.1"), 6s);
  ASSERT_TRUE(c) << c.error().text();
  auto conn = *c;

  constexpr int kMessages = 300;
  constexpr size_t kSize = 1000;
  std::thread writer([&] {
    std::vector<uint8_t> msg(kSize);
    for (int i = 0; i < kMessages; ++i) {
      // Each message starts one higher than the one before, so bytes lost, repeated or swapped
      // between messages show up in the comparison.
      for (size_t j = 0; j < kSize; ++j) msg[j] = static_cast<uint8_t>(i + j);
      ASSERT_TRUE(conn->Write(msg));
    }
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(4096);
  // Reads may return any part of the stream, so the loop counts bytes up to 300 * 1000 and ignores
  // message borders.
  while (got.size() < kMessages * kSize) {
    auto n = conn->Read(buf);
    ASSERT_TRUE(n) << n.error().text();
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  writer.join();
  // Recomputes the byte from its position: k = 2345 is message 2, offset 345, and 2 + 345 = 347
  // becomes 91 in a uint8_t.
  for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], static_cast<uint8_t>(k / kSize + k % kSize)) << k;

  // A reader blocked with nothing to read wakes when another thread closes.
  std::atomic<bool> returned{false};
  // A plain string is enough: the reader thread writes it, and this thread looks at it only after
  // the join.
  std::string err;
  std::thread reader([&] {
    auto n = conn->Read(buf);
    if (!n) err = n.error().text();
    returned = true;
  });
  // Gives the reader time to block. If Read had come back by itself, returned would already be
  // true and the check after Close would prove nothing.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  conn->Close();
  reader.join();
  EXPECT_EQ(err, "use of closed network connection");
  // A closed connection has to refuse writes too, not only end the pending read.
  EXPECT_FALSE(conn->Write(buf));
}

TEST(TlsConn, ReadDeadline) {
  ScriptedGateway gw({.echo = true});
  auto c = auth::TlsConn::Dial(gw.hostWithPort(), trusting("127.0.0.1"), 6s);
  ASSERT_TRUE(c) << c.error().text();
  (*c)->SetReadDeadline(proto::Stream::Clock::now() + 20ms);
  std::vector<uint8_t> buf(16);
  // Nothing has been sent, so the echo gateway has nothing to return and only the deadline can end
  // this read.
  auto n = (*c)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().text().find("i/o timeout"), std::string::npos) << n.error().text();
  // Lifted, reads work again.
  (*c)->SetReadDeadline(proto::Stream::Clock::time_point::max());
  ASSERT_TRUE((*c)->Write(std::vector<uint8_t>{1, 2, 3}));
  // The same connection is used again, which shows that a timeout leaves the TLS state intact. The
  // gateway sends back each piece it read with one write, so the three bytes are expected
  // together.
  n = (*c)->Read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3u);
}

// The rest of a record read in part is there at once; once all that arrived
// is read, the next read would wait.
TEST(TlsConn, ReadBufferedTellsWhetherTheNextReadWaits) {
  ScriptedGateway gw({.echo = true});
  auto c = auth::TlsConn::Dial(gw.hostWithPort(), trusting("127.0.0.1"), 6s);
  ASSERT_TRUE(c) << c.error().text();
  auto conn = *c;
  std::vector<uint8_t> msg(4000, 7);  // one record each way: the echo answers 4 KB at a time
  ASSERT_TRUE(conn->Write(msg));
  std::vector<uint8_t> buf(1000);
  size_t got = 0;
  while (got < msg.size()) {
    auto n = conn->Read(buf);
    ASSERT_TRUE(n) << n.error().text();
    got += *n;
    EXPECT_EQ(conn->ReadBuffered(), got < msg.size()) << got;
  }
  EXPECT_EQ(got, msg.size());
}

}  // namespace
}  // namespace velmo::testing
