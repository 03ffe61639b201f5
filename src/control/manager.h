// The one live connection: connect, disconnect, reconnection after a change
// of the local network, and the once-a-second status to the window.
//
// Serialisation:
//   - attempts (Connect, reconnect) run one at a time under an attempt lock;
//     a "connect" that arrives while another attempt runs waits for it, and
//     does nothing if it then finds a tunnel;
//   - connectinfo, ServerState and the profile id sit under a state lock
//     that is never held across a network call;
//   - DisConnect never waits for an attempt. When one is running it marks it
//     cancelled and closes the gateway connection, so the attempt's blocking
//     read fails at once; until the attempt ends, a watcher closes any
//     connection it opens after the mark (a dial that was under way). An
//     attempt that still completes a tunnel after the mark takes that tunnel
//     down itself. So a "disconnect" or "close" during a slow "connect"
//     answers at once, and the window never waits on the gateway;
//   - the loop judges a tunnel lost only while no attempt runs, and the
//     teardowns inside reconnect and the loop cancel nothing;
//   - no lock is held across the route commands of a teardown: the restore
//     runs once per tunnel on a vpnc task, and a DisConnect waits for it
//     (and for the interface to go) at most a few seconds.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "control/error_kind.h"
#include "control/records.h"
#include "sync/close_signal.h"

namespace velmo::control {

// Where unprompted messages ("connect.info", "connect.error", "server_err",
// "tunnel.ended") go: every page of the bridge. Set once by the shell; none means dropped.
using MessageSender = std::function<void(std::string_view name, const nlohmann::json& payload)>;
void SetMessageSender(MessageSender s);
void SendMessage(std::string_view name, const nlohmann::json& payload);

// A full attempt: profile, local interface, login, tunnel. Sets dev.Connected
// on success. A tunnel found current once the attempt's turn comes is left
// alone: success, with *alreadyUp set when given. On failure *kind, when
// given, says what kind of failure it was (Cancelled when a DisConnect ended it).
base::Status Connect(DeviceReq& dev, bool* alreadyUp = nullptr, ErrorKind* kind = nullptr);
// The tunnel request alone on the connection and token already held.
base::Status SetupTunnel(bool reconnect);
// Tears the current tunnel down and cancels a running attempt; safe with
// none, from any thread, at any time. When it took a tunnel down or
// cancelled an attempt, the gateway choice is cleared: no reconnection follows.
void DisConnect();
// What the "connect" message calls after its Connect failed: it cancels
// nothing, so a reconnect waiting for the attempt lock goes on.
void DisConnectAfterFailedConnect();
// Watches the tunnel just set up; started after a successful "connect".
void monitor();
// The once-a-second status and reconnection loop; returns when stop fires.
void Loop(const sync::CloseSignal& stop);
void reconnect();

// connectinfo and ServerState, read and written whole under the state lock.
DeviceReq ConnectInfoRecord();
void SetConnectInfoRecord(const DeviceReq& r);
std::string ServerState();
void SetServerState(std::string s);
// Id of the gateway profile of the latest attempt (0 before any).
int64_t ProfileId();

// The payload of "tunnel.ended", sent once when a tunnel ends without the
// user asking (just before "connect.error") and once when a reconnection
// gives up (reconnect true, just before "server_err").
nlohmann::ordered_json TunnelEndedJson(const DeviceReq& gateway, const std::string& reason, ErrorKind kind,
                                       bool reconnect);

// The status record: {"id":id} plus the tunnel's fields when one is given.
nlohmann::ordered_json ConnectInfoJson(int64_t id, const nlohmann::json* tunnel);

// Replaceable for tests: the default-route address the loop watches.
using AddressProbe = std::function<std::string()>;
void SetAddressProbe(AddressProbe p);

}  // namespace velmo::control
