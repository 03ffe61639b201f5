/*
 * Holds the one process-wide lock, created on first use.
 */
#include "utils/fork_lock.h"

namespace velmo::utils {

std::shared_mutex& ForkLock() {
  static std::shared_mutex lock;
  return lock;
}

}  // namespace velmo::utils
