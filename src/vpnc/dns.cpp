#include "vpnc/dns.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logger/logger.h"
#include "vpnc/host.h"

namespace velmo::vpnc {

// ---- scutil (macOS) ----

const std::string_view kScutilSetTemplate =
    "\n"
    "\t\topen\n"
    "\t\td.init\n"
    "\t\td.add ServerAddresses * %s\n"
    "        d.add SearchOrder 1\n"
    "        d.add SupplementalMatchDomains * \"\"\n"
    "\t\tset State:/Network/Service/%s/DNS\n"
    "\n"
    "\t\td.init\n"
    "\t\td.add Router %s\n"
    "\t\td.add Addresses * %s\n"
    "\t\td.add InterfaceName %s\n"
    "        %s\n"
    "\t\tset State:/Network/Service/%s/IPv4\n"
    "\t\tclose\n"
    "\t";

const std::string_view kScutilRemoveTemplate =
    "\n"
    "        open\n"
    "        remove State:/Network/Service/%s/IPv4\n"
    "        remove State:/Network/Service/%s/DNS\n"
    "        close\n"
    "\t";

namespace {

std::string joinServers(const std::vector<utils::IPv4>& servers, const char* sep) {
  std::string out;
  for (const utils::IPv4& s : servers) {
    if (!out.empty()) out += sep;
    out += s.text();
  }
  return out;
}

// The collected output as a bracketed list of byte values.
std::string outputBytes(const std::string& output) {
  std::vector<int> bytes(output.begin(), output.end());
  for (int& b : bytes) b &= 0xFF;
  return fmt::format("[{}]", fmt::join(bytes, " "));
}

}  // namespace

std::string ScutilSetScript(const DnsRequest& r) {
  const std::string& tun = r.tunnel.name.text();
  std::string address = r.tunnel.address.text();
  return FillText(kScutilSetTemplate, {joinServers(r.servers, " "), tun, address, address, tun,
                                       r.fullTunnel ? "d.add OverridePrimary # 1" : "", tun});
}

std::string ScutilRemoveScript(const InterfaceName& tun) {
  return FillText(kScutilRemoveTemplate, {tun.text(), tun.text()});
}

Command ScutilCommand(std::string script) {
  Command c = FromTemplate("scutil", {});
  c.input = std::move(script);
  return c;
}

base::Status ScutilDns::Set(const DnsRequest& r, const HostConfig& host) {
  Undo undo;
  undo.kind = Undo::Kind::ScutilService;
  undo.name = r.tunnel.name.text();
  if (auto s = host.journal->Record(undo); !s) logger::Error("journal error:", {{"error", s.error().text()}});
  std::string output;
  auto s = host.runner->Run(ScutilCommand(ScutilSetScript(r)), output);
  if (!s) logger::Error("set DNS error:", {{"error", s.error().text()}, {"output", outputBytes(output)}});
  return s;
}

std::optional<Undo> ScutilDns::Restore(const InterfaceName& tun, const HostConfig& host) {
  std::string output;
  if (auto s = host.runner->Run(ScutilCommand(ScutilRemoveScript(tun)), output); !s) {
    logger::Error("restore DNS error:", {{"error", s.error().text()}, {"output", outputBytes(output)}});
  }
  Undo undo;
  undo.kind = Undo::Kind::ScutilService;
  undo.name = tun.text();
  return undo;
}

// ---- resolvectl (Linux with systemd-resolved) ----

std::vector<Step> ResolvectlDns::SetSteps(const DnsRequest& r) {
  Undo undo;
  undo.kind = Undo::Kind::ResolvectlLink;
  undo.name = r.tunnel.name.text();
  Command dns = FromTemplate("resolvectl dns %s", {r.tunnel.name.text()});
  for (const utils::IPv4& s : r.servers) dns.args.push_back(s.text());
  // "~." makes the link's servers answer every name, as the empty
  // supplemental match domain does on macOS.
  return {Step{dns, undo}, Step{FromTemplate("resolvectl domain %s %s", {r.tunnel.name.text(), "~."}), std::nullopt}};
}

Command ResolvectlDns::RevertCommand(const InterfaceName& tun) {
  return FromTemplate("resolvectl revert %s", {tun.text()});
}

base::Status ResolvectlDns::Set(const DnsRequest& r, const HostConfig& host) {
  for (const Step& step : SetSteps(r)) {
    if (auto s = Apply(host, step); !s) {
      logger::Error("set DNS error:", {{"error", s.error().text()}});
      return s;
    }
  }
  return {};
}

std::optional<Undo> ResolvectlDns::Restore(const InterfaceName& tun, const HostConfig& host) {
  std::string output;
  if (auto s = host.runner->Run(RevertCommand(tun), output); !s) {
    logger::Error("restore DNS error:", {{"error", s.error().text()}});
  }
  Undo undo;
  undo.kind = Undo::Kind::ResolvectlLink;
  undo.name = tun.text();
  return undo;
}

// ---- resolv.conf (Linux without systemd-resolved) ----

std::string ResolvConfPath() {
  if (const char* p = std::getenv("VELMO_RESOLV_CONF"); p != nullptr && *p != '\0') return p;
  return "/etc/resolv.conf";
}

namespace {

std::optional<std::string> readFile(const std::string& path, int* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return std::nullopt;
  }
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
  *err = n < 0 ? errno : 0;
  ::close(fd);
  if (n < 0) return std::nullopt;
  return data;
}

// Written in place, so a symbolic link, the owner and the mode stay as they were.
base::Status writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fmt::format("{}: {}", path, std::strerror(errno)));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(fmt::format("{}: {}", path, std::strerror(err)));
    }
    done += size_t(n);
  }
  ::fsync(fd);
  ::close(fd);
  return {};
}

}  // namespace

std::string ComposeResolvConf(const std::string& original, const DnsRequest& r) {
  std::string out = fmt::format("# Written by Velmo Mobile Office for {}; the previous file returns at disconnect.\n",
                                r.tunnel.name.text());
  for (const utils::IPv4& s : r.servers) out += "nameserver " + s.text() + "\n";
  std::istringstream lines(original);
  for (std::string line; std::getline(lines, line);) {
    size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line.compare(start, 10, "nameserver") == 0) continue;
    out += line + "\n";
  }
  return out;
}

void RestoreResolvConf(const Undo& u) {
  int err = 0;
  auto current = readFile(u.path, &err);
  if (current && *current == u.original && u.existed) return;
  if (!current || *current != u.written) {
    logger::Warn("resolv.conf changed by someone else since the tunnel set it; left alone", {{"path", u.path}});
    return;
  }
  if (!u.existed) {
    ::unlink(u.path.c_str());
  } else if (auto s = writeFile(u.path, u.original); !s) {
    logger::Error("restore DNS error:", {{"error", s.error().text()}});
    return;
  }
  logger::Info("resolv.conf restored", {{"path", u.path}});
}

base::Status ResolvConfDns::Set(const DnsRequest& r, const HostConfig& host) {
  std::lock_guard lock(mu_);
  int err = 0;
  auto original = readFile(path_, &err);
  if (!original && err != ENOENT) {
    auto e = base::Error(fmt::format("{}: {}", path_, std::strerror(err)));
    logger::Error("set DNS error:", {{"error", e.text()}});
    return base::Fail(e);
  }
  Undo undo;
  undo.kind = Undo::Kind::ResolvConf;
  undo.path = path_;
  undo.existed = original.has_value();
  undo.original = original.value_or("");
  // Set again while our own file is in place: keep the first original, or
  // the restore would bring back our servers.
  if (applied_ && original && *original == applied_->written) {
    undo.original = applied_->original;
    undo.existed = applied_->existed;
  }
  undo.written = ComposeResolvConf(undo.original, r);
  if (auto s = host.journal->Record(undo); !s) logger::Error("journal error:", {{"error", s.error().text()}});
  if (auto s = writeFile(path_, undo.written); !s) {
    logger::Error("set DNS error:", {{"error", s.error().text()}});
    if (undo.existed) (void)writeFile(path_, undo.original);  // a short write must not leave half a file
    return s;
  }
  applied_ = undo;
  return {};
}

std::optional<Undo> ResolvConfDns::Restore(const InterfaceName&, const HostConfig&) {
  std::lock_guard lock(mu_);
  if (!applied_) return std::nullopt;
  RestoreResolvConf(*applied_);
  std::optional<Undo> done = std::move(applied_);
  applied_.reset();
  return done;
}

}  // namespace velmo::vpnc
