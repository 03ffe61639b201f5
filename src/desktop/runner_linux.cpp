// `velmo --window-host` on Linux: reads the configuration, keeps descriptor 3
// as its channel to the core and runs the toolkit module beside the executable.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/env_settings.h"
#include "desktop/runner.h"
#include "desktop/toolkit.h"
#include "utils/executable_path.h"

namespace velmo::desktop {

namespace {

constexpr const char* kToolkitModule = "velmo-window.so";

struct LoaderCtx {
  HostChannel* channel = nullptr;
  std::atomic<bool> reported{false};  // ready or failed, said once
};

void toolkitSend(void* ctx, const char* name, const char* payload) {
  auto* c = static_cast<LoaderCtx*>(ctx);
  nlohmann::json p = payload != nullptr ? nlohmann::json::parse(payload, nullptr, false) : nlohmann::json();
  if (p.is_discarded()) p = nullptr;
  if (kHostReady == name) c->reported = true;
  c->channel->Send(name, p);
}

void toolkitFail(void* ctx, const char* why) {
  auto* c = static_cast<LoaderCtx*>(ctx);
  if (!c->reported.exchange(true)) ReportStartFailure(kHostConfigFd, why);
}

}  // namespace

int RunWindowHost() {
  auto cfg = ReadHostConfig(kHostConfigFd);
  if (!cfg) {
    ReportStartFailure(kHostConfigFd, cfg.error().text());
    return 1;
  }
  // The host's own settings, from the environment the core gave it.
  const base::EnvSettings& env = base::Env();
  cfg->gpu = env.WindowGpu;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (auto it = env.Display.find(name); cfg->display.empty() && it != env.Display.end()) cfg->display = it->second;
  // Only the module installed beside this executable, never one named by
  // the environment.
  const std::string module = (std::filesystem::path(utils::ExecutablePath()).parent_path() / kToolkitModule).string();
  void* lib = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* e = ::dlerror();
    ReportStartFailure(kHostConfigFd, std::string("cannot load the window toolkit: ") + (e ? e : module));
    return 1;
  }
  auto run = reinterpret_cast<VelmoToolkitRun>(::dlsym(lib, kVelmoToolkitRunSymbol));
  if (run == nullptr) {
    ReportStartFailure(kHostConfigFd, module + " is not the window toolkit");
    return 1;
  }

  // The web engine's processes must not hold the core's channel open.
  ::fcntl(kHostConfigFd, F_SETFD, FD_CLOEXEC);
  const std::string configText = ToJson(*cfg).dump();
  LoaderCtx ctx;
  VelmoToolkitHost calls{};
  calls.config_json = configText.c_str();
  calls.ctx = &ctx;
  calls.send = toolkitSend;
  calls.fail = toolkitFail;
  HostChannel channel(
      kHostConfigFd,
      [&calls](const std::string& name, const nlohmann::json& payload) {
        auto* f = __atomic_load_n(&calls.on_frame, __ATOMIC_ACQUIRE);
        if (f != nullptr) f(name.c_str(), payload.is_null() ? nullptr : payload.dump().c_str());
      },
      [&calls] {
        auto* f = __atomic_load_n(&calls.on_closed, __ATOMIC_ACQUIRE);
        if (f != nullptr) f();
      });
  ctx.channel = &channel;
  const int rc = run(&calls);
  channel.Close();
  return rc;
}

}  // namespace velmo::desktop
