// The process-wide lock around the starting of child processes.
//
// Where a descriptor cannot be created close-on-exec in one call, its
// creation and the marking hold this lock shared; the command runner holds it
// exclusively while it starts a child. A child therefore never inherits a
// descriptor that was half made.
#pragma once

#include <shared_mutex>

namespace velmo::utils {

std::shared_mutex& ForkLock();

}  // namespace velmo::utils
