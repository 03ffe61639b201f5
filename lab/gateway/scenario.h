// What the gateway does, read from a JSON scenario file. Every member has a
// default that behaves like a plain, well-configured gateway; a scenario
// names only what it changes. lab/README.md documents the format.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmo::lab {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a hostile gateway keeps sending behind an answer: piece after piece
// (an endless chunked body, a body or head trickled byte by byte), until
// the client leaves or the time is up; then the connection ends.
struct AnswerTail {
  std::string piece;
  int everyMs = 0;      // pause between pieces; 0: as fast as the client reads
  double seconds = 30;  // the tail's whole length, so a run always ends
};

// An answer written exactly as given: for hand-made wire fixtures. "{token}"
// in the body or a header value becomes the session token, and such an
// answer issues a session.
struct RawAnswer {
  int status = 200;
  std::string reason = "OK";
  HeaderList headers;  // Content-Length is added unless listed
  std::string body;
  bool close = false;  // end the connection after the answer
  bool head = false;   // only the status line and the headers, without the empty line
  std::optional<AnswerTail> tail;
};

struct LoginScenario {
  std::string mode = "password";             // "password", "two-step", "certificate"
  std::map<std::string, std::string> users;  // empty: any name and password pass
  std::string passwordCheck = "fixed";       // "mgmt": the password is a token of the management server
  std::string mgmtCheck = "127.0.0.1:8444";  // where that server answers token checks
  std::string formAction = "/auth";
  std::string tunnelGroup = "corp";
  std::string groupAlias = "corp";
  std::string configHash = "1595829378234";
  std::vector<std::string> groups;
  std::string message = "Please enter your username and password.";
  std::string passwordMessage = "Please enter your password.";
  std::string banner;
  std::string token;                     // empty: a fresh token per session
  std::string tokenDelivery = "body";    // "body", "cookie", "both", "none"
  std::string failure = "login-failed";  // "login-failed", "error", "status"
  int failureStatus = 401;
  std::string failureReason = "Unauthorized";
  std::string errorText = "Login failed: %s";
  std::string errorParam1 = "bad password";
  std::optional<RawAnswer> initAnswer;
  std::vector<RawAnswer> authAnswers;  // by the index of the auth-reply on its connection
};

struct DtlsOffer {
  bool offer = false;
  int port = 443;
  int dpd = 30;
  int keepalive = 20;
  std::string cipherSuite = "ECDHE-RSA-AES256-GCM-SHA384";
  std::string idHeader = "X-DTLS-Session-ID";  // or "X-DTLS-App-ID"
  // The DTLS server's behaviour (dtls_server.cpp).
  bool ignore = false;                    // answer nothing: handshakes time out
  bool fullHandshake = false;             // never resume; certFile/keyFile serve it
  bool noRenegotiationExtension = false;  // resumed ServerHello without renegotiation_info
  // OpenSSL's record layer throughout, with its 64-record replay window: a
  // gateway that knows nothing of the client's lanes.
  bool opensslRecords = false;
  double drop = 0;  // share of data-phase datagrams dropped, each way
  bool answerDpd = true;
  long disconnectAfterPackets = -1;    // send type 5 after this many client data packets
  double disconnectAfterSeconds = -1;  // or this long after the handshake
  double silentAfterSeconds = -1;      // this long after the handshake, drop every datagram, each way
  // A hostile gateway's datagrams, this long after the handshake: junk that
  // is no DTLS at all or a record that fails its check, and every datagram
  // sent to the client so far sent again (replayed records).
  double garbageAfterSeconds = -1;
  int garbageDatagrams = 200;
  double replayAfterSeconds = -1;
  int replayCopies = 2;
};

struct TunnelScenario {
  int status = 200;
  std::string reason = "CONNECTED";
  int rejectStatus = 401;  // answer to a missing or unknown webvpn cookie
  std::string rejectReason = "Unauthorized";
  std::string address;  // empty: the next pool address
  std::string netmask = "255.255.255.0";
  int mtu = 1300;  // smaller than the 1333 the client asks for
  std::vector<std::string> dns{"198.19.0.53"};
  std::string defaultDomain = "corp.test";
  std::vector<std::string> splitInclude{"198.19.0.0/255.255.255.0"};
  std::vector<std::string> splitExclude;
  int dpd = 30;
  int keepalive = 20;
  int idleTimeout = 1800;
  std::string includeDomains;  // dynamic split, carried in X-CSTP-Post-Auth-XML
  std::string excludeDomains;
  std::string postAuthXml;  // raw header value; wins over the two above
  DtlsOffer dtls;
  std::vector<std::string> omitHeaders;  // names dropped from the computed answer
  HeaderList extraHeaders;               // appended to it
  std::optional<HeaderList> headers;     // replaces it; "{address}", "{session_id}" expand
  std::optional<RawAnswer> answer;       // sent instead of any tunnel answer; no tunnel follows
};

// Bytes the gateway writes into the CSTP stream of a tunnel at a moment of
// its own: frames with a bad magic, a length past any packet, unknown types,
// a flood of DPD requests, half a frame before the connection closes.
struct Injection {
  double afterSeconds = 0;  // counted from the tunnel answer
  std::vector<uint8_t> bytes;
  long repeat = 1;
  bool close = false;  // the connection ends right after the bytes
};

struct DataScenario {
  int dpdInterval = 0;  // seconds between the gateway's own DPD requests; 0: none
  bool answerDpd = true;
  bool coalesce = true;                // several queued packets in one TLS record
  int framesPerRecord = 0;             // > 0: hold frames until that many go out in one record
  bool splitFrames = false;            // every frame across two TLS records
  double silentAfterSeconds = -1;      // then send nothing, answer nothing
  long silentAfterFrames = -1;         // counted from the client
  double dropAfterSeconds = -1;        // then close the TCP connection
  double disconnectAfterSeconds = -1;  // then send a disconnect frame (type 5) and nothing more
  long dropAfterFrames = -1;
  int strayIpv6 = 0;  // IPv6 packets sent into the tunnel right after the answer
  bool recordFrames = false;
  std::vector<Injection> inject;  // in the order of their moments
};

struct PoolScenario {
  std::string gateway = "198.18.100.1";  // the gateway's end of every tunnel device
  std::string first = "198.18.100.10";
  int size = 200;
};

struct Scenario {
  std::string listen = "0.0.0.0:443";
  std::string certFile, keyFile, clientCaFile;  // default: from the PKI folder
  std::string clientCert = "none";              // "none", "request", "require"
  std::string tlsMinVersion = "1.2";
  std::string tlsMaxVersion;
  std::string contentType = "text/xml";
  HeaderList extraAnswerHeaders;  // on every login answer
  LoginScenario login;
  TunnelScenario tunnel;
  DataScenario data;
  PoolScenario pool;
};

// Unknown keys are errors, so a misspelt scenario fails instead of silently
// testing the defaults.
base::Result<Scenario> ParseScenario(const nlohmann::json& j, const std::string& pkiDir);

}  // namespace velmo::lab
