// The local file server the window loads the front-end from: static files
// of one folder (resources/app beside the executable), "/" → index.html.
//
// No request reaches a file outside the folder: the path is decoded once
// and refused on "..", NUL or backslash, then opened beneath the folder's
// descriptor (opened once) without following any link (OpenBeneath).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "bridge/page_address.h"

namespace velmo::bridge {

struct FileServerOptions {
  std::string root;  // folder served; may appear after Start
  // The window and the page address use nothing else; another address
  // would hand the front-end and the server's connections to the LAN.
  std::string bindAddress = "127.0.0.1";
  int port = kFileServerPort;  // 0: any free port, read back with port()
  // A connection must send each request head this soon (of its connect or
  // of the last answer); past maxConnections the oldest one still sending
  // makes room.
  std::chrono::milliseconds headDeadline{5000};
  size_t maxConnections = 64;
};

class FileServer {
 public:
  explicit FileServer(FileServerOptions options);
  ~FileServer();  // Stop()
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // Fails when the port cannot be had; the caller decides whether that matters.
  base::Status Start();
  void Stop();
  int port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::bridge
