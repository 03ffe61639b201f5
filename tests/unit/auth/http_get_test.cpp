// The shared GET: redirects, the proxy from the environment, the deadline and
// the server's host name, against servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "auth/http_get.h"
#include "base/env_settings.h"
#include "unit/auth/scripted_gateway.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;

// Fetches URLs with auth::HttpGet from servers started inside each test, then checks the body, the
// error texts and what the servers recorded. Proxy and CA settings reach the client through
// environment variables, so a test changes them, calls base::LoadEnv and only then fetches. Errors
// come in two kinds: requestError when no usable answer head arrived, readError when an answer
// came but its redirect or body was not accepted. Both begin with the URL first asked for.
constexpr auth::HttpGetLimits kLimits{.timeout = 5s, .maxBody = 4096};

class HttpGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set again before each test because LargeBodyAndBadCaFile leaves the variable naming a file
    // that does not exist.
    setenv("VELMO_CA_FILE", TestPki::Get().caFile.c_str(), 1);
    // Both spellings go, so a proxy configured on the machine or left set by a test that ended
    // early cannot divert the requests.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
    base::LoadEnv();
  }
};

TEST_F(HttpGetTest, Redirects) {
  HttpFileServer files, other;
  other.Serve("/there", "200 OK", "from the other server");
  files.Serve("/file", "200 OK", "the file");
  // A relative Location resolves against the request URL: "file" seen from /relative becomes
  // /file.
  files.Serve("/relative", "302 Found", "", {"Location: file"});
  files.Serve("/absolute", "301 Moved Permanently", "", {"Location: " + other.Url("/there")});
  files.Serve("/to-file-scheme", "302 Found", "", {"Location: file:///etc/hostname"});
  files.Serve("/loop", "307 Temporary Redirect", "", {"Location: /loop"});
  // An error status with a body still counts as ok(): the caller gets the 404's text, not an
  // error.
  files.Serve("/not-found-but-a-body", "404 Not Found", "whatever came");
  struct Row {
    const char* path;
    std::string wantBody;
    std::string wantError;
  } rows[] = {
      {"/relative", "the file", ""},
      {"/absolute", "from the other server", ""},
      {"/not-found-but-a-body", "whatever came", ""},
      {"/to-file-scheme", "", "unsupported protocol \"file\""},
      {"/loop", "", "stopped after 10 redirects"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto got = auth::HttpGet(files.Url(row.path), kLimits);
    EXPECT_EQ(got.body, row.wantBody);
    EXPECT_TRUE(got.requestError.empty()) << got.requestError;
    // The error names the URL the test asked for, even when the redirect's target is what was
    // refused.
    if (row.wantError.empty())
      EXPECT_TRUE(got.ok()) << got.readError;
    else  // the redirect was an answer, just not one to follow
      EXPECT_EQ(got.readError, "Get \"" + files.Url(row.path) + "\": " + row.wantError);
  }
  auto lines = files.RequestLines();
  // The first request plus ten followed redirects make 11; the eleventh 307 is the one that ends
  // the fetch.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /loop HTTP/1.1"), 11);
}

// The target, 127.0.0.1:9, has no listener: only the proxy can answer.
TEST_F(HttpGetTest, ProxyFromTheEnvironment) {
  HttpFileServer proxy;
  const std::string target = "http://127.0.0.1:9/c.p12";
  // The key is the whole URL, because a client sends a proxy the absolute form as its request
  // target.
  proxy.Serve(target, "200 OK", "through the proxy");
  std::string proxyAddress = proxy.Url("");
  struct Row {
    const char* variable;
    std::string value;
    const char* noProxy;
    bool wantProxied;
  } rows[] = {
      {"http_proxy", proxyAddress, nullptr, true},
      {"HTTP_PROXY", proxyAddress.substr(strlen("http://")), nullptr, true},
      {"http_proxy", proxyAddress, "example.test, other.test", true},
      {"https_proxy", proxyAddress, nullptr, false},  // not for an http URL
      {"http_proxy", proxyAddress, "example.test, 127.0.0.1", false},
      {"http_proxy", proxyAddress, "*", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.variable) + "=" + row.value + " no_proxy=" + (row.noProxy ? row.noProxy : ""));
    setenv(row.variable, row.value.c_str(), 1);
    if (row.noProxy) setenv("NO_PROXY", row.noProxy, 1);
    base::LoadEnv();
    // Hits adds up over the rows, so a direct fetch is proved by an unchanged count, not by zero.
    int before = proxy.Hits();
    auto got = auth::HttpGet(target, kLimits);
    // Cleared and reloaded before the checks, so the next row starts with no proxy settings.
    unsetenv(row.variable);
    unsetenv("NO_PROXY");
    base::LoadEnv();
    if (row.wantProxied) {
      EXPECT_TRUE(got.ok()) << got.requestError << got.readError;
      EXPECT_EQ(got.body, "through the proxy");
      EXPECT_EQ(proxy.RequestLines().back(), "GET " + target + " HTTP/1.1");
    } else {
      EXPECT_EQ(proxy.Hits(), before);
      EXPECT_TRUE(got.requestError.starts_with("Get \"" + target + "\": Connection")) << got.requestError;
    }
  }
}

TEST_F(HttpGetTest, DeadlineEndsAServerThatNeverFinishes) {
  // At one byte every 50 ms the 4000-byte body would need 200 s, and 4000 stays under the 4096
  // limit, so only the deadline can end it. In the second row the blank line that closes the head
  // never comes, so the failure is a requestError.
  struct Row {
    const char* name;
    std::string head, unit;
    bool wantReadError;
  } rows[] = {
      {"body trickles", "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n", "x", true},
      {"header lines trickle", "HTTP/1.1 200 OK\r\n", "X-More: yes\r\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TricklingHttpServer server(row.head, row.unit);
    auto start = std::chrono::steady_clock::now();
    // Data keeps arriving every 50 ms, so a timer restarted by each read would not fire; the 700
    // ms must cover the whole fetch.
    auto got = auth::HttpGet(server.Url("/c.p12"), {.timeout = 700ms, .maxBody = kLimits.maxBody});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 3s);
    // The few bytes that did arrive are dropped, not returned as a short body.
    EXPECT_TRUE(got.body.empty());
    const std::string& err = row.wantReadError ? got.readError : got.requestError;
    EXPECT_EQ(err, "Get \"" + server.Url("/c.p12") + "\": timed out after 700 ms");
  }
}

TEST_F(HttpGetTest, LargeBodyAndBadCaFile) {
  HttpFileServer files;
  // 4097 bytes, one more than the limit allows.
  files.Serve("/big", "200 OK", std::string(kLimits.maxBody + 1, 'x'));
  auto got = auth::HttpGet(files.Url("/big"), kLimits);
  EXPECT_EQ(got.readError, "Get \"" + files.Url("/big") + "\": body larger than 4096 bytes");
  EXPECT_TRUE(got.body.empty());

  ScriptedGateway gw;
  setenv("VELMO_CA_FILE", "/nonexistent/ca.pem", 1);
  base::LoadEnv();
  std::string url = "https://127.0.0.1:" + std::to_string(gw.port()) + "/c.p12";
  got = auth::HttpGet(url, kLimits);
  EXPECT_EQ(got.requestError,
            "Get \"" + url + "\": SSLLoadingCerts: cannot load VELMO_CA_FILE \"/nonexistent/ca.pem\"");
  // The CA file is loaded before dialling, so a bad one fails without a connection to the gateway.
  EXPECT_EQ(gw.Connections(), 0);
}

// An announced length above the limit is refused before any of the body is read.
TEST_F(HttpGetTest, AnnouncedLengthAboveTheLimit) {
  TricklingHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", "x");
  auto start = std::chrono::steady_clock::now();
  auto got = auth::HttpGet(server.Url("/c.p12"), kLimits);
  // Reading past 4096 bytes at this pace would take over 200 s and run into the 5 s deadline, so
  // an end within 2 s shows that the header alone decided.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(got.readError, "Get \"" + server.Url("/c.p12") + "\": body larger than 4096 bytes");
}

// https through the proxy: a CONNECT tunnel, the proxy's credentials in the
// standard header, the server's certificate still checked end to end.
TEST_F(HttpGetTest, HttpsThroughTheProxy) {
  ScriptedGateway gw;
  // Guards heads and refuse, which the proxy's thread and the test both use. They are declared
  // before the proxy, whose destructor joins that thread, so they outlive it.
  std::mutex mu;
  std::vector<std::string> heads;
  bool refuse = false;
  PlainLoopbackServer proxy([&](int fd, const std::string& head, const std::atomic<bool>& stop) {
    {
      // Held for this block only: the relay below may still be running when the test takes the
      // lock to look at heads.
      std::lock_guard lock(mu);
      heads.push_back(head);
      if (refuse) {
        std::string no = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
        (void)!write(fd, no.data(), no.size());
        return;
      }
    }
    int up = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(gw.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(up);
      return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!write(fd, ok.data(), ok.size());
    char buf[16384];
    // Each idle round waits at most 100 ms, so the loop notices stop soon enough for the proxy's
    // destructor to join.
    for (int rounds = 0; rounds < 1000 && !stop; ++rounds) {  // bounded: the exchange is a few records
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        // A hang-up or error also sets revents; the read then returns 0 or less and ends the
        // relay.
        if (p[i].revents == 0) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        // Index 1 - i is the opposite end: what the client sent goes to the gateway and the
        // reverse. A short write ends the tunnel too, as the lost bytes would corrupt the TLS
        // stream.
        if (n <= 0 || write(p[1 - i].fd, buf, n) != n) done = true;
      }
      if (done) break;
    }
    close(up);
  });
  gw.Answer(HttpAnswer("200 OK", "through the tunnel"));
  std::string proxyUrl = proxy.Url("");
  // The password's "@" is written %40, since a bare one would be taken for the end of the
  // credentials.
  setenv("https_proxy", ("http://user:p%40ss@" + proxyUrl.substr(strlen("http://"))).c_str(), 1);
  base::LoadEnv();
  const std::string url = "https://127.0.0.1:" + std::to_string(gw.port()) + "/c.p12";
  auto got = auth::HttpGet(url, kLimits);
  EXPECT_TRUE(got.ok()) << got.requestError << got.readError;
  EXPECT_EQ(got.body, "through the tunnel");
  ASSERT_EQ(gw.Requests().size(), 1u);
  // Inside the tunnel the target is a plain path, unlike the absolute form a proxy gets for http.
  EXPECT_TRUE(gw.Requests()[0].starts_with("GET /c.p12 HTTP/1.1\r\n")) << gw.Requests()[0];
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(heads.size(), 1u);
    const std::string hp = "127.0.0.1:" + std::to_string(gw.port());
    EXPECT_TRUE(heads[0].starts_with("CONNECT " + hp + " HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find("\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << heads[0];
    refuse = true;
  }
  got = auth::HttpGet(url, kLimits);
  unsetenv("https_proxy");
  base::LoadEnv();
  EXPECT_EQ(got.requestError, "Get \"" + url + "\": ProxyConnection: 407 Proxy Authentication Required");
  // Still the one connection from the first fetch: after the 407 the client does not go round the
  // proxy.
  EXPECT_EQ(gw.Connections(), 1);
}

TEST_F(HttpGetTest, CertificateForAnotherHostIsRefused) {
  // The test CA is trusted and this certificate carries only a DNS name, so the address check
  // alone must refuse it.
  ScriptedGateway gw({.cert = &TestPki::Get().otherName});
  gw.Answer(HttpAnswer("200 OK", "secret"));
  std::string url = "https://127.0.0.1:" + std::to_string(gw.port()) + "/c.p12";
  auto got = auth::HttpGet(url, kLimits);
  EXPECT_EQ(got.requestError, "Get \"" + url + "\": SSLServerVerification: certificate is not valid for 127.0.0.1");
  EXPECT_TRUE(got.body.empty());
  // The handshake fails before the GET is sent, so the queued answer stays unused.
  EXPECT_TRUE(gw.Requests().empty());
}

}  // namespace
}  // namespace velmo::testing
