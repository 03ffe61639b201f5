// A network namespace of the test's own, entered by the calling thread.
//
//   host ns ── (never touched) ──
//   velmo-<tag>-<pid>:  lo, and whatever the test builds inside
//
// Every command a test runs after Enter, and every child it starts, lives in
// the namespace. If entering fails, or the thread still sees the host's
// namespace, the process aborts before anything can change the host.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vpnc/command.h"

namespace velmo::testing {

inline ino_t netnsInode(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return 0;
  return st.st_ino;
}

// The namespace the process started in: the host's, as far as tests go.
// Children learn it from VELMO_HOST_NETNS.
inline ino_t hostNetns() {
  static const ino_t ino = netnsInode("/proc/self/ns/net");
  return ino;
}

// True when this thread is in a namespace other than the host's.
inline bool inPrivateNetns() {
  ino_t mine = netnsInode("/proc/thread-self/ns/net");
  return mine != 0 && hostNetns() != 0 && mine != hostNetns();
}

// Runs a program (no shell); the output, or the error text on failure.
inline std::string run(std::vector<std::string> argv, bool* ok = nullptr) {
  vpnc::Command c{argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), ""};
  vpnc::ExecRunner runner;
  std::string out;
  auto s = runner.Run(c, out);
  if (ok != nullptr) *ok = bool(s);
  return s ? out : s.error().text();
}

inline std::string ip(std::vector<std::string> args, bool* ok = nullptr) {
  args.insert(args.begin(), "/sbin/ip");
  return run(std::move(args), ok);
}

class Netns {
 public:
  explicit Netns(const std::string& tag) : name_("velmo-" + tag + "-" + std::to_string(::getpid())) {
    ::setenv("VELMO_HOST_NETNS", std::to_string(hostNetns()).c_str(), 1);
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    bool ok = false;
    run({"/sbin/ip", "netns", "add", name_}, &ok);
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (!ok || original_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0 || !inPrivateNetns()) {
      std::fprintf(stderr, "cannot enter a private network namespace (root needed); stopping\n");
      run({"/sbin/ip", "netns", "del", name_});
      std::abort();
    }
    ::close(fd);
    ip({"link", "set", "lo", "up"});
  }
  ~Netns() {
    if (original_ >= 0) {
      ::setns(original_, CLONE_NEWNET);
      ::close(original_);
    }
    run({"/sbin/ip", "netns", "del", name_});
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int original_ = -1;
};

}  // namespace velmo::testing
