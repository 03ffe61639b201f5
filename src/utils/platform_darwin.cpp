/*
 * Supplies the platform label for the macOS build.
 */
#include "utils/common_header.h"

namespace velmo::utils {

std::string_view PlatformLabel() { return "darwin_amd64"; }

}  // namespace velmo::utils
