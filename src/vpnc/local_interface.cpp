/*
 * One mutex guards the process-wide value, and the getter copies it out before the lock is
 * released.
 */
#include "vpnc/local_interface.h"

#include <mutex>

namespace velmo::vpnc {

namespace {
std::mutex mu;
base::Interface current;  // guarded by mu
}  // namespace

base::Interface LocalInterface() {
  std::lock_guard lock(mu);
  return current;
}

void SetLocalInterface(const base::Interface& i) {
  std::lock_guard lock(mu);
  current = i;
}

}  // namespace velmo::vpnc
