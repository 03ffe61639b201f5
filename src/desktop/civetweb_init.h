// civetweb's one-time library set-up, shared by the bridge and the file server.
#pragma once

namespace velmo::desktop {

// Safe from any thread; the library stays set up until the process ends.
void EnsureCivetweb();

}  // namespace velmo::desktop
