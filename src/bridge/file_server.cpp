#include "bridge/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "bridge/http_listener.h"
#include "bridge/request_path.h"
#include "utils/open_beneath.h"

namespace velmo::bridge {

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
    const int root = rootFolder();
    if (root < 0) return Response{.status = 404};
    // Beneath the folder opened once, no link followed on the way: a link
    // swapped in anywhere (the folder's own parents included) changes nothing.
    std::string name = rel->empty() ? "index.html" : *rel;
    int fd = utils::OpenBeneath(root, name, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      int index = utils::OpenBeneath(fd, "index.html", O_RDONLY | O_NONBLOCK);
      ::close(fd);
      fd = index;
      name += "/index.html";
      if (fd >= 0 && ::fstat(fd, &st) != 0) st = {};
    }
    if (fd < 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return Response{.status = 404};
    }
    return Response{.status = 200,
                    .headers = {{"Content-Type", std::string(ContentType(name))},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Cache-Control", "no-cache"}},
                    .bodyFd = fd,
                    .bodyLength = static_cast<uint64_t>(st.st_size),
                    .headOnly = head};
  }

  // The served folder, opened once (at Start, or at the first request when
  // it appeared later) and never resolved again. "/" is never served.
  int rootFolder() const {
    if (rootFd >= 0) return rootFd;
    int fd = ::open(options.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {
    }, top{};
    if (fd >= 0 &&
        (::fstat(fd, &st) != 0 || ::stat("/", &top) != 0 || (st.st_dev == top.st_dev && st.st_ino == top.st_ino))) {
      ::close(fd);
      fd = -1;
    }
    rootFd = fd;
    return rootFd;
  }
  ~Impl() {
    if (rootFd >= 0) ::close(rootFd);
  }

  const FileServerOptions options;
  // The listener's thread alone uses it once Start has returned.
  mutable int rootFd = -1;
  std::unique_ptr<HttpListener> listener;  // owned by the thread that calls Start/Stop
};

FileServer::FileServer(FileServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FileServer::~FileServer() { Stop(); }

base::Status FileServer::Start() {
  if (impl_->listener) return {};
  (void)impl_->rootFolder();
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

}  // namespace velmo::bridge
