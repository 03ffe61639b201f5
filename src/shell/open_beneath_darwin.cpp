/*
 * Forwards each open to OpenBeneathWalk with arguments and result unchanged.
 */
#include "shell/open_beneath.h"

namespace velmo::shell {

int OpenBeneath(int dirfd, const std::string& rel, int flags) { return OpenBeneathWalk(dirfd, rel, flags); }

}  // namespace velmo::shell
