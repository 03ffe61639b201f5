// The gateway's end of one tunnel: a Linux TUN device "vgwN" without packet
// information, point-to-point from the pool's gateway address to the
// client's address, so the kernel routes the client's address into it and
// the gateway namespace forwards between it and the private network.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::lab {

class TunDevice {
 public:
  static base::Result<TunDevice> Open(const std::string& local, const std::string& peer, int mtu);
  TunDevice(TunDevice&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  TunDevice(const TunDevice&) = delete;
  ~TunDevice();

  int fd() const { return fd_; }  // non-blocking
  const std::string& name() const { return name_; }

 private:
  TunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

}  // namespace velmo::lab
