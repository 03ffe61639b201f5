#include "desktop.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "base/elevate.h"
#include "db/db.h"
#include "db/model/setting.h"
#include "logger/logger.h"
#include "shell/executable_path.h"
#include "shell/page_address.h"
#include "window/manager.h"
#include "window/message.h"

namespace velmo::cmd {

namespace {

// A host that has not opened its window by then is not going to.
constexpr auto kReadyLimit = std::chrono::seconds(30);

// The window the page's messages act on: the host's, over the bridge.
class HostWindow final : public window::WindowOps {
 public:
  HostWindow(shell::WindowHost& host, shell::StopWaiter& stop) : host_(host), stop_(stop) {}
  base::Status Hide() override { return host_.Op("hide"); }
  base::Status Minimize() override { return host_.Op("mini"); }
  // Closing the window ends the shell.
  base::Status Close() override {
    auto st = host_.Op("close");
    stop_.RequestStop();
    return st;
  }

 private:
  shell::WindowHost& host_;
  shell::StopWaiter& stop_;
};

std::map<std::string, std::string> textMap(const window::LangSetting& t) {
  return {{"Name", t.Name},   {"Open", t.Open}, {"Close", t.Close},        {"Copy", t.Copy},
          {"Paste", t.Paste}, {"Cut", t.Cut},   {"SelectAll", t.SelectAll}};
}

}  // namespace

ShellOptions config() {
  ShellOptions o;
  db::model::CreateDefaultSettings(*db::DB);
  db::model::Setting lang;
  (void)db::model::SettingModel.Info(*db::DB, "lang", lang);  // a missing row reads as English
  o.lang = lang.Value;
  o.texts = window::LangSettingFor(o.lang);
  o.host.texts = textMap(o.texts);
  const char* automation = std::getenv(shell::kWindowAutomationEnv);
  o.host.automation = automation != nullptr && std::string_view(automation) == "1";
  return o;
}

void desktop(const DesktopRun& run) {
  ShellOptions options = config();
  shell::WindowHostConfig& hc = options.host;
  hc.page = fmt::format("{}/#/login", shell::FileServerOrigin(run.filePort));
  hc.externalPage =
      shell::PageAddress(run.filePort, run.bridge.port(), run.bridge.token(), shell::ManagementServerUrl());
  hc.script = shell::InjectedScript(run.bridge.port(), run.bridge.token(), shell::ManagementServerUrl());
  hc.bridgePort = run.bridge.port();
  hc.token = run.bridge.token();
  hc.trayIcon = run.resources + "/logo/tray/logo.png";
  // The toolkit cannot read the PNG-compressed entries of icon.ico; this is
  // the same picture.
  hc.appIcon = run.resources + "/logo/256x256.png";

  // Shared with the dispatcher, which a request still running may hold
  // after this function has returned.
  struct Shell {
    std::mutex firedMu;
    std::set<std::string> fired;  // each window event's handler runs once
    std::unique_ptr<shell::WindowHost> host;
    std::unique_ptr<HostWindow> win;
  };
  auto sh = std::make_shared<Shell>();
  shell::StopWaiter& stop = run.stop;
  shell::Bridge& bridge = run.bridge;
  Shell* s = sh.get();

  auto onEvent = [s, &stop](const std::string& name) {
    if (name == shell::kMenuClose) {
      // The tray's and the menu's Exit: disconnect, then destroy the window.
      window::DisConnect();
      if (auto st = s->host->Op("destroy"); !st) logger::Errorf("destroy window: {}", st.error().text());
      stop.RequestStop();
      return;
    }
    {
      std::lock_guard lock(s->firedMu);
      if (!s->fired.insert(name).second) return;
    }
    logger::Info(name);
    window::DisConnect();
    if (auto st = s->host->Op("close"); !st) logger::Errorf("close window: {}", st.error().text());
    stop.RequestStop();
  };
  sh->host = std::make_unique<shell::WindowHost>(
      [&bridge](std::string_view name, const nlohmann::json& p) { bridge.Broadcast(name, p); }, onEvent);
  sh->win = std::make_unique<HostWindow>(*sh->host, stop);
  shell::WindowHost& host = *sh->host;
  bridge.SetDispatcher([sh](const std::string& name, const nlohmann::json& payload) {
    if (auto r = sh->host->HandleFrame(name, payload)) return std::move(*r);
    auto a = window::HandleMessages(*sh->win, name, payload);
    return shell::Reply{std::move(a.payload), std::move(a.error)};
  });

  auto fail = [&](const base::Error& e) {
    host.Stop(std::chrono::seconds(2));
    window::DisConnect();
    if (run.beforeFatal) run.beforeFatal();
    logger::Fatalf("running bootstrap failed: {}", e.text());
  };

  auto user = shell::InvokingUser(::geteuid(), std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID"));
  if (!user) return fail(user.error());
  std::map<std::string, std::string> display = base::CurrentDisplayEnvironment();
  if (*user) {
    // What the first process left for us (the elevation program cleared our environment).
    auto saved = base::LoadDisplayEnvironment((*user)->home, (*user)->uid);
    if (!saved)
      logger::Errorf("display variables: {}", saved.error().text());
    else
      for (auto& [k, v] : *saved) display[k] = v;
  }
  if (auto st = host.Start(shell::ExecutablePath(), hc, *user, display); !st) return fail(st.error());
  if (auto st = host.WaitReady(kReadyLimit); !st) return fail(st.error());
  logger::Info("window ready");

  // Ready: the window, its menu and the tray exist. No dock icon to show on
  // this platform; the event handlers are the ones above; the loop starts now.
  if (run.startLoop) run.startLoop();

  stop.Wait();
  window::DisConnect();
  host.Stop();
  bridge.SetDispatcher(shell::DefaultDispatch);
}

}  // namespace velmo::cmd
