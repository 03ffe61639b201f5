#include "vpnc/dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <system_error>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/env_settings.h"
#include "base/replace_file.h"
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
  // A plain char may be signed, in which case byte 0xC3 arrives here as -61; the mask turns it
  // back into 195.
  for (int& b : bytes) b &= 0xFF;
  return fmt::format("[{}]", fmt::join(bytes, " "));
}

}  // namespace

std::string ScutilSetScript(const DnsRequest& r) {
  const std::string& tun = r.tunnel.name.text();
  std::string address = r.tunnel.address.text();
  // The seven values follow the template's seven slots in order. The tunnel's own address serves
  // as both router and address, and a split tunnel leaves the OverridePrimary line blank.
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

// Does not go through Apply, which would drop the journal record when the command fails.
base::Status ScutilDns::Set(const DnsRequest& r, const HostConfig& host) {
  Undo undo;
  undo.kind = Undo::Kind::ScutilService;
  undo.name = r.tunnel.name.text();
  undo.tunnel = r.tag;
  // Kept when scutil fails: it may have set the DNS entry before the IPv4 one.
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
  // The first step alone carries the undo, because one revert clears both the link's servers and
  // its domain. If the domain step fails, the first step's record is still in the journal and the
  // servers can be reverted.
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
    if (auto s = Apply(host, step, r.tag); !s) {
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
  if (const auto& p = base::Env().ResolvConf; p && !p->empty()) return *p;
  return "/etc/resolv.conf";
}

namespace {

// An empty file comes back as an empty string with err 0, while nullopt means failure with errno
// in err. The read error is saved before close, which could overwrite errno.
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

// The file a path names once symbolic links are followed: /etc/resolv.conf
// is often a link into /run, which must stay a link.
std::string linkTarget(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::weakly_canonical(path, ec);
  return ec || target.empty() ? path : target.string();
}

base::Status writeInPlace(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("{}: {}", path, std::strerror(errno)));
  errno = 0;
  if (!base::WriteAll(fd, data)) {
    int err = errno != 0 ? errno : EIO;
    ::close(fd);
    return base::Fail(fmt::format("{}: {}", path, std::strerror(err)));
  }
  ::fsync(fd);
  ::close(fd);
  return {};
}

// A temporary file beside the target, written and synced, that commitFile
// renames over it: a crash leaves the old file or the new one, never part
// of one. Owner and mode carry over.
struct PreparedFile {
  std::string path;    // as asked
  std::string target;  // a symbolic link followed
  std::string tmp;
};

constexpr std::string_view kTempInfix = ".velmo-";

// A fresh name beside target for the temporary file.
std::string tempName(const std::string& target) { return target + std::string(kTempInfix) + base::RandomSuffix(); }

// The temporary file is journalled before it is made, so a run killed
// before the rename leaves its name to the next start, which removes it.
void journalTemp(Journal* journal, const std::string& tmp, const std::string& tag) {
  if (journal == nullptr) return;
  Undo u;
  u.kind = Undo::Kind::TempFile;
  u.path = tmp;
  u.tunnel = tag;
  if (auto s = journal->Record(u); !s) logger::Error("journal error:", {{"error", s.error().text()}});
}

PreparedFile namedFile(const std::string& path) {
  PreparedFile f{path, linkTarget(path), {}};
  f.tmp = tempName(f.target);
  return f;
}

// Writes and syncs f.tmp (made with O_EXCL: nothing planted is used).
base::Result<PreparedFile> prepareFile(PreparedFile f, const std::string& data) {
  const std::string& path = f.path;
  struct stat st {};
  bool existed = ::stat(f.target.c_str(), &st) == 0;
  int fd = ::open(f.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fmt::format("{}: {}", path, std::strerror(errno)));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(f.tmp.c_str());
    return base::Fail(fmt::format("{}: {}", path, std::strerror(err)));
  };
  if (::fchmod(fd, existed ? (st.st_mode & 07777) : 0644) != 0) return fail(errno);
  if (existed) (void)!::fchown(fd, st.st_uid, st.st_gid);
  errno = 0;
  if (!base::WriteAll(fd, data)) return fail(errno != 0 ? errno : EIO);
  if (::fsync(fd) != 0) return fail(errno);
  ::close(fd);
  return f;
}

base::Status commitFile(const PreparedFile& f, const std::string& data) {
  if (::rename(f.tmp.c_str(), f.target.c_str()) != 0) {
    int err = errno;
    ::unlink(f.tmp.c_str());
    // A file mounted over (containers, network namespaces) cannot be
    // replaced, only written in place.
    if (err == EBUSY) return writeInPlace(f.target, data);
    return base::Fail(fmt::format("{}: {}", f.path, std::strerror(err)));
  }
  return {};
}

base::Status writeFile(const std::string& path, const std::string& data, Journal* journal, const std::string& tag) {
  PreparedFile named = namedFile(path);
  journalTemp(journal, named.tmp, tag);
  auto f = prepareFile(std::move(named), data);
  if (!f) return base::Fail(f.error());
  return commitFile(*f, data);
}

// Journals undo and writes the file, the journal's sync and the new file's
// running side by side: neither needs the other, only the rename needs both
// (two syncs one after the other cost a bring-up twice the disk's commit).
base::Status journalAndWrite(const HostConfig& host, const Undo& undo, const std::string& path) {
  const PreparedFile named = namedFile(path);
  // Before the file exists; the sync of undo's record below covers this line too.
  journalTemp(host.journal.get(), named.tmp, undo.tunnel);
  std::future<base::Result<PreparedFile>> prepared;
  try {
    prepared = std::async(std::launch::async, [&] { return prepareFile(named, undo.written); });
  } catch (const std::system_error&) {
    // No thread to spare: one after the other.
  }
  if (auto s = host.journal->Record(undo); !s) logger::Error("journal error:", {{"error", s.error().text()}});
  auto f = prepared.valid() ? prepared.get() : prepareFile(named, undo.written);
  if (!f) return base::Fail(f.error());
  return commitFile(*f, undo.written);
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

void RemoveTempFile(const Undo& u) {
  // Only a name this process makes beside the file it manages.
  const std::string prefix = linkTarget(ResolvConfPath()) + std::string(kTempInfix);
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!u.path.starts_with(prefix) || u.path.size() != prefix.size() + 6 ||
      !std::all_of(u.path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), u.path.end(), alnum)) {
    logger::Warn("journal record ignored", {{"record", u.Describe()}});
    return;
  }
  struct stat st {};
  if (::lstat(u.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::unlink(u.path.c_str()) == 0) logger::Info("temporary file removed", {{"path", u.path}});
}

void RestoreResolvConf(const Undo& u, Journal* journal) {
  int err = 0;
  auto current = readFile(u.path, &err);
  if (current && *current == u.original && u.existed) return;
  // Where the file cannot be renamed over it is rewritten in place, so a
  // crash between the truncation and the last write leaves a prefix of what
  // was being written: ours, not someone else's change.
  auto torn = [&](const std::string& s) { return current->size() < s.size() && s.starts_with(*current); };
  if (!current || (*current != u.written && !torn(u.written) && !(u.existed && torn(u.original)))) {
    logger::Warn("resolv.conf changed by someone else since the tunnel set it; left alone", {{"path", u.path}});
    return;
  }
  if (!u.existed) {
    ::unlink(u.path.c_str());
  } else if (auto s = writeFile(u.path, u.original, journal, u.tunnel); !s) {
    logger::Error("restore DNS error:", {{"error", s.error().text()}});
    return;
  }
  logger::Info("resolv.conf restored", {{"path", u.path}});
}

base::Status ResolvConfDns::Set(const DnsRequest& r, const HostConfig& host) {
  std::lock_guard lock(mu_);
  int err = 0;
  auto current = readFile(path_, &err);
  if (!current && err != ENOENT) {
    auto e = base::Error(fmt::format("{}: {}", path_, std::strerror(err)));
    logger::Error("set DNS error:", {{"error", e.text()}});
    return base::Fail(e);
  }
  // While one of our files is in place the host's own stays the original,
  // or a restore would bring back a tunnel's servers.
  if (entries_.empty() || !current || *current != entries_.back().written) {
    original_ = current.value_or("");
    existed_ = current.has_value();
  }
  std::erase_if(entries_, [&](const Entry& e) { return e.request.tunnel.name == r.tunnel.name; });
  Undo undo = undoFor(r);
  if (auto s = journalAndWrite(host, undo, path_); !s) {
    logger::Error("set DNS error:", {{"error", s.error().text()}});
    (void)host.journal->Remove([&](const Undo& u) { return u.tunnel == undo.tunnel && u.SameChange(undo); });
    return s;
  }
  entries_.push_back(Entry{r, undo.written});
  return {};
}

// Reads original_ and existed_, so the caller must hold mu_.
Undo ResolvConfDns::undoFor(const DnsRequest& r) const {
  Undo undo;
  undo.kind = Undo::Kind::ResolvConf;
  undo.path = path_;
  undo.existed = existed_;
  undo.original = original_;
  undo.written = ComposeResolvConf(original_, r);
  undo.tunnel = r.tag;
  return undo;
}

std::optional<Undo> ResolvConfDns::Restore(const InterfaceName& tun, const HostConfig& host) {
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.request.tunnel.name == tun; });
  if (it == entries_.end()) return std::nullopt;
  const bool last = std::next(it) == entries_.end();
  Entry gone = *it;
  entries_.erase(it);
  Undo done = undoFor(gone.request);
  done.written = gone.written;
  // An earlier tunnel's servers are no longer in the file: nothing to write.
  if (!last) return done;
  if (entries_.empty()) {
    RestoreResolvConf(done, host.journal.get());
    return done;
  }
  // The tunnel still up gets its servers back in front of the original.
  int err = 0;
  auto current = readFile(path_, &err);
  if (!current || *current != gone.written) {
    logger::Warn("resolv.conf changed by someone else since the tunnel set it; left alone", {{"path", path_}});
    return done;
  }
  Entry& next = entries_.back();
  Undo undo = undoFor(next.request);
  (void)host.journal->Remove([&](const Undo& u) { return u.tunnel == undo.tunnel && u.SameChange(undo); });
  if (auto s = host.journal->Record(undo); !s) logger::Error("journal error:", {{"error", s.error().text()}});
  if (auto s = writeFile(path_, undo.written, host.journal.get(), undo.tunnel); !s) {
    logger::Error("restore DNS error:", {{"error", s.error().text()}});
    return done;
  }
  next.written = undo.written;
  return done;
}

}  // namespace velmo::vpnc
