/*
 * Supplies the platform label for the Linux build.
 */
#include "utils/common_header.h"

namespace velmo::utils {

std::string_view PlatformLabel() { return "linux_amd64"; }

}  // namespace velmo::utils
