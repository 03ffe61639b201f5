// The Linux window host's toolkit module: GTK 3 window, WebKitGTK view of
// the page, Ayatana AppIndicator tray, desktop notices over D-Bus. GTK
// objects are touched on the main thread only; frames from the core arrive
// on the channel's thread and are handed over through the main context.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "desktop/launcher.h"
#include "desktop/toolkit.h"

namespace velmo::desktop {

namespace {

constexpr int kWidth = 980;
constexpr int kHeight = 680;
// What the web process may hold before WebKit frees its caches (MiB).
constexpr guint kWebMemoryLimitMiB = 96;

// Drawing without the GPU unless asked: this page has nothing to compose,
// and the GL context alone costs tens of megabytes.
WebKitHardwareAccelerationPolicy hardwarePolicy(const WindowHostConfig& cfg) {
  return cfg.gpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

struct Host {
  WindowHostConfig cfg;
  VelmoToolkitHost* calls = nullptr;

  void send(std::string_view name, const nlohmann::json& payload = nullptr) const {
    const std::string n(name);
    const std::string p = payload.is_null() ? std::string() : payload.dump();
    calls->send(calls->ctx, n.c_str(), payload.is_null() ? nullptr : p.c_str());
  }
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* tray = nullptr;
  GtkWidget* trayMenu = nullptr;
  GtkWidget* trayStatus = nullptr;  // the menu's first line: the state
  GtkWidget* trayOpen = nullptr;
  GtkWidget* trayClose = nullptr;
  GSimpleActionGroup* actions = nullptr;
  bool ending = false;
  std::string origin;  // the page's scheme://host:port
  std::string pageTitle;
  // The tunnel as the core last told it.
  bool connected = false;
  std::string gateway;
  bool toldShown = true;  // what the core was last told (a window opens shown)
  // The last primary press on the view: where a move starts from.
  guint pressButton = 0;
  gint pressX = 0, pressY = 0;
  guint32 pressTime = 0;

  std::string text(const char* key) const {
    auto it = cfg.texts.find(key);
    return it != cfg.texts.end() ? it->second : key;
  }
};

Host* gHost = nullptr;  // the main thread's only host

void endHost(Host& h) {
  if (h.ending) return;
  h.ending = true;
  if (h.window != nullptr) {
    GtkWidget* w = h.window;
    h.window = nullptr;
    gtk_widget_destroy(w);
  }
  gtk_main_quit();
}

void showWindow(Host& h) {
  if (h.window == nullptr) return;
  gtk_widget_show(h.window);
  gtk_window_deiconify(GTK_WINDOW(h.window));
  gtk_window_present(GTK_WINDOW(h.window));
}

// One window operation asked by the core; its failure text, if any.
std::optional<std::string> runOp(Host& h, const std::string& op) {
  if (op == "quit") {
    endHost(h);
    return std::nullopt;
  }
  if (h.window == nullptr) return "no window";
  if (op == "show") {
    showWindow(h);
  } else if (op == "hide") {
    gtk_widget_hide(h.window);
  } else if (op == "mini") {
    gtk_window_iconify(GTK_WINDOW(h.window));
  } else if (op == "close" || op == "destroy") {
    // Answered first: the host ends with its window.
    return std::nullopt;
  } else {
    return fmt::format("unknown window operation \"{}\"", op);
  }
  return std::nullopt;
}

struct OpFrame {
  uint64_t id;
  std::string op;
};

// The window's title: the page's, else (or when the page names the
// application, in whichever language) the application's name.
void setTitle(Host& h) {
  if (h.window == nullptr) return;
  bool own = h.pageTitle.empty();
  for (std::string_view names = h.text("Names"); !own && !names.empty();) {
    auto nl = names.find('\n');
    own = names.substr(0, nl) == h.pageTitle;
    names = nl == std::string_view::npos ? std::string_view() : names.substr(nl + 1);
  }
  gtk_window_set_title(GTK_WINDOW(h.window), own ? h.text("Name").c_str() : h.pageTitle.c_str());
}

std::string stateLine(const Host& h) {
  if (!h.connected) return h.text("NotConnected");
  return h.gateway.empty() ? h.text("Connected") : h.text("Connected") + " · " + h.gateway;
}

// Tray title, label, icon and its description, and the menu's lines, as
// the tunnel and the language are now.
void updateTray(Host& h) {
  if (h.tray == nullptr) return;
  const std::string line = stateLine(h);
  const std::string title = h.text("Name") + " — " + line;
  app_indicator_set_title(h.tray, title.c_str());
  app_indicator_set_label(h.tray, line.c_str(), "");
  const std::string& icon = h.connected || h.cfg.trayIconOff.empty() ? h.cfg.trayIcon : h.cfg.trayIconOff;
  if (!icon.empty() && std::filesystem::exists(icon))
    app_indicator_set_icon_full(h.tray, icon.c_str(), title.c_str());
  else
    app_indicator_set_icon_full(h.tray, "network-vpn", title.c_str());
  if (h.trayStatus != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(h.trayStatus), line.c_str());
  if (h.trayOpen != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(h.trayOpen), h.text("Open").c_str());
  if (h.trayClose != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(h.trayClose), h.text("Close").c_str());
}

bool windowHidden(const Host& h) {
  if (h.window == nullptr || !gtk_widget_get_visible(h.window)) return true;
  GdkWindow* gw = gtk_widget_get_window(h.window);
  return gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// A desktop notice through the session bus's notification service; no
// answer is awaited (a session without one loses nothing else).
void notify(const std::string& summary, const std::string& body, const std::string& icon) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::fprintf(stderr, "window host: no session bus for a notice: %s\n", err != nullptr ? err->message : "");
    g_clear_error(&err);
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("velmo"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // The body names a gateway and its reason, which come from outside:
  // services that render body markup show them as text.
  gchar* text = g_markup_escape_text(body.c_str(), -1);
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "velmo", 0u, icon.c_str(), summary.c_str(), text, &actions, &hints, -1), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  g_free(text);
  g_object_unref(bus);
}

// The core holds its once-a-second report to the page while nobody sees
// the window.
void tellShown(Host& h) {
  const bool shown = !windowHidden(h);
  if (shown == h.toldShown) return;
  h.toldShown = shown;
  h.send(kWindowShown, {{"shown", shown}});
}

gboolean onMapChanged(GtkWidget*, GdkEvent*, gpointer data) {
  tellShown(*static_cast<Host*>(data));
  return FALSE;
}

struct StateFrame {
  std::string name;
  nlohmann::json payload;
};

void onTunnelState(Host& h, const nlohmann::json& p) {
  if (!p.is_object()) return;
  h.connected = p.value("connected", false);
  if (p.contains("gateway") && p["gateway"].is_string()) h.gateway = p["gateway"].get<std::string>();
  updateTray(h);
  // A tunnel that ended unasked, or a reconnection that gave up, while
  // nobody sees the window: the desktop tells.
  if (p.value("ended", false) && windowHidden(h)) {
    const bool reconnect = p.value("reconnect", false);
    const std::string reason = p.contains("reason") && p["reason"].is_string() ? p["reason"].get<std::string>() : "";
    std::string body = h.gateway;
    if (!reason.empty()) body += body.empty() ? reason : ": " + reason;
    notify(h.text(reconnect ? "ReconnectFailed" : "Ended"), body, h.cfg.appIcon);
  }
}

gboolean onStateFrame(gpointer data) {
  std::unique_ptr<StateFrame> f(static_cast<StateFrame*>(data));
  if (gHost == nullptr) return G_SOURCE_REMOVE;
  Host& h = *gHost;
  if (f->name == kWindowTexts) {
    if (f->payload.is_object() && f->payload.contains("texts") && f->payload["texts"].is_object()) {
      for (auto& [k, v] : f->payload["texts"].items())
        if (v.is_string()) h.cfg.texts[k] = v.get<std::string>();
      setTitle(h);
      updateTray(h);
    }
  } else if (f->name == kTunnelState) {
    onTunnelState(h, f->payload);
  }
  return G_SOURCE_REMOVE;
}

gboolean onOpFrame(gpointer data) {
  std::unique_ptr<OpFrame> f(static_cast<OpFrame*>(data));
  if (gHost == nullptr) return G_SOURCE_REMOVE;
  Host& h = *gHost;
  auto error = runOp(h, f->op);
  if (f->id != 0) {
    nlohmann::json done{{"id", f->id}, {"error", error ? nlohmann::json(*error) : nlohmann::json()}};
    h.send(kWindowOpDone, done);
  }
  if (!error && (f->op == "close" || f->op == "destroy")) endHost(h);
  return G_SOURCE_REMOVE;
}

gboolean onLinkClosed(gpointer) {
  // The core is gone: nothing is left to drive the page.
  if (gHost != nullptr) endHost(*gHost);
  return G_SOURCE_REMOVE;
}

gboolean onTerminate(gpointer data) {
  auto* h = static_cast<Host*>(data);
  h->send("app.close");
  endHost(*h);
  return G_SOURCE_REMOVE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // The core decides: it disconnects, then closes the window.
  static_cast<Host*>(data)->send("window.event.closed");
  return TRUE;
}

gboolean onKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
  if ((ev->state & GDK_CONTROL_MASK) != 0 && (ev->keyval == GDK_KEY_q || ev->keyval == GDK_KEY_Q)) {
    static_cast<Host*>(data)->send("app.cmd.quit");
    return TRUE;
  }
  return FALSE;
}

void onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* h = static_cast<Host*>(data);
  std::fprintf(stderr, "window host: web process ended (%s)\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended");
  h->send("app.crash");
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "window host: cannot load %s: %s\n", uri != nullptr ? uri : "",
               error != nullptr ? error->message : "");
  return FALSE;
}

// WebDriver (tests only: automation is allowed behind the core's flag)
// drives the one window there is.
WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer data) { return static_cast<Host*>(data)->view; }

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velmo");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateWebView), data);
}

void onOpenAction(GSimpleAction*, GVariant*, gpointer data) { showWindow(*static_cast<Host*>(data)); }
void onCloseAction(GSimpleAction*, GVariant*, gpointer data) {
  // The core disconnects first, then destroys the window.
  static_cast<Host*>(data)->send(kMenuClose);
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  auto* h = static_cast<Host*>(data);
  webkit_context_menu_remove_all(menu);
  struct Edit {
    WebKitContextMenuAction action;
    const char* key;
  };
  for (Edit e : {Edit{WEBKIT_CONTEXT_MENU_ACTION_COPY, "Copy"}, Edit{WEBKIT_CONTEXT_MENU_ACTION_PASTE, "Paste"},
                 Edit{WEBKIT_CONTEXT_MENU_ACTION_CUT, "Cut"}, Edit{WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "SelectAll"}})
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_from_stock_action_with_label(e.action, h->text(e.key).c_str()));
  webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  for (const char* key : {"Open", "Close"}) {
    GAction* a = g_action_map_lookup_action(G_ACTION_MAP(h->actions), key);
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(a, h->text(key).c_str(), nullptr));
  }
  return FALSE;
}

bool ownOrigin(const Host& h, std::string_view u) {
  return u == h.origin || u.starts_with(h.origin + "/") || u.starts_with(h.origin + "#") ||
         u.starts_with(h.origin + "?");
}

// The window shows the page's own origin only; frames inside it (the
// management server's agreement, WeChat and feedback pages) may load any
// http(s) page. WebKit asks this policy for frames too and cannot say which
// frame a navigation is for, so a navigation away is let through here and a
// top-level one is stopped as it starts (onLoadChanged). New windows never.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* h = static_cast<Host*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* nav =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  std::string_view u = uri != nullptr ? uri : "";
  if (ownOrigin(*h, u) || u == "about:blank" || u == "about:srcdoc") return FALSE;
  if (u.starts_with("https://") || u.starts_with("http://")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Load events are the top frame's: one leaving the page's origin is stopped
// before it commits, and the page stays.
void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* h = static_cast<Host*>(data);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string_view u = uri != nullptr ? uri : "";
  if (ownOrigin(*h, u) || u == "about:blank") return;
  std::fprintf(stderr, "window host: the window stays on its page (refused a top-level load away)\n");
  webkit_web_view_stop_loading(view);
}

void onTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* h = static_cast<Host*>(data);
  const char* t = webkit_web_view_get_title(view);
  h->pageTitle = t != nullptr ? t : "";
  setTitle(*h);
}

gboolean onButtonPress(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* h = static_cast<Host*>(data);
  if (ev->type == GDK_BUTTON_PRESS && ev->button == GDK_BUTTON_PRIMARY) {
    h->pressButton = ev->button;
    h->pressX = static_cast<gint>(ev->x_root);
    h->pressY = static_cast<gint>(ev->y_root);
    h->pressTime = ev->time;
  }
  return FALSE;  // the page gets it too
}

// The host's own page API (window.velmoHost): a JSON string {"op": …}.
// Only the move a press in a drag area asks for: hiding and minimising are
// the core's "hide" and "mini", which reach runOp as window operations.
void onHostMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* h = static_cast<Host*>(data);
  if (h->window == nullptr) return;
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(v)) return;
  gchar* text = jsc_value_to_string(v);
  auto j = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!j.is_object() || !j.contains("op") || !j["op"].is_string()) return;
  const std::string op = j["op"].get<std::string>();
  if (op == "move") {
    // Only while the press that asked is still held.
    if (h->pressButton == 0) return;
    GdkDisplay* display = gtk_widget_get_display(h->window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkModifierType mask{};
    gdk_device_get_state(gdk_seat_get_pointer(seat), gtk_widget_get_window(h->window), nullptr, &mask);
    if ((mask & GDK_BUTTON1_MASK) == 0) return;
    gtk_window_begin_move_drag(GTK_WINDOW(h->window), static_cast<gint>(h->pressButton), h->pressX, h->pressY,
                               h->pressTime);
  }
}

// Injected into the top frame of the page's origin with the bridge's
// script: window.velmoHost, and a press in a drag area (not on a control
// in it) starts a move.
constexpr const char* kHostScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmoHost;
  if (!handler) return;
  const post = (op) => handler.postMessage(JSON.stringify({ op }));
  Object.defineProperty(window, 'velmoHost', {
    value: Object.freeze({ move() { post('move') } }),
    writable: false, configurable: false,
  });
  const controls = 'button, a, input, select, textarea, label, [role=button], [data-window-nodrag]';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const t = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
    if (!t || !t.closest('[data-window-drag]') || t.closest(controls)) return;
    post('move');
  }, true);
})();)JS";

// "http://127.0.0.1:30501" → "http://127.0.0.1/*".
std::string hostPattern(const std::string& origin) {
  auto scheme = origin.find("://");
  auto colon = origin.find(':', scheme == std::string::npos ? 0 : scheme + 3);
  return (colon == std::string::npos ? origin : origin.substr(0, colon)) + "/*";
}

std::string originOf(const std::string& page) {
  auto scheme = page.find("://");
  if (scheme == std::string::npos) return page;
  auto end = page.find_first_of("/#?", scheme + 3);
  return page.substr(0, end);
}

void addAction(Host& h, const char* name, void (*fn)(GSimpleAction*, GVariant*, gpointer)) {
  GSimpleAction* a = g_simple_action_new(name, nullptr);
  g_signal_connect(a, "activate", G_CALLBACK(fn), &h);
  g_action_map_add_action(G_ACTION_MAP(h.actions), G_ACTION(a));
  g_object_unref(a);
}

void makeWindow(Host& h) {
  h.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(h.window);
  gtk_window_set_title(w, h.text("Name").c_str());
  gtk_window_set_default_size(w, kWidth, kHeight);
  gtk_widget_set_size_request(h.window, kWidth, kHeight);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (!h.cfg.appIcon.empty() && std::filesystem::exists(h.cfg.appIcon))
    gtk_window_set_icon_from_file(w, h.cfg.appIcon.c_str(), nullptr);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #fff; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(h.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  // One document viewer: no page cache of earlier pages, memory given back
  // early (the page is small; the limits are WebKit's pressure levels).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  WebKitWebContext* ctx =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_automation_allowed(ctx, h.cfg.automation ? TRUE : FALSE);
  if (h.cfg.automation) g_signal_connect(ctx, "automation-started", G_CALLBACK(onAutomationStarted), &h);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge's address and token, for the page's own origin only.
  // WebKit's patterns carry no port; the port is checked by the navigation
  // policy, which keeps the view on the page's own origin.
  const std::string allow = hostPattern(h.origin);
  const char* allowList[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(h.cfg.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  WebKitUserScript* hostScript =
      webkit_user_script_new(kHostScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(content, hostScript);
  webkit_user_script_unref(hostScript);
  g_signal_connect(content, "script-message-received::velmoHost", G_CALLBACK(onHostMessage), &h);
  webkit_user_content_manager_register_script_message_handler(content, "velmoHost");

  h.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content,
                                        "is-controlled-by-automation", h.cfg.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(ctx);
  WebKitSettings* settings = webkit_web_view_get_settings(h.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, hardwarePolicy(h.cfg));
  // The page plays, films and draws in 3D nothing: the engines stay unloaded.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  GdkRGBA white{1, 1, 1, 1};
  webkit_web_view_set_background_color(h.view, &white);

  h.actions = g_simple_action_group_new();
  addAction(h, "Open", onOpenAction);
  addAction(h, "Close", onCloseAction);

  g_signal_connect(h.view, "load-failed", G_CALLBACK(onLoadFailed), &h);
  g_signal_connect(h.view, "web-process-terminated", G_CALLBACK(onWebProcessGone), &h);
  g_signal_connect(h.view, "context-menu", G_CALLBACK(onContextMenu), &h);
  g_signal_connect(h.view, "decide-policy", G_CALLBACK(onDecidePolicy), &h);
  g_signal_connect(h.view, "load-changed", G_CALLBACK(onLoadChanged), &h);
  g_signal_connect(h.view, "notify::title", G_CALLBACK(onTitle), &h);
  g_signal_connect(h.view, "button-press-event", G_CALLBACK(onButtonPress), &h);
  g_signal_connect(h.window, "delete-event", G_CALLBACK(onDelete), &h);
  g_signal_connect(h.window, "key-press-event", G_CALLBACK(onKey), &h);
  g_signal_connect(h.window, "map-event", G_CALLBACK(onMapChanged), &h);
  g_signal_connect(h.window, "unmap-event", G_CALLBACK(onMapChanged), &h);
  g_signal_connect(h.window, "window-state-event", G_CALLBACK(onMapChanged), &h);

  gtk_container_add(GTK_CONTAINER(h.window), GTK_WIDGET(h.view));
  webkit_web_view_load_uri(h.view, h.cfg.page.c_str());
  gtk_widget_show_all(h.window);
}

void trayActivate(GtkMenuItem*, gpointer data) {
  auto* h = static_cast<Host*>(data);
  g_action_group_activate_action(G_ACTION_GROUP(h->actions), "Open", nullptr);
}
void trayClose(GtkMenuItem*, gpointer data) {
  auto* h = static_cast<Host*>(data);
  g_action_group_activate_action(G_ACTION_GROUP(h->actions), "Close", nullptr);
}

void makeTray(Host& h) {
  // Not connected until the core says otherwise.
  const std::string& off = h.cfg.trayIconOff.empty() ? h.cfg.trayIcon : h.cfg.trayIconOff;
  const bool haveIcon = !off.empty() && std::filesystem::exists(off);
  h.tray =
      app_indicator_new("velmo", haveIcon ? off.c_str() : "network-vpn", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  h.trayMenu = gtk_menu_new();
  h.trayStatus = gtk_menu_item_new_with_label(stateLine(h).c_str());
  gtk_widget_set_sensitive(h.trayStatus, FALSE);
  h.trayOpen = gtk_menu_item_new_with_label(h.text("Open").c_str());
  h.trayClose = gtk_menu_item_new_with_label(h.text("Close").c_str());
  g_signal_connect(h.trayOpen, "activate", G_CALLBACK(trayActivate), &h);
  g_signal_connect(h.trayClose, "activate", G_CALLBACK(trayClose), &h);
  gtk_menu_shell_append(GTK_MENU_SHELL(h.trayMenu), h.trayStatus);
  gtk_menu_shell_append(GTK_MENU_SHELL(h.trayMenu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(h.trayMenu), h.trayOpen);
  gtk_menu_shell_append(GTK_MENU_SHELL(h.trayMenu), h.trayClose);
  gtk_widget_show_all(h.trayMenu);
  app_indicator_set_menu(h.tray, GTK_MENU(h.trayMenu));
  app_indicator_set_status(h.tray, APP_INDICATOR_STATUS_ACTIVE);
  updateTray(h);
}

}  // namespace

}  // namespace velmo::desktop

using namespace velmo::desktop;

extern "C" __attribute__((visibility("default"))) int velmo_window_toolkit_run(VelmoToolkitHost* calls) {
  // The executable has checked the configuration; only what the window needs is read.
  WindowHostConfig cfg;
  try {
    auto j = nlohmann::json::parse(calls->config_json);
    cfg.page = j.at("page").get<std::string>();
    cfg.script = j.at("script").get<std::string>();
    cfg.trayIcon = j.value("trayIcon", "");
    cfg.trayIconOff = j.value("trayIconOff", "");
    cfg.appIcon = j.value("appIcon", "");
    cfg.texts = j.value("texts", std::map<std::string, std::string>{});
    cfg.automation = j.value("automation", false);
    cfg.gpu = j.value("gpu", false);
    cfg.display = j.value("display", "");
  } catch (const std::exception& e) {
    calls->fail(calls->ctx, e.what());
    return 1;
  }
  // Without the GPU the view draws into shared memory, not DMA buffers (a
  // GL context less in this process).
  if (hardwarePolicy(cfg) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    calls->fail(calls->ctx, fmt::format("cannot open display \"{}\"", cfg.display).c_str());
    return 1;
  }
  Host h;
  h.cfg = std::move(cfg);
  h.origin = originOf(h.cfg.page);
  h.calls = calls;
  gHost = &h;
  VelmoToolkitHost::on_frame_t onFrame = [](const char* name, const char* payload) {
    if (payload == nullptr) return;
    auto p = nlohmann::json::parse(payload, nullptr, false);
    if (!p.is_object()) return;
    if (std::string_view(name) == kWindowTexts || std::string_view(name) == kTunnelState) {
      g_main_context_invoke(nullptr, onStateFrame, new StateFrame{name, std::move(p)});
      return;
    }
    if (std::string_view(name) != kWindowOp) return;
    auto* f = new OpFrame{p.value("id", uint64_t{0}), p.value("op", std::string())};
    g_main_context_invoke(nullptr, onOpFrame, f);
  };
  VelmoToolkitHost::on_closed_t onClosed = [] { g_main_context_invoke(nullptr, onLinkClosed, nullptr); };
  // Read by the link's thread.
  __atomic_store_n(&calls->on_frame, onFrame, __ATOMIC_RELEASE);
  __atomic_store_n(&calls->on_closed, onClosed, __ATOMIC_RELEASE);
  g_unix_signal_add(SIGTERM, onTerminate, &h);
  g_unix_signal_add(SIGINT, onTerminate, &h);
  makeWindow(h);
  makeTray(h);
  h.send(kHostReady);
  gtk_main();
  gHost = nullptr;
  return 0;
}
