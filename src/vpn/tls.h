// The TLS channel of a tunnel: CSTP frames over the gateway's TLS connection.
//
//   gateway ──TLS──► tlsChannel (reader) ──► PayloadIn ──► tun writer
//                        │ DPD request → DPD response
//                        ▼
//   tun reader, DPD timer ──► PayloadOutTLS ──► payloadOutTLSToServer ──TLS──► gateway
//
// Either task's end closes the connection and the whole tunnel.
#pragma once

#include <memory>

#include "proto/buf_reader.h"
#include "proto/stream.h"
#include "session/session.h"

namespace velmo::vpn {

// The TLS reader; runs until the tunnel ends. conn is the gateway connection
// and bufR the reader through which the CONNECT answer was read: bytes of the
// first frames that it already holds are read first. Starts the writer
// before its first read. Both objects must live as long as the tasks that use
// them; the shared pointers see to that.
void tlsChannel(std::shared_ptr<proto::Stream> conn, std::shared_ptr<proto::BufReader> bufR,
                std::shared_ptr<session::ConnSession> cSess);

// The TLS writer; runs until the close signal or a write error.
void payloadOutTLSToServer(std::shared_ptr<proto::Stream> conn, std::shared_ptr<session::ConnSession> cSess);

}  // namespace velmo::vpn
