#include <sys/socket.h>

#include "bridge/accept_connection.h"

namespace velmo::bridge {

int AcceptConnection(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

}  // namespace velmo::bridge
