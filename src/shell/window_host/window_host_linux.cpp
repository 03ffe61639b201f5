// The Linux window host's toolkit module: GTK 3 window, WebKitGTK view of
// the page, Ayatana AppIndicator tray. GTK objects are touched on the main
// thread only; frames from the core arrive on the link's thread and are
// handed over through the main context.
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

#include "shell/window_host.h"
#include "shell/window_host_toolkit.h"

namespace velmo::shell {

namespace {

// Shows the page in one undecorated GTK window with a tray entry and runs the main loop until the
// host ends. velmo_window_toolkit_run parses the configuration, publishes its callbacks to the
// loader, builds window and tray, reports ready and blocks in gtk_main. Close, quit and crash
// events are sent to the core as frames; the core replies with operations that reach onOpFrame
// through the GLib main context. The callbacks share one Host, by signal data or through gHost,
// and endHost is the single way out of the loop.
constexpr int kWidth = 980;
constexpr int kHeight = 680;

// Lives on the stack of velmo_window_toolkit_run. Signal handlers keep its address, so it must
// stay in place until gtk_main has returned.
struct Host {
  WindowHostConfig cfg;
  VelmoToolkitHost* calls = nullptr;

  void send(std::string_view name, const nlohmann::json& payload = nullptr) const {
    // The callback takes C strings, and a string_view need not end in a zero byte, hence the copy.
    // A null payload travels as a null pointer, not as the text "null".
    const std::string n(name);
    const std::string p = payload.is_null() ? std::string() : payload.dump();
    calls->send(calls->ctx, n.c_str(), payload.is_null() ? nullptr : p.c_str());
  }
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* tray = nullptr;
  GtkWidget* trayMenu = nullptr;
  GSimpleActionGroup* actions = nullptr;
  bool ending = false;
  std::string origin;  // the page's scheme://host:port

  // A missing text falls back to its key, so the label for "Open" then reads "Open". The result is
  // a temporary: its c_str() is good only within the calling expression.
  std::string text(const char* key) const {
    auto it = cfg.texts.find(key);
    return it != cfg.texts.end() ? it->second : key;
  }
};

Host* gHost = nullptr;  // the main thread's only host

// May be reached more than once, for example by a "close" operation and then by the link closing;
// the flag makes later calls do nothing. The window pointer is cleared before the destroy, so an
// operation arriving afterwards gets "no window" instead of a dead widget.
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

// Covers both ways of being out of sight: show undoes "hide", deiconify undoes "mini", and present
// then asks for the window to be raised.
void showWindow(Host& h) {
  if (h.window == nullptr) return;
  gtk_widget_show(h.window);
  gtk_window_deiconify(GTK_WINDOW(h.window));
  gtk_window_present(GTK_WINDOW(h.window));
}

// One window operation asked by the core; its failure text, if any.
std::optional<std::string> runOp(Host& h, const std::string& op) {
  // Tested before the window check, so "quit" succeeds even when the window is already gone.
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

// Allocated by the frame callback and freed by onOpFrame. An id of 0 means that no answer is
// expected.
struct OpFrame {
  uint64_t id;
  std::string op;
};

gboolean onOpFrame(gpointer data) {
  std::unique_ptr<OpFrame> f(static_cast<OpFrame*>(data));
  // Null once the main loop has returned; the frame is still freed by the unique_ptr.
  if (gHost == nullptr) return G_SOURCE_REMOVE;
  Host& h = *gHost;
  auto error = runOp(h, f->op);
  if (f->id != 0) {
    // On success the error is JSON null: {"id":7,"op":"hide"} is answered with id 7 and error
    // null, while an unknown op returns its failure text. After "quit" this still goes out,
    // because gtk_main_quit only marks the loop to end.
    nlohmann::json done{{"id", f->id}, {"error", error ? nlohmann::json(*error) : nlohmann::json()}};
    h.send(kWindowOpDone, done);
  }
  // "close" and "destroy" end the host here, after the answer was sent, because ending first could
  // take the link down before the core hears the result.
  if (!error && (f->op == "close" || f->op == "destroy")) endHost(h);
  return G_SOURCE_REMOVE;
}

gboolean onLinkClosed(gpointer) {
  // The core is gone: nothing is left to drive the page.
  if (gHost != nullptr) endHost(*gHost);
  // g_main_context_invoke repeats a function for as long as it returns TRUE, so one-shot callbacks
  // must return this.
  return G_SOURCE_REMOVE;
}

// g_unix_signal_add delivers the signal as an ordinary main loop callback, so sending frames and
// calling GTK is allowed here, unlike in a raw signal handler. The frame goes out before endHost
// stops the loop.
gboolean onTerminate(gpointer data) {
  auto* h = static_cast<Host*>(data);
  h->send("app.close");
  endHost(*h);
  return G_SOURCE_REMOVE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // The core decides: it disconnects, then closes the window.
  static_cast<Host*>(data)->send("window.event.closed");
  // TRUE stops GTK's default handling, which would destroy the window at once.
  return TRUE;
}

gboolean onKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
  // Both key values are tested because Shift or Caps Lock turns q into Q. The handler runs before
  // the window passes the key to the focused view, so returning TRUE keeps Ctrl+Q from the page.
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
  // FALSE leaves WebKit's own error handling in place; the failure is only logged here.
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
  // Drops the reference made by the constructor; the session keeps what it needs.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateWebView), data);
}

// Opening is done locally, without asking the core, unlike closing below.
void onOpenAction(GSimpleAction*, GVariant*, gpointer data) { showWindow(*static_cast<Host*>(data)); }
void onCloseAction(GSimpleAction*, GVariant*, gpointer data) {
  // The core disconnects first, then destroys the window.
  static_cast<Host*>(data)->send(kMenuClose);
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  auto* h = static_cast<Host*>(data);
  // WebKit's default entries go first, so the menu holds just the editing items and the two shell
  // actions added below.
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
    // The key serves twice: as the name given to addAction and as the key of the label text.
    // Renaming one without the other breaks the lookup.
    GAction* a = g_action_map_lookup_action(G_ACTION_MAP(h->actions), key);
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(a, h->text(key).c_str(), nullptr));
  }
  // FALSE lets the changed menu appear; TRUE would suppress it.
  return FALSE;
}

// Only the page's own origin loads in the window; the page reaches the
// management server with requests, never by navigating away.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* h = static_cast<Host*>(data);
  // Requests for a new window, such as window.open or a link with a blank target, are dropped.
  // TRUE tells WebKit that the decision has been made.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* nav =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  std::string_view u = uri != nullptr ? uri : "";
  if (u == h->origin || u.starts_with(h->origin + "/") || u.starts_with(h->origin + "#") || u == "about:blank")
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// "http://127.0.0.1:30501" → "http://127.0.0.1/*".
std::string hostPattern(const std::string& origin) {
  auto scheme = origin.find("://");
  // The search starts behind "://", or it would stop at the colon of the scheme. In the example
  // above "://" is at 4, the search starts at 7 and finds the port's colon at 16. Without a port
  // the whole origin is kept.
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
  // The action group holds its own reference, so the local one is released.
  g_object_unref(a);
}

// Needs h.origin and the configuration to be set, since the script's allow list is derived from
// them.
void makeWindow(Host& h) {
  h.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(h.window);
  gtk_window_set_title(w, h.text("Name").c_str());
  gtk_window_set_default_size(w, kWidth, kHeight);
  // GTK 3 sizes a window that cannot be resized by its size request, not by the default size, so
  // this call is what fixes it at 980 by 680.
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

  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_set_automation_allowed(ctx, h.cfg.automation ? TRUE : FALSE);
  // The view does not exist yet. That is fine because the handler receives &h and h.view is read
  // only when a session asks for a view.
  if (h.cfg.automation) g_signal_connect(ctx, "automation-started", G_CALLBACK(onAutomationStarted), &h);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge's address and token, for the page's own origin only.
  // WebKit's patterns carry no port; the port is checked by the navigation
  // policy, which keeps the view on the page's own origin.
  const std::string allow = hostPattern(h.origin);
  // WebKit expects a null-terminated array. The script goes into the top frame only, so embedded
  // frames do not receive it.
  const char* allowList[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(h.cfg.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // These properties can only be set at construction, so the context, the script manager and the
  // automation flag must be ready by now. The view holds its own references, which is why both
  // objects are released right after.
  h.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content,
                                        "is-controlled-by-automation", h.cfg.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(ctx);
  WebKitSettings* settings = webkit_web_view_get_settings(h.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  GdkRGBA white{1, 1, 1, 1};
  webkit_web_view_set_background_color(h.view, &white);

  h.actions = g_simple_action_group_new();
  addAction(h, "Open", onOpenAction);
  addAction(h, "Close", onCloseAction);

  // The handlers are connected before load_uri below, so the first load already passes the
  // navigation policy and its failure is logged.
  g_signal_connect(h.view, "load-failed", G_CALLBACK(onLoadFailed), &h);
  g_signal_connect(h.view, "web-process-terminated", G_CALLBACK(onWebProcessGone), &h);
  g_signal_connect(h.view, "context-menu", G_CALLBACK(onContextMenu), &h);
  g_signal_connect(h.view, "decide-policy", G_CALLBACK(onDecidePolicy), &h);
  g_signal_connect(h.window, "delete-event", G_CALLBACK(onDelete), &h);
  g_signal_connect(h.window, "key-press-event", G_CALLBACK(onKey), &h);

  gtk_container_add(GTK_CONTAINER(h.window), GTK_WIDGET(h.view));
  webkit_web_view_load_uri(h.view, h.cfg.page.c_str());
  gtk_widget_show_all(h.window);
}

// Tray items trigger the same actions as the context menu, so both menus behave alike.
void trayActivate(GtkMenuItem*, gpointer data) {
  auto* h = static_cast<Host*>(data);
  g_action_group_activate_action(G_ACTION_GROUP(h->actions), "Open", nullptr);
}
void trayClose(GtkMenuItem*, gpointer data) {
  auto* h = static_cast<Host*>(data);
  g_action_group_activate_action(G_ACTION_GROUP(h->actions), "Close", nullptr);
}

void makeTray(Host& h) {
  const bool haveIcon = !h.cfg.trayIcon.empty() && std::filesystem::exists(h.cfg.trayIcon);
  // Without an icon file the name of a themed icon is passed instead of a path.
  h.tray = app_indicator_new("velmo", haveIcon ? h.cfg.trayIcon.c_str() : "network-vpn",
                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(h.tray, h.text("Name").c_str());
  if (haveIcon) app_indicator_set_icon_full(h.tray, h.cfg.trayIcon.c_str(), h.text("Name").c_str());
  h.trayMenu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label(h.text("Open").c_str());
  GtkWidget* close = gtk_menu_item_new_with_label(h.text("Close").c_str());
  g_signal_connect(open, "activate", G_CALLBACK(trayActivate), &h);
  g_signal_connect(close, "activate", G_CALLBACK(trayClose), &h);
  gtk_menu_shell_append(GTK_MENU_SHELL(h.trayMenu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(h.trayMenu), close);
  // GTK 3 widgets start hidden, and items not shown here would be absent from the tray menu.
  gtk_widget_show_all(h.trayMenu);
  app_indicator_set_menu(h.tray, GTK_MENU(h.trayMenu));
  // A new indicator starts passive, which keeps it out of the tray.
  app_indicator_set_status(h.tray, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace

}  // namespace velmo::shell

using namespace velmo::shell;

// The loader finds this function with dlsym, hence the C linkage and default visibility. It blocks
// until the host ends and returns 0, or 1 after passing the reason to calls->fail.
extern "C" __attribute__((visibility("default"))) int velmo_window_toolkit_run(VelmoToolkitHost* calls) {
  // The executable has checked the configuration; only what the window needs is read.
  WindowHostConfig cfg;
  // at() throws when the page or script is missing, while value() supplies a default for an absent
  // optional field. Malformed JSON is caught here too and becomes the failure text.
  try {
    auto j = nlohmann::json::parse(calls->config_json);
    cfg.page = j.at("page").get<std::string>();
    cfg.script = j.at("script").get<std::string>();
    cfg.trayIcon = j.value("trayIcon", "");
    cfg.appIcon = j.value("appIcon", "");
    cfg.texts = j.value("texts", std::map<std::string, std::string>{});
    cfg.automation = j.value("automation", false);
  } catch (const std::exception& e) {
    calls->fail(calls->ctx, e.what());
    return 1;
  }
  // Unlike gtk_init, this returns FALSE instead of ending the process, so the reason can still be
  // reported. The message names DISPLAY if set, otherwise WAYLAND_DISPLAY.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* d = g_getenv("DISPLAY");
    const char* wl = g_getenv("WAYLAND_DISPLAY");
    calls->fail(calls->ctx, fmt::format("cannot open display \"{}\"", d ? d : (wl ? wl : "")).c_str());
    return 1;
  }
  Host h;
  h.cfg = std::move(cfg);
  h.origin = originOf(h.cfg.page);
  h.calls = calls;
  gHost = &h;
  // Captures nothing, so that it converts to a plain function pointer; the Host is reached through
  // gHost instead.
  VelmoToolkitHost::on_frame_t onFrame = [](const char* name, const char* payload) {
    if (std::string_view(name) != kWindowOp || payload == nullptr) return;
    // With exceptions off, unreadable text yields a discarded value, which the is_object test
    // drops along with arrays and scalars.
    auto p = nlohmann::json::parse(payload, nullptr, false);
    if (!p.is_object()) return;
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
  // Sent last, because the loader closes descriptor 3 on this frame and a start failure could no
  // longer be reported there.
  h.send(kHostReady);
  gtk_main();
  // h goes out of scope on return, so the pointer must not outlast the loop.
  gHost = nullptr;
  return 0;
}
