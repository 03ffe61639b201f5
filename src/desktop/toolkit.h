// The seam between `velmo --window-host` and its toolkit module
// (velmo-window.so beside the executable). The module holds GTK, WebKitGTK
// and the tray; it is loaded only by the host process, so the core never
// maps a toolkit. Plain C types: the two sides share no C++ objects.
#pragma once

extern "C" {

struct VelmoToolkitHost {
  const char* config_json;  // the host's configuration, as read from descriptor 3
  void* ctx;
  // To the core over the bridge (payload_json may be null). Any thread.
  void (*send)(void* ctx, const char* name, const char* payload_json);
  // Why the window could not be made; the module then returns 1.
  void (*fail)(void* ctx, const char* why);
  // Set by the module before it says ready: a frame from the core, and the
  // bridge's end. Called on the link's thread.
  typedef void (*on_frame_t)(const char* name, const char* payload_json);
  typedef void (*on_closed_t)(void);
  on_frame_t on_frame;
  on_closed_t on_closed;
};

// Runs the window until it is closed: 0, or 1 after fail().
typedef int (*VelmoToolkitRun)(VelmoToolkitHost* host);
inline constexpr const char* kVelmoToolkitRunSymbol = "velmo_window_toolkit_run";
}
