/*
 * Takes an exclusive lock through an open descriptor, or asks the process already running to show
 * its window. A lock attempt ends as a held InstanceLock, an empty optional when another process
 * has it, or an error. The descriptor carries the lock, so moving an InstanceLock hands it over.
 * The show request takes no lock: it reads port and token from bridge.json and sends one request.
 */
#include "desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/data_folder.h"
#include "bridge/bridge_file.h"
#include "desktop/bridge_client.h"
#include "desktop/host_protocol.h"

namespace velmo::desktop {

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  // Without this test a self-move would close the descriptor and lose the lock.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

std::string InstanceLockPath(const std::string& velmoDir) { return velmoDir + "/velmo.lock"; }

namespace {

base::Result<std::optional<InstanceLock>> lockFile(int fd, const std::string& lockPath) {
  // Owns fd from here, so the early returns below close it.
  InstanceLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return base::Fail(fmt::format("cannot lock {}: {}", lockPath, std::strerror(errno)));
  }
  // The holder's pid, for whoever wonders which process runs.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Done only once locked, so a losing process leaves the holder's pid alone. Truncating first
  // matters: "99" written over "12345" would leave stray digits. Failures are ignored because the
  // flock alone decides.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::optional<InstanceLock>(std::move(lock));
}

}  // namespace

base::Result<std::optional<InstanceLock>> AcquireSingleInstanceAt(int dirfd, const std::string& velmoDir) {
  const std::string path = InstanceLockPath(velmoDir);
  auto fd = base::OpenOwnFileAt(dirfd, "velmo.lock", O_RDWR | O_CREAT, 0600, path);
  if (!fd) return base::Fail(fd.error());
  return lockFile(*fd, path);
}

base::Status BringRunningToFrontAt(int dirfd, const std::string& velmoDir) {
  const std::string path = bridge::BridgeFilePath(velmoDir);
  int fd = ::openat(dirfd, "bridge.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::string text;
  char buf[1024];
  // Stops reading once 4096 bytes are held; a chunk read after that is dropped.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096;)
    text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto j = nlohmann::json::parse(text, nullptr, false);
  // Text that fails to parse yields a discarded value, which is no object and ends here too.
  if (!j.is_object() || !j.contains("port") || !j["port"].is_number_integer() || !j.contains("token") ||
      !j["token"].is_string())
    return base::Fail(path + " is not a bridge file");
  BridgeClient link(nullptr, nullptr);
  if (auto st = link.Connect(j["port"].get<int>(), j["token"].get<std::string>()); !st) return st;
  auto answer = link.Request(kWindowShow, nullptr, std::chrono::seconds(5));
  link.Close();
  if (!answer) return base::Fail(answer.error().text());
  // A reply can arrive and still be a refusal.
  if (answer->value("name", "") == "error")
    return base::Fail(answer->contains("payload") && (*answer)["payload"].is_object()
                          ? (*answer)["payload"].value("msg", "refused")
                          : "refused");
  return {};
}

}  // namespace velmo::desktop
