// The DTLS channel of a tunnel: DTLS frames (one type byte, then the packet)
// over a resumed DTLS 1.2 connection, beside the TLS channel.
//
//   gateway ──DTLS──► dtlsChannel (reader) ──► PayloadIn ──► tun writer
//                         │ 0x03 → 0x04 on PayloadOutDTLS; 0x05 ends the channel
//                         ▼
//   tun reader, DPD timer ──► PayloadOutDTLS ──► payloadOutDTLSToServer ──DTLS──► gateway
//
// The channel lives inside the DtlsSession: either task's end closes the
// sub-session, which clears DtlsConnected and sends traffic back to TLS;
// the tunnel stays up.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "proto/payload.h"
#include "session/session.h"
#include "vpn/dtls_conn.h"

namespace velmo::vpn {

// The gateway offered a session the client can resume: a port, a session id
// (X-DTLS-Session-ID or X-DTLS-App-ID) and a suite. A port alone allows no
// resumption, so no attempt is made.
bool DtlsResumable(const session::ConnSession& c);

// X-DTLS-Port as a number; a text that is not a decimal port gives 0.
uint16_t dtlsPort(const std::string& text);

// The DTLS client settings of a tunnel: its gateway address and port, the
// gateway's suite, and the login's certificate checks (Cfg's
// InsecureSkipVerify, VELMO_CA_FILE, the host of the login).
DtlsDialConfig dtlsDialConfig(const session::ConnSession& c);

// What a received DTLS record is, by its first byte.
enum class DtlsFrame { Empty, Data, DPDRequest, DPDResponse, Disconnect, Other };
DtlsFrame classifyDtlsFrame(std::span<const uint8_t> record);

// A received data record: the view drops the type byte, in place.
void unframeDtlsData(proto::Payload& p);

// Turns a queued record into its DTLS frame, in place where it can: data
// records get the type byte in front (in the headroom, else by moving the
// packet up one byte); control records become their type byte alone (in
// spare when the record has no room). Empty when a data record has no room.
std::span<const uint8_t> frameDtlsRecord(proto::Payload& p, uint8_t& spare);

// The DTLS task: handshake, then the reader. Runs until the channel ends;
// never closes the tunnel.
void dtlsChannel(std::shared_ptr<session::ConnSession> cSess);
// The same with explicit client settings.
void dtlsChannelWith(std::shared_ptr<session::ConnSession> cSess, const DtlsDialConfig& cfg);

// The DTLS writer, started by dtlsChannel after the handshake.
void payloadOutDTLSToServer(std::shared_ptr<DtlsConn> conn, session::DtlsSession* dSess,
                            std::shared_ptr<session::ConnSession> cSess);

}  // namespace velmo::vpn
