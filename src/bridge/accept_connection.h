// Accepting a connection as the local servers need it, which differs between
// systems: the rest of their descriptor calls are utils/platform.h's.
#pragma once

namespace velmo::bridge {

// The next connection of a listening socket, non-blocking and close-on-exec,
// its sends never raising SIGPIPE (with utils::platform::SendNoSignal());
// -1 with errno as accept() sets it.
int AcceptConnection(int listenFd);

}  // namespace velmo::bridge
