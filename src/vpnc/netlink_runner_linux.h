// The Linux host runner: the ip commands of the Linux command set (address,
// link up, route add and delete) as rtnetlink requests of this process, the
// rest through the runner it wraps.
//
// A bring-up makes four or more such changes; an ip process each cost a
// fork, an exec and its library loads, milliseconds apiece, where the
// request itself takes microseconds. The commands stay the data they are
// (journalled, logged, compared by tests) and their results read as ip's:
// nothing on success; "exit status 2 <command> " and the kernel's own text
// ("Error: ...") or "RTNETLINK answers: <reason>" when it refuses;
// "exit status 1 <command> Cannot find device ..." for a missing interface. Each request opens its own socket, so it
// acts in the network namespace of the calling thread, as a child process would.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "utils/ipv4.h"
#include "vpnc/command.h"

namespace velmo::vpnc {

// One ip command this runner makes itself, parsed from its argument vector.
struct NetlinkChange {
  enum class Kind { AddAddress, LinkUp, AddRoute, DeleteRoute };
  Kind kind = Kind::AddAddress;
  std::string device;                  // AddAddress, LinkUp, AddRoute through a device
  utils::IPv4 address;                 // the address, or the route's destination
  int prefixLength = 32;               // of address
  std::optional<utils::IPv4> gateway;  // a route "via"
};

// The change c asks for, when c is one of the forms above (/sbin/ip with the
// Linux command set's words and values that parse); nothing otherwise.
std::optional<NetlinkChange> ParseNetlinkChange(const Command& c);

class NetlinkRunner final : public CommandRunner {
 public:
  explicit NetlinkRunner(std::shared_ptr<CommandRunner> fallback,
                         std::chrono::milliseconds limit = std::chrono::seconds(30))
      : fallback_(std::move(fallback)), limit_(limit) {}
  base::Status Run(const Command& c, std::string& output) override;

 private:
  std::shared_ptr<CommandRunner> fallback_;
  std::chrono::milliseconds limit_;
};

}  // namespace velmo::vpnc
