/*
 * Accepts a connection, setting non-blocking and close-on-exec atomically, so no concurrent exec
 * inherits it.
 */
#include <sys/socket.h>

#include "shell/accept_connection.h"

namespace velmo::shell {

int AcceptConnection(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

}  // namespace velmo::shell
