// Opening a file below a folder's descriptor without following any link and
// without leaving the folder, whatever is swapped in while a request runs.
#pragma once

#include <string>

namespace velmo::utils {

// rel: "/"-separated parts below dirfd, none empty, "." or "..". The kernel's
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where it has it, else
// OpenBeneathWalk. -1 with errno on failure (ELOOP for a link).
int OpenBeneath(int dirfd, const std::string& rel, int flags);

// The portable form: one openat per part, each with O_NOFOLLOW, the folders
// with O_DIRECTORY.
int OpenBeneathWalk(int dirfd, const std::string& rel, int flags);

}  // namespace velmo::utils
