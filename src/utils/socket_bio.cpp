/*
 * Lets OpenSSL receive directly from a socket while the bytes it writes gather in memory. Make
 * stores this object in the BIO, where the static callbacks find it again; write appends to out_
 * until TakeOutput hands the bytes over, and read separates a retry from an ended stream or a
 * saved errno.
 */
#include "utils/socket_bio.h"

#include <sys/socket.h>

#include <cerrno>

namespace velmo::utils {
namespace {

// Room for one 64 KB write's records without growing.
constexpr size_t kOutputReserve = 64 * 1024 + 4 * 512;

}  // namespace

SocketBio::SocketBio(int fd) : fd_(fd) { out_.reserve(kOutputReserve); }

SocketBio::~SocketBio() = default;

BIO* SocketBio::Make() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmo socket");
    BIO_meth_set_write(m, &SocketBio::write);
    BIO_meth_set_read(m, &SocketBio::read);
    BIO_meth_set_ctrl(m, &SocketBio::ctrl);
    return m;
  }();
  BIO* b = BIO_new(method);
  if (b == nullptr) return nullptr;
  BIO_set_data(b, this);
  // OpenSSL refuses reads and writes on a BIO not marked initialised.
  BIO_set_init(b, 1);
  return b;
}

void SocketBio::TakeOutput(std::vector<uint8_t>& out) {
  out.clear();
  // The caller's cleared vector becomes the next out_, so passing the same one each time reuses
  // two buffers.
  out.swap(out_);
  if (out_.capacity() < kOutputReserve) out_.reserve(kOutputReserve);
}

int SocketBio::write(BIO* b, const char* data, int len) {
  auto* self = static_cast<SocketBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);  // one memcpy, not a byte loop
  self->out_.insert(self->out_.end(), bytes, bytes + len);
  return len;
}

int SocketBio::read(BIO* b, char* data, int len) {
  auto* self = static_cast<SocketBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(self->fd_, data, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      self->readEnded_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Without this flag OpenSSL would report the -1 as a failure instead of SSL_ERROR_WANT_READ.
      BIO_set_retry_read(b);
      return -1;
    }
    self->readErrno_ = errno;
    return -1;
  }
}

long SocketBio::ctrl(BIO*, int cmd, long, void*) {
  // Records leave through TakeOutput; nothing else is asked of a socket.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

}  // namespace velmo::utils
