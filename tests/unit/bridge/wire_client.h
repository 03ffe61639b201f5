// Test clients on raw loopback sockets, written from RFC 6455 and HTTP/1.1
// rather than from the server's code: a WebSocket page and a one-shot HTTP
// request. Every read is bounded, so a broken server fails a test instead
// of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmo::bridge::test {

inline int dialLoopback(int port, int readTimeoutSec = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{readTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline void setReadTimeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline std::string base64(const unsigned char* data, size_t len) {
  std::string out(4 * ((len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

struct HttpAnswer {
  int status = -1;  // -1: the server closed without an answer
  std::string head;
  std::string body;
};

// Sends the request text as given (no normalisation) and reads until close,
// or until nothing came for limit.
inline HttpAnswer rawHttp(int port, const std::string& request,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  HttpAnswer a;
  int fd = dialLoopback(port);
  if (fd < 0) return a;
  setReadTimeout(fd, limit);
  sendAll(fd, request);
  std::string all;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return a;
  a.status = std::stoi(all.substr(9, 3));
  a.head = all.substr(0, end);
  a.body = all.substr(end + 4);
  return a;
}

inline HttpAnswer httpGet(int port, const std::string& target, const std::string& method = "GET",
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return rawHttp(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", limit);
}

struct Frame {
  int opcode = -1;
  std::string data;
};

class WsPage {
 public:
  WsPage() = default;
  WsPage(const WsPage&) = delete;
  WsPage& operator=(const WsPage&) = delete;
  ~WsPage() { Close(); }

  // The status of the handshake answer (101 when admitted, -1 when none).
  // extraHeaders: whole header lines, each ending in CRLF.
  int Open(int port, const std::string& target, std::optional<std::string> origin = std::nullopt,
           const std::string& extraHeaders = "") {
    fd_ = dialLoopback(port);
    if (fd_ < 0) return -1;
    setReadTimeout(fd_, timeout_);
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    const std::string key = base64(nonce, sizeof nonce);
    std::string req = "GET " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                      "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n";
    if (origin) req += "Origin: " + *origin + "\r\n";
    req += extraHeaders + "\r\n";
    if (!sendAll(fd_, req)) return -1;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return head.rfind("HTTP/1.", 0) == 0 ? std::stoi(head.substr(9, 3)) : -1;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n");
    rest_ = head.substr(end + 4);
    head.resize(end);
    if (head.rfind("HTTP/1.", 0) != 0) return -1;
    int status = std::stoi(head.substr(9, 3));
    if (status == 101) {
      const std::string guid = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(guid.data()), guid.size(), digest);
      if (head.find("Sec-WebSocket-Accept: " + base64(digest, sizeof digest)) == std::string::npos) return -2;
    }
    return status;
  }

  // A masked client frame, as RFC 6455 §5.2 lays it out.
  bool SendFrame(int opcode, std::string_view data, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (data.size() < 126) {
      f.push_back(static_cast<char>(0x80 | data.size()));
    } else if (data.size() < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(data.size() >> 8));
      f.push_back(static_cast<char>(data.size() & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i)
        f.push_back(static_cast<char>((static_cast<uint64_t>(data.size()) >> (8 * i)) & 0xff));
    }
    unsigned char mask[4];
    RAND_bytes(mask, sizeof mask);
    f.append(reinterpret_cast<char*>(mask), 4);
    for (size_t i = 0; i < data.size(); ++i) f.push_back(static_cast<char>(data[i] ^ mask[i % 4]));
    return sendAll(fd_, f);
  }
  // Bytes as they are, for frames no browser would send.
  bool SendRaw(std::string_view bytes) { return sendAll(fd_, bytes); }
  bool SendText(std::string_view text) { return SendFrame(0x1, text); }
  bool SendJson(const nlohmann::json& j) { return SendText(j.dump()); }

  // The next frame from the server, control frames included; nothing when
  // the server closed or sent nothing in time. A server frame is never masked.
  std::optional<Frame> ReadAnyFrame() {
    std::string h;
    if (!readN(2, h)) return std::nullopt;
    if ((static_cast<unsigned char>(h[1]) & 0x80) != 0) return std::nullopt;
    Frame f;
    f.opcode = static_cast<unsigned char>(h[0]) & 0x0f;
    uint64_t len = static_cast<unsigned char>(h[1]) & 0x7f;
    if (len >= 126) {
      std::string ext;
      if (!readN(len == 126 ? 2 : 8, ext)) return std::nullopt;
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    if (!readN(static_cast<size_t>(len), f.data)) return std::nullopt;
    return f;
  }

  // The next data frame from the server (pings and pongs skipped).
  std::optional<Frame> ReadFrame() {
    for (;;) {
      auto f = ReadAnyFrame();
      if (!f || (f->opcode != 0x9 && f->opcode != 0xa)) return f;
    }
  }

  // The status code of a close frame; -1 for any other frame or none.
  static int CloseCode(const std::optional<Frame>& f) {
    if (!f || f->opcode != 0x8 || f->data.size() < 2) return -1;
    return (static_cast<unsigned char>(f->data[0]) << 8) | static_cast<unsigned char>(f->data[1]);
  }

  // True when the server has closed the connection: nothing more to read.
  bool ClosedByServer() {
    char c;
    return rest_.empty() && ::recv(fd_, &c, 1, 0) == 0;
  }

  // Bounds every read from now on, the handshake's included (10 s unless set).
  void SetReadTimeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    if (fd_ >= 0) setReadTimeout(fd_, limit);
  }

  // The next text frame as JSON; discarded when none came or it is not JSON.
  nlohmann::json ReadJson() {
    auto f = ReadFrame();
    if (!f || f->opcode != 0x1) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(f->data, nullptr, false);
  }

  // Sends a request and returns its answer, skipping unprompted messages.
  nlohmann::json Call(const nlohmann::json& request) {
    if (!SendJson(request)) return nlohmann::json(nlohmann::json::value_t::discarded);
    for (;;) {
      nlohmann::json j = ReadJson();
      if (j.is_discarded() || !j.is_object() || j.contains("callbackId")) return j;
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool readN(size_t n, std::string& out) {
    out.clear();
    size_t take = std::min(n, rest_.size());
    out.append(rest_, 0, take);
    rest_.erase(0, take);
    char buf[65536];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  int fd_ = -1;
  std::string rest_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(10)};
};

}  // namespace velmo::bridge::test
