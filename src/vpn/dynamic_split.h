// Dynamic split tunnelling: host routes for the addresses of the gateway's
// listed domains, learned from the DNS answers that come through the tunnel.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "session/session.h"

namespace velmo::vpn {

// The first entry that is not empty and with which name ends, byte for
// byte: case-sensitive, not bound to a label (corp.test matches xcorp.test),
// entries taken as given (" two.test" never matches a normal name).
const std::string* matchDomain(const std::string& name, const std::vector<std::string>& domains);

// Inspects one DNS answer (a whole IPv4 packet, the task's own copy). A
// name that matches an include domain and is not known yet gets its A
// records' addresses stored and routed into the tunnel; otherwise the same
// for the exclude domains, routed through the local gateway. Runs as a
// short task of its own per answer; never throws.
void dynamicSplitRoutes(std::vector<uint8_t> data, session::ConnSession& cSess);
// The same for a task that keeps the tunnel record alive while it runs.
void dynamicSplitRoutes(std::vector<uint8_t> data, std::shared_ptr<session::ConnSession> cSess);

}  // namespace velmo::vpn
