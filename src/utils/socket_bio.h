// The BIO a TLS connection uses once its handshake is done, when one reader
// and one writer share it under one lock: OpenSSL reads the socket itself
// (straight into its record buffer, never waiting: an empty socket is a
// retry), and the records it makes are gathered here, to be sent by the
// writing thread outside that lock.
//
//   socket ─recv─► OpenSSL record buffer          (reader, lock held)
//   OpenSSL ─records─► Output ─TakeOutput─► send  (writer: send outside the lock)
//
// Memory BIOs in its place cost three more copies of every byte: the
// reader's buffer into the BIO, the BIO into OpenSSL, and the records out
// of their BIO into a send buffer.
#pragma once

#include <cstdint>
#include <vector>

#include <openssl/bio.h>

namespace velmo::utils {

class SocketBio {
 public:
  // fd: a connected, non-blocking stream socket the caller keeps open.
  explicit SocketBio(int fd);
  ~SocketBio();
  SocketBio(const SocketBio&) = delete;
  SocketBio& operator=(const SocketBio&) = delete;

  // The BIO for SSL_set_bio(ssl, b, b), which takes it over; nullptr when
  // OpenSSL has no memory for it (the SSL object keeps the BIO it has).
  // This object must outlive the SSL object.
  BIO* Make();

  // Under the lock that guards the SSL object: whether records wait, and
  // swapping them into out (cleared first), in the order they were made.
  bool HasOutput() const { return !out_.empty(); }
  void TakeOutput(std::vector<uint8_t>& out);

  // The errno of the last failed receive, 0 for none; ReadEnded: the peer
  // ended the stream. Under the same lock.
  int ReadErrno() const { return readErrno_; }
  bool ReadEnded() const { return readEnded_; }

 private:
  static int write(BIO* b, const char* data, int len);
  static int read(BIO* b, char* data, int len);
  static long ctrl(BIO* b, int cmd, long num, void* ptr);

  const int fd_;
  std::vector<uint8_t> out_;
  int readErrno_ = 0;
  bool readEnded_ = false;
};

}  // namespace velmo::utils
