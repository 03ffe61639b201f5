// The host this process configures: which runner executes commands, which
// command set builds them, which DNS form applies and where the journal is.
// The platform's choice until a test or tool replaces it.
#pragma once

#include <memory>

#include "vpnc/command.h"
#include "vpnc/command_set.h"
#include "vpnc/dns.h"
#include "vpnc/journal.h"

namespace velmo::vpnc {

struct HostConfig {
  std::shared_ptr<CommandRunner> runner;
  std::shared_ptr<const CommandSet> commands;
  std::shared_ptr<DnsBackend> dns;
  std::shared_ptr<Journal> journal;
};

// The platform's own: the real runner, its command set and DNS form, the
// journal under the home folder. Built on first use (Linux reads
// VELMO_RESOLV_CONF and looks for systemd-resolved then).
HostConfig PlatformHost();

// What the operations of this package use. Any thread.
HostConfig CurrentHost();
void SetHost(HostConfig h);

// Journals the step's undo (if any) under the tunnel's tag, then runs it;
// when the command fails the record is dropped again, since nothing was
// changed that could be undone. A journal that cannot be written is logged
// and the change still made: the tunnel is worth more than the crash record.
base::Status Apply(const HostConfig& host, const Step& step, const std::string& tunnel = "");

// Takes one journalled change back; failures are logged and ignored. False
// when the record was refused (values that do not parse, a foreign path).
bool UndoChange(const HostConfig& host, const Undo& u);

}  // namespace velmo::vpnc
