#include "desktop/run.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "base/elevate.h"
#include "base/env_settings.h"
#include "bridge/page_address.h"
#include "control/manager.h"
#include "control/message.h"
#include "db/db.h"
#include "db/model/setting.h"
#include "logger/logger.h"
#include "utils/executable_path.h"

namespace velmo::desktop {

namespace {

// A host that has not opened its window by then is not going to.
constexpr auto kReadyLimit = std::chrono::seconds(30);

// The window the page's messages act on: the host's, over the bridge.
class HostWindow final : public control::WindowOps {
 public:
  HostWindow(desktop::WindowHost& host, bridge::StopWaiter& stop) : host_(host), stop_(stop) {}
  base::Status Hide() override { return host_.Op("hide"); }
  base::Status Minimize() override { return host_.Op("mini"); }
  // Closing the window ends the shell.
  base::Status Close() override {
    auto st = host_.Op("close");
    stop_.RequestStop();
    return st;
  }

 private:
  desktop::WindowHost& host_;
  bridge::StopWaiter& stop_;
};

std::map<std::string, std::string> textMap(const desktop::LangSetting& t) {
  return {{"Name", t.Name},
          {"Open", t.Open},
          {"Close", t.Close},
          {"Copy", t.Copy},
          {"Paste", t.Paste},
          {"Cut", t.Cut},
          {"SelectAll", t.SelectAll},
          {"Connected", t.Connected},
          {"NotConnected", t.NotConnected},
          {"Ended", t.Ended},
          {"ReconnectFailed", t.ReconnectFailed},
          // A page titled with the application's name in either language
          // is titled with it in the chosen one.
          {"Names", LangSettingFor("zh-CN").Name + "\n" + LangSettingFor("en-US").Name}};
}

// What the tray shows, read from the core's messages to the pages: the
// once-a-second "connect.info" (a tunnel's fields beside "id" while one is
// up), and the ends of a tunnel nobody asked to end. The host hears of a
// change only.
class TrayState {
 public:
  explicit TrayState(desktop::WindowHost& host) : host_(host) {}

  void Observe(std::string_view name, const nlohmann::json& payload) {
    if (name == "connect.info") {
      const bool up = payload.is_object() && payload.size() > 1;
      std::lock_guard lock(mu_);
      if (up) ended_ = false;
      set(up, up ? control::ConnectInfoRecord().DeviceName : gateway_);
      return;
    }
    if (name == "tunnel.ended") {
      std::lock_guard lock(mu_);
      auto str = [&](const char* k) {
        return payload.is_object() && payload.contains(k) && payload[k].is_string() ? payload[k].get<std::string>()
                                                                                    : std::string();
      };
      const std::string gw = str("gateway");
      ended(gw.empty() ? gateway_ : gw, str("reason"), payload.is_object() && payload.value("reconnect", false));
      return;
    }
    if (name == "connect.error" || name == "server_err") {
      std::lock_guard lock(mu_);
      // Told already by the "tunnel.ended" just before; an end is told
      // once until a tunnel is up again ("connect.error" may follow a
      // reconnection's "server_err" for the same end).
      if (!ended_) ended(gateway_, "", name == "server_err");
    }
  }

 private:
  void set(bool connected, const std::string& gateway) {
    if (known_ && connected == connected_ && gateway == gateway_) return;
    known_ = true;
    connected_ = connected;
    gateway_ = gateway;
    host_.SendState(desktop::kTunnelState, {{"connected", connected_}, {"gateway", gateway_}});
  }
  void ended(const std::string& gateway, const std::string& reason, bool reconnect) {
    ended_ = true;
    known_ = true;
    connected_ = false;
    gateway_ = gateway;
    const nlohmann::json kept{{"connected", false}, {"gateway", gateway_}};
    host_.SendState(
        desktop::kTunnelState,
        {{"connected", false}, {"gateway", gateway_}, {"ended", true}, {"reason", reason}, {"reconnect", reconnect}},
        &kept);
  }

  desktop::WindowHost& host_;
  std::mutex mu_;
  bool known_ = false;
  bool connected_ = false;
  bool ended_ = false;  // this end was told; cleared when a tunnel is up
  std::string gateway_;
};

}  // namespace

ShellOptions config() {
  ShellOptions o;
  db::model::CreateDefaultSettings(*db::DB);
  db::model::Setting lang;
  (void)db::model::SettingModel.Info(*db::DB, "lang", lang);  // a missing row reads as English
  o.lang = lang.Value;
  o.texts = LangSettingFor(o.lang);
  o.host.texts = textMap(o.texts);
  o.host.automation = base::Env().WindowAutomation;
  return o;
}

void desktop(const DesktopRun& run) {
  ShellOptions options = config();
  desktop::WindowHostConfig& hc = options.host;
  hc.page = fmt::format("{}/#/login", bridge::FileServerOrigin(run.filePort));
  hc.externalPage =
      bridge::PageAddress(run.filePort, run.bridge.port(), run.bridge.token(), bridge::ManagementServerUrl());
  hc.script = bridge::InjectedScript(run.bridge.port(), run.bridge.token(), bridge::ManagementServerUrl());
  hc.trayIcon = run.resources + "/logo/tray/logo.png";
  hc.trayIconOff = run.resources + "/logo/tray/logo-off.png";
  // The toolkit cannot read the PNG-compressed entries of icon.ico; this is
  // the same picture.
  hc.appIcon = run.resources + "/logo/256x256.png";

  // Shared with the dispatcher, which a request still running may hold
  // after this function has returned.
  struct Shell {
    std::mutex firedMu;
    std::set<std::string> fired;  // each window event's handler runs once
    std::unique_ptr<desktop::WindowHost> host;
    std::unique_ptr<HostWindow> win;
    std::unique_ptr<TrayState> tray;
  };
  auto sh = std::make_shared<Shell>();
  bridge::StopWaiter& stop = run.stop;
  bridge::Bridge& bridge = run.bridge;
  Shell* s = sh.get();

  auto onEvent = [s, &stop](const std::string& name) {
    if (name == desktop::kMenuClose) {
      // The tray's and the menu's Exit: disconnect, then destroy the window.
      control::DisConnect();
      if (auto st = s->host->Op("destroy"); !st) logger::Errorf("destroy window: {}", st.error().text());
      stop.RequestStop();
      return;
    }
    {
      std::lock_guard lock(s->firedMu);
      if (!s->fired.insert(name).second) return;
    }
    logger::Info(name);
    control::DisConnect();
    if (auto st = s->host->Op("close"); !st) logger::Errorf("close window: {}", st.error().text());
    stop.RequestStop();
  };
  // The host's frames travel on its own descriptor; the pages never see them.
  sh->host = std::make_unique<desktop::WindowHost>(onEvent);
  sh->win = std::make_unique<HostWindow>(*sh->host, stop);
  sh->tray = std::make_unique<TrayState>(*sh->host);
  desktop::WindowHost& host = *sh->host;
  control::SetMessageSender([sh, &bridge](std::string_view name, const nlohmann::json& payload) {
    // Nobody reads the once-a-second report while the window is hidden:
    // held, it wakes no page (the next one after the window shows again
    // tells all). The tray still follows it; every other message goes out.
    if (name != "connect.info" || sh->host->Shown()) bridge.Broadcast(name, payload);
    sh->tray->Observe(name, payload);
  });
  bridge.SetDispatcher([sh](const std::string& name, const nlohmann::json& payload) {
    if (auto r = sh->host->HandleFrame(name, payload)) return std::move(*r);
    auto a = control::HandleMessages(*sh->win, name, payload);
    // A new language reaches the tray, the menus and the title at once.
    if (name == "setting.update" && !a.error && payload.is_object() && payload.value("key", "") == "lang" &&
        payload.contains("value") && payload["value"].is_string())
      sh->host->SendState(desktop::kWindowTexts,
                          {{"texts", textMap(LangSettingFor(payload["value"].get<std::string>()))}});
    return bridge::Reply{std::move(a.payload), std::move(a.error)};
  });

  auto fail = [&](const base::Error& e) {
    host.Stop(std::chrono::seconds(2));
    control::DisConnect();
    if (run.beforeFatal) run.beforeFatal();
    logger::Fatalf("running bootstrap failed: {}", e.text());
  };

  auto user = desktop::InvokingUser(::geteuid(), base::Env().PkexecUid.c_str(), base::Env().SudoUid.c_str());
  if (!user) return fail(user.error());
  // No web engine with the core's rights: with nobody to run the window
  // for, root does not open one.
  if (!*user && ::geteuid() == 0) return fail(base::Error(std::string(kNoRootWindow)));
  std::map<std::string, std::string> display = base::CurrentDisplayEnvironment();
  if (*user) {
    // What the first process left for us (the elevation program cleared our
    // environment), else only what of ours is the user's.
    auto saved = base::LoadDisplayEnvironment((*user)->home, (*user)->uid);
    if (!saved) logger::Errorf("display variables: {}", saved.error().text());
    display = desktop::HostDisplay(**user, display, saved.value_or(std::map<std::string, std::string>{}));
  }
  if (auto st = host.Start(utils::ExecutablePath(), hc, *user, display); !st) return fail(st.error());
  if (auto st = host.WaitReady(kReadyLimit); !st) return fail(st.error());
  logger::Info("window ready");

  // Ready: the window, its menu and the tray exist. No dock icon to show on
  // this platform; the event handlers are the ones above; the loop starts now.
  if (run.startLoop) run.startLoop();

  stop.Wait();
  control::DisConnect();
  host.Stop();
  bridge.SetDispatcher(bridge::DefaultDispatch);
  control::SetMessageSender([&bridge](std::string_view name, const nlohmann::json& p) { bridge.Broadcast(name, p); });
}

}  // namespace velmo::desktop
