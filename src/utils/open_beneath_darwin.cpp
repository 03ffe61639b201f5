/*
 * Sends every open through the portable walk, part by part.
 */
#include "utils/open_beneath.h"

namespace velmo::utils {

int OpenBeneath(int dirfd, const std::string& rel, int flags) { return OpenBeneathWalk(dirfd, rel, flags); }

}  // namespace velmo::utils
