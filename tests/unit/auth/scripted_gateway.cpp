/*
 * Runs small loopback servers for tests, each with one background thread that takes connections
 * one after another. The TLS gateway completes a handshake, notes what the peer presented, then
 * either echoes bytes or collects whole HTTP requests and answers each from a queue the test
 * fills. The plain listener reads a request head and passes it to a callback, on which the file
 * server and the trickling server are built. A mutex guards what the test thread and the server
 * thread share, and an atomic stop flag ends the loops. Destructors set that flag first, then shut
 * the sockets down, join the thread, and close the listening descriptor last.
 */
#include "unit/auth/scripted_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <stdexcept>

#include <fmt/core.h>

namespace velmo::testing {

namespace {

// Binds to port 0, so the kernel picks a free port, and getsockname then reads the choice back
// into port. Servers can therefore run side by side without agreeing on numbers.
int listenLoopback(uint16_t& port) {
  // A client may hang up while a server is still writing. With the default action SIGPIPE would
  // end the whole test process; ignored, the write just returns an error that the loops check.
  std::signal(SIGPIPE, SIG_IGN);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Waits for a connection until stop is set (the destructor shuts the socket).
int acceptOne(int listenFd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{listenFd, POLLIN, 0};
    // The 100 ms limit means stop is looked at again even if no event arrives. A timeout, a poll
    // error and a failed accept all go round the loop, so -1 comes back only once stop is set.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return -1;
}

std::string commonName(X509* x) {
  // The zeroed buffer makes a subject without a CN yield an empty string, because the lookup then
  // writes no name. A CN longer than 255 characters is cut.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  return cn;
}

// Returns the body length a request head announces, or 0 without such a header. The search starts
// at the first CRLF, so the request line is never taken for a header. For "Content-Length: 5" the
// lowered first 15 characters match, and stoul skips the blank and gives 5.
size_t contentLength(std::string_view head) {
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string_view::npos;) {
    at += 2;
    std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    constexpr std::string_view k = "content-length:";
    if (line.size() > k.size()) {
      std::string lower(line.substr(0, k.size()));
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == k) return std::stoul(std::string(line.substr(k.size())));
    }
  }
  return 0;
}

}  // namespace

std::string HttpAnswer(std::string_view status, std::string_view body, std::vector<std::string> headers, bool chunked) {
  std::string out = fmt::format("HTTP/1.1 {}\r\n", status);
  for (const auto& h : headers) out += h + "\r\n";
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    // Each chunk carries its size in hex: a body of 250 bytes goes out as chunks headed 64, 64 and
    // 32, then the closing 0 chunk. An empty body has the closing chunk alone.
    for (size_t at = 0; at < body.size(); at += 100) {
      auto piece = body.substr(at, 100);
      out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    out += "0\r\n\r\n";
  } else {
    out += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
  }
  return out;
}

std::string XmlAnswer(std::string_view body, std::vector<std::string> headers, std::string_view status) {
  headers.insert(headers.begin(), "Content-Type: text/xml");
  return HttpAnswer(status, body, std::move(headers));
}

// The context takes its own references to certificate and key, so opt_.cert is needed only during
// construction. The thread starts last because run uses the context and the listening socket at
// once.
ScriptedGateway::ScriptedGateway(Options o) : opt_(o) {
  const TestPki& pki = TestPki::Get();
  const Identity& id = opt_.cert ? *opt_.cert : pki.gateway;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, id.cert.get());
  SSL_CTX_use_PrivateKey(ctx, id.key.get());
  if (opt_.requireClientCert) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pki.ca.cert.get());
    // On a server SSL_VERIFY_PEER alone lets a client without a certificate through; the second
    // flag turns that into a failed handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  ctx_ = ctx;
  listenFd_ = listenLoopback(port_);
  thread_ = std::thread([this] { run(); });
}

ScriptedGateway::~ScriptedGateway() {
  stop_ = true;
  shutdown(listenFd_, SHUT_RDWR);  // wakes the accepting poll
  {
    std::lock_guard lock(mu_);
    // Wakes a serve blocked in a read or write on the current connection, which the listening
    // socket's shutdown doesn't reach. Without it the join below could wait on an idle client.
    if (activeFd_ >= 0) shutdown(activeFd_, SHUT_RDWR);
  }
  thread_.join();
  close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Queue an answer before its request arrives: serve doesn't wait for one and ends the connection
// when the queue is empty.
void ScriptedGateway::Answer(std::string raw) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(raw));
}

std::vector<std::string> ScriptedGateway::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<ScriptedGateway::Peer> ScriptedGateway::Peers() const {
  std::lock_guard lock(mu_);
  return peers_;
}

// Counts finished handshakes, good or failed, not accepted sockets: serve adds a peer entry in
// both cases.
int ScriptedGateway::Connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(peers_.size());
}

void ScriptedGateway::run() {
  for (;;) {
    int fd = acceptOne(listenFd_, stop_);
    if (fd < 0) return;
    {
      std::lock_guard lock(mu_);
      activeFd_ = fd;
    }
    // stop_ is checked again after activeFd_ is published. Either the destructor, which sets stop_
    // before locking, finds the descriptor and shuts it down, or this check sees stop_ and skips
    // serving.
    if (!stop_) serve(fd);
    {
      std::lock_guard lock(mu_);
      // Cleared before the close, so the destructor can't shut down a number the system has
      // already given to another socket.
      activeFd_ = -1;
    }
    close(fd);
  }
}

void ScriptedGateway::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    std::lock_guard lock(mu_);
    // A failed handshake leaves an empty entry, so a test can still see that a connection was
    // tried.
    peers_.push_back({});
    SSL_free(ssl);
    return;
  }
  Peer peer;
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) peer.sni = sni;
  if (X509* c = SSL_get1_peer_certificate(ssl)) {
    peer.clientCN = commonName(c);
    X509_free(c);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);  // server side: without the leaf
    // A client sending its leaf and one CA certificate gives 1 + 1 = 2. The chain is borrowed from
    // ssl, while the leaf above is a counted reference and has to be freed.
    peer.clientChainLength = 1 + (chain ? sk_X509_num(chain) : 0);
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the first read, so once a client has received any reply its entry is visible
    // in Peers().
    peers_.push_back(peer);
  }

  std::string in;
  char buf[4096];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    if (opt_.echo) {
      if (SSL_write(ssl, buf, n) <= 0) break;
      continue;
    }
    in.append(buf, n);
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    // The end + 2 keeps the CRLF of the last header line. With the blank line at end = 40 and a
    // length of 5, the request is complete at 40 + 4 + 5 = 49 bytes; until then the loop keeps
    // reading.
    size_t total = end + 4 + contentLength(std::string_view(in).substr(0, end + 2));
    if (in.size() < total) continue;
    std::string answer;
    {
      std::lock_guard lock(mu_);
      // Stored before the queue is checked, so a request that gets no answer is still reported.
      requests_.push_back(in.substr(0, total));
      if (answers_.empty()) break;
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
    in.erase(0, total);
    if (answer.empty()) {  // a gateway that stays silent
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      break;
    }
    if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
  }
  // Failed TLS calls leave entries in this thread's OpenSSL error queue, and the same thread
  // serves the next connection, whose error checks they could confuse.
  ERR_clear_error();
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

PlainLoopbackServer::PlainLoopbackServer(Serve serve) : serve_(std::move(serve)) {
  listenFd_ = listenLoopback(port_);
  thread_ = std::thread([this] { run(); });
}

PlainLoopbackServer::~PlainLoopbackServer() {
  stop_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  close(listenFd_);
}

std::string PlainLoopbackServer::Url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void PlainLoopbackServer::run() {
  for (;;) {
    int fd = acceptOne(listenFd_, stop_);
    if (fd < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, n);
    }
    // Called even if the peer closed before the blank line, so head may be partial or empty. It
    // may also hold bytes past the head when they came in the same read.
    serve_(fd, head, stop_);
    close(fd);
  }
}

void HttpFileServer::Serve(std::string path, std::string status, std::string body, std::vector<std::string> headers) {
  std::lock_guard lock(mu_);
  files_.push_back({std::move(path), std::move(status), std::move(body), std::move(headers)});
}

std::vector<std::string> HttpFileServer::RequestLines() const {
  std::lock_guard lock(mu_);
  return requestLines_;
}

void HttpFileServer::answer(int fd, const std::string& in) {
  ++hits_;
  // Skips the four characters of "GET " and takes what stands before the next space: "GET /a
  // HTTP/1.1" gives "/a". The size check keeps substr from throwing on a very short head.
  std::string path = in.size() > 4 ? in.substr(4, in.find(' ', 4) - 4) : std::string();
  std::string answer = HttpAnswer("404 Not Found", "<html><body><h1>404 Not Found</h1></body></html>",
                                  {"Content-Type: text/html", "Connection: close"});
  {
    std::lock_guard lock(mu_);
    requestLines_.push_back(in.substr(0, in.find("\r\n")));
    // The loop runs to the end, so of several entries with the same path the one added last is
    // sent.
    for (const auto& f : files_) {
      if (f.path != path) continue;
      auto headers = f.headers;
      headers.push_back("Connection: close");
      answer = HttpAnswer(f.status, f.body, std::move(headers));
    }
  }
  // write may take only part of a large answer, so the rest is offered again from at.
  for (size_t at = 0; at < answer.size();) {
    ssize_t n = write(fd, answer.data() + at, answer.size() - at);
    if (n <= 0) break;
    at += n;
  }
}

void TricklingHttpServer::trickle(int fd, const std::atomic<bool>& stop) const {
  bool open = write(fd, head_.data(), head_.size()) == static_cast<ssize_t>(head_.size());
  // 1200 rounds of 50 ms make the one-minute limit. stop is read each round, so destruction waits
  // about one pause, and a short or failed write ends the loop as if the client had gone.
  for (int i = 0; open && !stop && i < 1200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    open = write(fd, unit_.data(), unit_.size()) == static_cast<ssize_t>(unit_.size());
  }
}

}  // namespace velmo::testing
