// The addresses the page and local tools use to find the core, and the
// script a window host runs before the page loads to hand it the token.
#pragma once

#include <string>
#include <string_view>

namespace velmo::shell {

inline constexpr int kBridgePort = 30500;
inline constexpr int kFileServerPort = 30501;

// "http://127.0.0.1:30501": the only Origin the bridge admits from a browser.
std::string FileServerOrigin(int filePort = kFileServerPort);

// "ws://127.0.0.1:30500/bridge?token=<token>".
std::string BridgeUrl(int bridgePort, std::string_view token);

// The address --headless prints: "http://127.0.0.1:30501/#/login?bridge=<token>".
// The token sits in the fragment, so it never travels to the file server.
// A bridge on another port than 30500 (tests) adds "&bridgePort=<port>".
std::string PageAddress(int filePort, int bridgePort, std::string_view token);

// Defines the read-only window.velmoBridge = {url, token, port} before any
// script of the page runs.
std::string InjectedScript(int bridgePort, std::string_view token);

}  // namespace velmo::shell
