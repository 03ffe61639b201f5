// The private host's end of a bulk transfer, run in the private namespace.
//
//   datapath_peer sink <port>                   read one connection to its end
//   datapath_peer source <port> <bytes> <seed>  send the pattern, then close
//
// Prints "ready" once listening, then "<sha256 hex> <bytes>" and exits. Every
// socket wait has a limit, so a broken tunnel ends the program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "support/pattern.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

void limit(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s sink PORT | source PORT BYTES SEED\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  if (ls < 0) die("socket");
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (listen(ls, 1) != 0) die("listen");
  limit(ls, 60);
  std::printf("ready\n");
  std::fflush(stdout);
  int fd = accept(ls, nullptr, nullptr);
  if (fd < 0) die("accept");
  limit(fd, 60);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(64 * 1024);
  unsigned long long total = 0;
  if (mode == "sink") {
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0) die("read");
      if (n == 0) break;
      EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
      total += static_cast<unsigned long long>(n);
    }
  } else if (mode == "source" && argc == 5) {
    const unsigned long long want = std::strtoull(argv[3], nullptr, 10);
    velmo::support::Pattern pattern(std::strtoull(argv[4], nullptr, 10));
    while (total < want) {
      size_t n = static_cast<size_t>(std::min<unsigned long long>(buf.size(), want - total));
      pattern.Fill(buf.data(), n);
      EVP_DigestUpdate(md, buf.data(), n);
      for (size_t off = 0; off < n;) {
        ssize_t w = write(fd, buf.data() + off, n - off);
        if (w <= 0) die("write");
        off += static_cast<size_t>(w);
      }
      total += n;
    }
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  unsigned char digest[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  close(fd);
  close(ls);
  for (unsigned i = 0; i < len; ++i) std::printf("%02x", digest[i]);
  std::printf(" %llu\n", total);
  return 0;
}
