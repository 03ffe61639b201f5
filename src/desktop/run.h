// The desktop shell: the settings and texts of the window (config), the
// run of the window host until the shell ends (desktop) and what runs once
// the window exists (the ready handler).
#pragma once

#include <functional>
#include <string>

#include "bridge/bridge.h"
#include "bridge/headless.h"
#include "desktop/lang_setting.h"
#include "desktop/launcher.h"

namespace velmo::desktop {

// What config gives the bridge: the texts chosen by "lang" and the window
// host's configuration minus what only exists once the bridge runs.
struct ShellOptions {
  std::string lang;
  desktop::LangSetting texts;
  desktop::WindowHostConfig host;
};

// Makes sure of the five settings in order, reads "lang", picks the texts.
ShellOptions config();

struct DesktopRun {
  bridge::Bridge& bridge;
  int filePort;
  std::string resources;  // the restored resources folder
  bridge::StopWaiter& stop;
  std::function<void()> startLoop;    // the status loop, started by the ready handler
  std::function<void()> beforeFatal;  // tidies what exit(1) would leave behind
};

// Why root with no invoking user (PKEXEC_UID, SUDO_UID) opens no window:
// the web engine would run with every right the core has.
inline constexpr const char* kNoRootWindow =
    "the window does not open as root: start Velmo as your own user, or with --headless";

// Runs the window host until the shell ends; a host that cannot start is
// "running bootstrap failed: %s" at fatal level after DisConnect.
void desktop(const DesktopRun& run);

}  // namespace velmo::desktop
