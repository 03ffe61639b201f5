// The addresses the page and local tools use to find the core, and the
// script a window host runs before the page loads to hand it the token.
#pragma once

#include <string>
#include <string_view>

namespace velmo::bridge {

inline constexpr int kBridgePort = 30500;
inline constexpr int kFileServerPort = 30501;

// "http://127.0.0.1:30501": the only Origin the bridge admits from a browser.
std::string FileServerOrigin(int filePort = kFileServerPort);

// "ws://127.0.0.1:30500/bridge?token=<token>".
std::string BridgeUrl(int bridgePort, std::string_view token);

// The management server's base address the page calls: VELMO_SERVER_URL
// when it holds an http(s) address, else the one built in
// (VELMO_DEFAULT_SERVER_URL at configure time). An installation or the lab
// sets it here; the page's own "serverurl" still wins over it.
std::string ManagementServerUrl();

// The address --headless prints: "http://127.0.0.1:30501/#/login?bridge=<token>".
// The token sits in the fragment, so it never travels to the file server.
// A bridge on another port than 30500 (tests) adds "&bridgePort=<port>", a
// management server given adds "&server=<percent-encoded address>".
std::string PageAddress(int filePort, int bridgePort, std::string_view token, std::string_view serverUrl = {});

// Defines the read-only window.velmoBridge = {url, token, port[, serverUrl]}
// before any script of the page runs.
std::string InjectedScript(int bridgePort, std::string_view token, std::string_view serverUrl = {});

}  // namespace velmo::bridge
