// What the route listener reports for one observed interface state.
#pragma once

#include "tun/device.h"

namespace velmo::tun {

// Remembers the last state seen; starts as down with MTU 0, so the first
// observation of an up interface reports EventLinkUp and EventMtuChanged.
class LinkTracker {
 public:
  // The events (a bit set) this observation causes, in the order up/down then MTU.
  int Observe(bool up, int mtu);

 private:
  bool up_ = false;
  int mtu_ = 0;
};

}  // namespace velmo::tun
