/*
 * Serves the files below one root folder over HTTP, read-only, with civetweb supplying the
 * listener and the worker threads. A request passes a method check, path decoding and resolution
 * to a real file inside the root, and is then streamed from an open descriptor; a failure before
 * the headers go out ends in an empty-bodied status reply. Workers share the Impl passed as
 * callback data, reading only its fixed options, so requests need no lock. Start and Stop belong
 * to a single owning thread.
 */
#include "shell/file_server.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <civetweb.h>
#include <fmt/core.h>

#include "logger/logger.h"
#include "shell/civetweb_init.h"
#include "shell/request_path.h"

namespace velmo::shell {

namespace {

// Resolves links, "." and ".."; nullopt also covers a path that does not exist.
std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The real path of the regular file that rel names under root (a folder
// names its index.html), only when it lies inside root's real path.
std::optional<std::string> resolveServedFile(const std::string& root, const std::string& rel) {
  auto realRoot = realPath(root);
  if (!realRoot || *realRoot == "/") return std::nullopt;  // serving "/" would serve everything
  // The added "/" matters: with root "/srv/app", a bare prefix test would also admit
  // "/srv/app2/x".
  auto inside = [&](const std::string& p) { return p == *realRoot || p.starts_with(*realRoot + "/"); };
  // The check runs on the resolved path, so a link below the root that points outside it is
  // refused, while one that stays inside is served.
  auto real = realPath(rel.empty() ? *realRoot : *realRoot + "/" + rel);
  if (!real || !inside(*real)) return std::nullopt;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    // index.html may itself be a link, so it is resolved and checked again, and st is refilled for
    // the file-type test below.
    real = realPath(*real + "/index.html");
    if (!real || !inside(*real) || ::stat(real->c_str(), &st) != 0) return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return real;
}

// The explicit zero length lets a kept-alive connection find the end of the reply.
void sendStatus(mg_connection* conn, int status) {
  mg_response_header_start(conn, status);
  if (status == 405) mg_response_header_add(conn, "Allow", "GET, HEAD", -1);
  mg_response_header_add(conn, "Content-Length", "0", -1);
  mg_response_header_send(conn);
}

// Copies from the descriptor until end of file; false means a read failed or the page's connection
// no longer takes data. The caller keeps ownership of fd.
bool writeBody(mg_connection* conn, int fd) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (mg_write(conn, buf, static_cast<size_t>(n)) <= 0) return false;
  }
}

}  // namespace

struct FileServer::Impl {
  explicit Impl(FileServerOptions o) : options(std::move(o)) {}

  // civetweb worker thread; one request.
  static int serve(mg_connection* conn, void* cbdata) {
    // The value returned is the HTTP status; being non-zero, it tells civetweb that the request
    // has been handled.
    auto* self = static_cast<Impl*>(cbdata);
    const mg_request_info* ri = mg_get_request_info(conn);
    const std::string_view method = ri->request_method != nullptr ? ri->request_method : "";
    const bool head = method == "HEAD";
    if (method != "GET" && !head) {
      sendStatus(conn, 405);
      return 405;
    }
    // local_uri_raw is still percent-encoded (decode_url=no): we decode it once, here.
    auto rel = DecodeRequestPath(ri->local_uri_raw != nullptr ? ri->local_uri_raw : "");
    if (!rel) {
      sendStatus(conn, rel.error());
      return rel.error();
    }
    auto file = resolveServedFile(self->options.root, *rel);
    if (!file) {
      sendStatus(conn, 404);
      return 404;
    }
    // realpath left no link in the path; O_NOFOLLOW keeps a link swapped in since out.
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    // The file may have changed since it was resolved, so the type and size are taken from the
    // open descriptor. O_NONBLOCK keeps open() from hanging should a FIFO now stand at that path.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      sendStatus(conn, 404);
      return 404;
    }
    const std::string length = std::to_string(st.st_size);
    mg_response_header_start(conn, 200);
    mg_response_header_add(conn, "Content-Type", std::string(ContentType(*file)).c_str(), -1);
    mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
    mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
    mg_response_header_add(conn, "Cache-Control", "no-cache", -1);
    mg_response_header_send(conn);
    // HEAD gets the same headers as GET, including the file's full length, but no body.
    if (!head) writeBody(conn, fd);
    ::close(fd);
    return 200;
  }

  static int logMessage(const mg_connection*, const char* message) {
    logger::Debug("file server", {{"msg", message != nullptr ? message : ""}});
    // Non-zero marks the message as handled, so civetweb does not log it itself.
    return 1;
  }

  const FileServerOptions options;
  mg_context* ctx = nullptr;  // owned by the thread that calls Start/Stop
  int port = 0;
};

FileServer::FileServer(FileServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FileServer::~FileServer() { Stop(); }

base::Status FileServer::Start() {
  if (impl_->ctx != nullptr) return {};
  EnsureCivetweb();
  const std::string listen = fmt::format("{}:{}", impl_->options.bindAddress, impl_->options.port);
  // No document_root: civetweb serves nothing itself, every request comes to serve().
  // clang-format off
  const char* opts[] = {
      "listening_ports", listen.c_str(),
      "num_threads", "8",
      "decode_url", "no",
      "enable_keep_alive", "yes",
      "request_timeout_ms", "10000",
      nullptr};
  // clang-format on
  mg_callbacks callbacks{};
  callbacks.log_message = &Impl::logMessage;
  mg_context* ctx = mg_start(&callbacks, impl_.get(), opts);
  if (ctx == nullptr) return base::Fail(fmt::format("file server cannot listen on {}", listen));
  mg_set_request_handler(ctx, "/", &Impl::serve, impl_.get());
  mg_server_port ports[2]{};
  // The port is read back from the listener because a configured port of 0 lets the system choose
  // one. On failure the context is stopped here, as ctx is not yet stored and Stop() would not see
  // it.
  if (mg_get_server_ports(ctx, 2, ports) < 1) {
    mg_stop(ctx);
    return base::Fail("file server has no listening port");
  }
  impl_->port = ports[0].port;
  impl_->ctx = ctx;
  return {};
}

void FileServer::Stop() {
  if (impl_->ctx == nullptr) return;
  // mg_stop returns only after the workers have ended, so no serve() call can still be using Impl
  // when the destructor frees it. Clearing ctx makes a second Stop() harmless and permits a new
  // Start().
  mg_stop(impl_->ctx);
  impl_->ctx = nullptr;
}

// 0 until Start succeeds; Stop leaves the last bound port in place.
int FileServer::port() const { return impl_->port; }

}  // namespace velmo::shell
