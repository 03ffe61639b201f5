/*
 * Each observation is compared with the stored one, then replaces it; repeats yield 0.
 */
#include "tun/link_tracker.h"

namespace velmo::tun {

int LinkTracker::Observe(bool up, int mtu) {
  int events = 0;
  if (up != up_) events |= up ? EventLinkUp : EventLinkDown;
  up_ = up;
  if (mtu != mtu_) events |= EventMtuChanged;
  mtu_ = mtu;
  return events;
}

}  // namespace velmo::tun
