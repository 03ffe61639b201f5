/*
 * Turns environment variables into one typed record, with the reading of variables kept apart from
 * their interpretation. EnvSettingsFrom asks a lookup function for each name and converts the
 * answer with small helpers, so a table can stand in for the real environment. The process-wide
 * record lives in process(), is filled on first use, and is overwritten in place by LoadEnv, which
 * is why no other thread may be reading it then.
 */
#include "base/env_settings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/elevate.h"

namespace velmo::base {

namespace {

// Nothing ties this list to the lookups in EnvSettingsFrom: a name added there, or to
// kDisplayVariables, must be added here by hand.
constexpr const char* kNames[] = {
    "VELMO_LOG_LEVEL", "VELMO_INSECURE_SKIP_VERIFY", "VELMO_NO_DTLS", "VELMO_CA_FILE", "SSL_CERT_FILE", "SSL_CERT_DIR",
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "VELMO_SERVER_URL",
    "VELMO_IPINFO_URL", "VELMO_FILE_PORT", "VELMO_BRIDGE_PORT", "VELMO_LOGIN_READ_TIMEOUT_MS", "VELMO_RESOLV_CONF",
    "WG_TUN_NAME_FILE", "VELMO_AES_GCM", "VELMO_OPENSSL_RECORDS", "VELMO_NO_UDP_GRO", "VELMO_NO_TUN_JOIN",
    "VELMO_TUN_QUEUES", kElevateCommandEnv, "VELMO_WINDOW_AUTOMATION", "VELMO_WINDOW_GPU", "HOME", "PKEXEC_UID",
    "SUDO_UID",
    // kDisplayVariables
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

// Exact, case-sensitive matches: "TRUE" and an unset variable both give false.
bool flag(const std::optional<std::string>& v) { return v == "1" || v == "true" || v == "yes"; }

std::string text(const std::optional<std::string>& v) { return v.value_or(std::string()); }

// The first of the two that is set and not empty.
std::string either(const EnvLookup& get, const char* name, const char* other) {
  // A lower-case name that is set but empty does not hide the upper-case one.
  for (const char* n : {name, other})
    if (auto v = get(n); v && !v->empty()) return *v;
  return {};
}

std::optional<long> number(const std::optional<std::string>& v, long lo, long hi) {
  if (!v || v->empty()) return std::nullopt;
  long n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole text must be the number: "80x" stops before its end and reads as unset, as do " 80"
  // and "+80", which from_chars does not accept. A value too large for long fails through ec.
  if (ec != std::errc() || end != v->data() + v->size() || n < lo || n > hi) return std::nullopt;
  return n;
}

// The one place the process's environment is read.
std::optional<std::string> fromProcess(const char* name) {
  if (const char* v = std::getenv(name)) return v;
  return std::nullopt;
}

EnvSettings& process() {
  // Initialised once even when several threads arrive together; later assignments have no such
  // protection.
  static EnvSettings env = EnvSettingsFrom(fromProcess);
  return env;
}

}  // namespace

std::span<const char* const> EnvNames() { return kNames; }

EnvSettings EnvSettingsFrom(const EnvLookup& get) {
  EnvSettings e;
  e.LogLevel = text(get("VELMO_LOG_LEVEL"));
  e.InsecureSkipVerify = flag(get("VELMO_INSECURE_SKIP_VERIFY"));
  e.NoDTLS = flag(get("VELMO_NO_DTLS"));
  e.CaFile = text(get("VELMO_CA_FILE"));
  e.CertFile = get("SSL_CERT_FILE");
  e.CertDir = get("SSL_CERT_DIR");
  e.HttpProxy = either(get, "http_proxy", "HTTP_PROXY");
  e.HttpsProxy = either(get, "https_proxy", "HTTPS_PROXY");
  e.NoProxy = either(get, "no_proxy", "NO_PROXY");

  e.ServerUrl = text(get("VELMO_SERVER_URL"));
  e.IpInfoUrl = text(get("VELMO_IPINFO_URL"));
  // Port 0 is kept as a value, distinct from the empty optional of an unset or invalid one.
  if (auto p = number(get("VELMO_FILE_PORT"), 0, 65535)) e.FilePort = static_cast<int>(*p);
  if (auto p = number(get("VELMO_BRIDGE_PORT"), 0, 65535)) e.BridgePort = static_cast<int>(*p);
  if (auto ms = number(get("VELMO_LOGIN_READ_TIMEOUT_MS"), 1, 600000))
    e.LoginReadTimeout = std::chrono::milliseconds(*ms);

  e.ResolvConf = get("VELMO_RESOLV_CONF");
  e.TunNameFile = text(get("WG_TUN_NAME_FILE"));
  e.OpenSslAesGcm = get("VELMO_AES_GCM") == "openssl";
  // Presence alone counts here, so "0" or an empty value also turns these three on.
  e.OpenSslRecords = get("VELMO_OPENSSL_RECORDS").has_value();
  e.NoUdpGro = get("VELMO_NO_UDP_GRO").has_value();
  e.NoTunJoin = get("VELMO_NO_TUN_JOIN").has_value();
  if (auto n = number(get("VELMO_TUN_QUEUES"), 1, 16)) e.TunQueues = static_cast<int>(*n);

  e.ElevateCmd = text(get(kElevateCommandEnv));
  e.WindowAutomation = get("VELMO_WINDOW_AUTOMATION") == "1";
  e.WindowGpu = get("VELMO_WINDOW_GPU") == "1";

  e.Home = text(get("HOME"));
  e.PkexecUid = text(get("PKEXEC_UID"));
  e.SudoUid = text(get("SUDO_UID"));
  // A variable that is set but empty is still recorded; CurrentDisplayEnvironment drops it later.
  for (const char* k : kDisplayVariables)
    if (auto v = get(k)) e.Display[k] = *v;
  return e;
}

EnvSettings EnvSettingsFrom(const std::map<std::string, std::string>& vars) {
  return EnvSettingsFrom([&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

const EnvSettings& Env() { return process(); }

// Assigns into the same object, so references obtained from Env() stay valid and show the new
// values.
void LoadEnv() { process() = EnvSettingsFrom(fromProcess); }

}  // namespace velmo::base
