#include "shell/file_server.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "shell/http_listener.h"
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

}  // namespace

struct FileServer::Impl {
  explicit Impl(FileServerOptions o) : options(std::move(o)) {}

  static ListenerLimits limits(const FileServerOptions& o) {
    ListenerLimits l;
    l.headDeadline = o.headDeadline;
    l.maxConnections = o.maxConnections;
    return l;
  }

  // The listener's thread; one request. Files are small and local: reading
  // them there holds nobody up.
  Response serve(const RequestHead& h) const {
    const bool head = h.method == "HEAD";
    if (h.method != "GET" && !head) return Response{.status = 405, .headers = {{"Allow", "GET, HEAD"}}};
    // The path is still percent-encoded: it is decoded once, here.
    auto rel = DecodeRequestPath(h.Path());
    if (!rel) return Response{.status = rel.error()};
    auto file = resolveServedFile(options.root, *rel);
    if (!file) return Response{.status = 404};
    // realpath left no link in the path; O_NOFOLLOW keeps a link swapped in since out.
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return Response{.status = 404};
    }
    return Response{.status = 200,
                    .headers = {{"Content-Type", std::string(ContentType(*file))},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Cache-Control", "no-cache"}},
                    .bodyFd = fd,
                    .bodyLength = static_cast<uint64_t>(st.st_size),
                    .headOnly = head};
  }

  const FileServerOptions options;
  std::unique_ptr<HttpListener> listener;  // owned by the thread that calls Start/Stop
};

FileServer::FileServer(FileServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FileServer::~FileServer() { Stop(); }

base::Status FileServer::Start() {
  if (impl_->listener) return {};
  auto listener = std::make_unique<HttpListener>("file server", Impl::limits(impl_->options),
                                                 [impl = impl_.get()](const RequestHead& h) { return impl->serve(h); });
  if (auto st = listener->Start(impl_->options.bindAddress, impl_->options.port); !st) return st;
  impl_->listener = std::move(listener);
  return {};
}

void FileServer::Stop() {
  if (!impl_->listener) return;
  impl_->listener->Stop();
  impl_->listener.reset();
}

int FileServer::port() const { return impl_->listener ? impl_->listener->port() : 0; }

}  // namespace velmo::shell
