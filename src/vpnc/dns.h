// DNS while a tunnel is up, behind one interface with three forms:
//   ScutilDns       macOS: the tunnel's DNS and IPv4 service entries in the
//                   dynamic store, written by scutil from a script on stdin;
//   ResolvectlDns   Linux with systemd-resolved: the link's servers;
//   ResolvConfDns   Linux otherwise: resolv.conf rewritten and put back
//                   byte for byte.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpnc/command_set.h"

namespace velmo::vpnc {

class Journal;

struct HostConfig;

struct DnsRequest {
  Tunnel tunnel;
  std::vector<utils::IPv4> servers;  // in the order the gateway sent them
  bool fullTunnel = false;           // no split-include entries
  std::string tag;                   // the tunnel's journal tag
};

class DnsBackend {
 public:
  virtual ~DnsBackend() = default;
  // Journals the undo, then makes the change.
  virtual base::Status Set(const DnsRequest& r, const HostConfig& host) = 0;
  // Takes the tunnel's DNS settings away (whether or not Set succeeded);
  // returns the change it undid, so the caller can tell it from leftovers.
  virtual std::optional<Undo> Restore(const InterfaceName& tun, const HostConfig& host) = 0;
};

// The scutil scripts (templates before filling: 287 and 120 bytes).
extern const std::string_view kScutilSetTemplate;
extern const std::string_view kScutilRemoveTemplate;
std::string ScutilSetScript(const DnsRequest& r);
std::string ScutilRemoveScript(const InterfaceName& tun);
Command ScutilCommand(std::string script);

class ScutilDns final : public DnsBackend {
 public:
  base::Status Set(const DnsRequest& r, const HostConfig& host) override;
  std::optional<Undo> Restore(const InterfaceName& tun, const HostConfig& host) override;
};

class ResolvectlDns final : public DnsBackend {
 public:
  static std::vector<Step> SetSteps(const DnsRequest& r);
  static Command RevertCommand(const InterfaceName& tun);
  base::Status Set(const DnsRequest& r, const HostConfig& host) override;
  std::optional<Undo> Restore(const InterfaceName& tun, const HostConfig& host) override;
};

// The resolv.conf this process manages: $VELMO_RESOLV_CONF, else /etc/resolv.conf.
std::string ResolvConfPath();

// The new file: our servers first, then the original's other lines (search,
// options, comments); its old nameserver lines are left out.
std::string ComposeResolvConf(const std::string& original, const DnsRequest& r);

// Puts the original back when the file still holds what was written (or a
// copy of the original is already there); a file someone else changed since
// is left alone, with a warning. The temporary file of the rewrite is
// journalled first when journal is given.
void RestoreResolvConf(const Undo& u, Journal* journal = nullptr);

// Removes a temporary file a killed run left beside resolv.conf (a
// TempFile record); any other path is refused.
void RemoveTempFile(const Undo& u);

// A Set for an interface that has servers in the file already replaces
// them; a Restore of the tunnel whose servers are shown brings back those of
// a tunnel still up, or the host's own file when none is.
class ResolvConfDns final : public DnsBackend {
 public:
  explicit ResolvConfDns(std::string path) : path_(std::move(path)) {}
  base::Status Set(const DnsRequest& r, const HostConfig& host) override;
  std::optional<Undo> Restore(const InterfaceName& tun, const HostConfig& host) override;

 private:
  // One tunnel's servers in the file; the last one set is the one shown.
  struct Entry {
    DnsRequest request;
    std::string written;
  };
  Undo undoFor(const DnsRequest& r) const;

  std::string path_;
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_, oldest first
  std::string original_;        // guarded by mu_: the host's own file
  bool existed_ = true;         // guarded by mu_
};

}  // namespace velmo::vpnc
