// Process entry: the start-up sequence.
//
//   parse the command line ─► print it ─► not elevated? re-launch with
//   "--escalate", wait, exit 0
//                           └► elevated (or --de): single instance, file
//                              server task, Setup, host restore, store,
//                              default settings, bridge, status loop, then
//                              the window (or, headless, the page address)
//                              until the window closes or SIGINT/SIGTERM
//   at the end: disconnect (routes and DNS restored), stop, exit 0
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "assets/bindata_restore.h"
#include "base/account.h"
#include "base/data_folder.h"
#include "base/elevate.h"
#include "base/env_settings.h"
#include "base/setup.h"
#include "bridge/bridge.h"
#include "bridge/bridge_file.h"
#include "bridge/file_server.h"
#include "bridge/headless.h"
#include "bridge/page_address.h"
#include "control/cmdargs.h"
#include "control/manager.h"
#include "control/message.h"
#include "db/db.h"
#include "db/model/setting.h"
#include "desktop/launcher.h"
#include "desktop/run.h"
#include "desktop/runner.h"
#include "desktop/single_instance.h"
#include "embedded_assets.h"
#include "logger/logger.h"
#include "sync/close_signal.h"
#include "utils/executable_path.h"
#include "vpnc/vpnc.h"

namespace {

using namespace velmo;

// The window of a headless run: nothing to hide or minimise; closing it
// ends the run as closing a real window ends the shell.
class HeadlessWindow final : public control::WindowOps {
 public:
  explicit HeadlessWindow(bridge::StopWaiter& stop) : stop_(stop) {}
  base::Status Hide() override { return {}; }
  base::Status Minimize() override { return {}; }
  base::Status Close() override {
    stop_.RequestStop();
    return {};
  }

 private:
  bridge::StopWaiter& stop_;
};

// The passwd home of the user running this process: the elevated process
// finds the same folder from PKEXEC_UID, whatever HOME said.
std::string accountHome() {
  if (auto account = base::LookupAccount(::getuid())) return account->home;
  return base::Env().Home;
}

// Starts a listener on options.port; when another program holds that port,
// on one the system picks, with note saying so (the page, the window host
// and the sign-in redirect all use the real one).
template <class Server, class Options>
base::Result<std::unique_ptr<Server>> startListening(Options options, const char* what, std::string& note) {
  auto server = std::make_unique<Server>(options);
  base::Status up = server->Start();
  if (!up && options.port != 0 && up.error().code() == EADDRINUSE) {
    const int wanted = options.port;
    options.port = 0;
    server = std::make_unique<Server>(options);
    up = server->Start();
    if (up) note = fmt::format("port {} is held by another program; the {} uses port {}", wanted, what, server->port());
  }
  if (!up) return base::Fail(up.error());
  return server;
}

int runClient(bool headless) {
  // Installed before any thread starts, so SIGINT/SIGTERM always reach it.
  bridge::StopWaiter stop;

  // The data folder, opened once: the lock, bridge.json, the log, the store
  // and the journal are reached through its descriptor. As root, $HOME is
  // used only where no one else could change it.
  const base::HomeChoice home = base::ChooseHome(base::Env().Home.c_str(), ::geteuid());
  auto folder = base::DataFolder::Open(home.home, home.why);
  if (!folder) {
    std::fprintf(stderr, "\ncannot use the data folder: %s\n", folder.error().text().c_str());
    return 1;
  }
  base::SetDataFolder(*folder);
  const std::string velmoDir = (*folder)->path();
  const int velmoFd = (*folder)->fd();
  auto instance = desktop::AcquireSingleInstanceAt(velmoFd, velmoDir);
  if (instance && !instance->has_value()) {
    std::printf("Velmo is already running\n");
    // No second core and no second window: the running one comes to the front.
    if (!headless) {
      if (auto st = desktop::BringRunningToFrontAt(velmoFd, velmoDir); !st)
        std::fprintf(stderr, "cannot reach the running client: %s\n", st.error().text().c_str());
    }
    return 0;
  }

  // The embedded tree is on disk before the file server is told its root;
  // what went wrong is logged once Setup has started the logger.
  const assets::ServedResources resources =
      assets::RestoreResources(assets::Bindata(cmd::EmbeddedAssets()),
                               std::filesystem::path(utils::ExecutablePath()).parent_path(), velmoDir, velmoFd);

  // The file server starts before Setup; it does not log.
  std::string filePortNote;
  auto filesOwner = startListening<bridge::FileServer>(
      bridge::FileServerOptions{.root = resources.app, .port = base::Env().FilePort.value_or(bridge::kFileServerPort)},
      "file server", filePortNote);
  // Without it there is no page: the run stops here, saying why.
  if (!filesOwner) logger::Fatalf("file server start failed: {}", filesOwner.error().text());
  if (!filePortNote.empty()) {
    // Said at once (the logger does not run yet) and in the log later.
    std::printf("\n%s\n", filePortNote.c_str());
    std::fflush(stdout);
  }
  bridge::FileServer& files = **filesOwner;

  base::Setup();
  if (!instance) logger::Errorf("single instance: {}", instance.error().text());
  for (const auto& e : resources.problems) logger::Errorf("resources: {}", e.text());
  if (resources.rewritten) logger::Infof("resources restored to {}", resources.resources);
  if (auto st = vpnc::RestoreFromJournal(); !st) logger::Errorf("restore: {}", st.error().text());
  db::NewDb();
  db::model::CreateDefaultSettings(*db::DB);

  if (!filePortNote.empty()) logger::Warn(filePortNote);
  bridge::BridgeOptions bridgeOptions;
  bridgeOptions.port = base::Env().BridgePort.value_or(bridge::kBridgePort);
  bridgeOptions.allowedOrigin = bridge::FileServerOrigin(files.port());
  std::string bridgePortNote;
  auto bridgeOwner = startListening<bridge::Bridge>(bridgeOptions, "bridge", bridgePortNote);
  if (!bridgeOwner) logger::Fatalf("bridge start failed: {}", bridgeOwner.error().text());
  if (!bridgePortNote.empty()) logger::Warn(bridgePortNote);
  bridge::Bridge& bridge = **bridgeOwner;
  if (auto st = bridge::WriteBridgeFileAt(velmoFd, velmoDir, bridge.port(), bridge.token()); !st)
    logger::Errorf("bridge file: {}", st.error().text());

  control::SetMessageSender(
      [&bridge](std::string_view name, const nlohmann::json& payload) { bridge.Broadcast(name, payload); });

  sync::CloseSignal loopStop;
  std::thread loop;
  auto startLoop = [&loop, &loopStop] { loop = std::thread([&loopStop] { control::Loop(loopStop); }); };
  auto tidy = [velmoFd] { bridge::RemoveBridgeFileAt(velmoFd); };

  if (headless) {
    HeadlessWindow win(stop);
    bridge.SetDispatcher([&win](const std::string& name, const nlohmann::json& payload) {
      auto a = control::HandleMessages(win, name, payload);
      return bridge::Reply{std::move(a.payload), std::move(a.error)};
    });
    startLoop();
    bridge::RunHeadless(bridge::PageAddress(files.port(), bridge.port(), bridge.token(), bridge::ManagementServerUrl()),
                        stop);
    // Whatever ends the run, the host's network is restored before exit.
    control::DisConnect();
    bridge.SetDispatcher(bridge::DefaultDispatch);
  } else {
    desktop::desktop({.bridge = bridge,
                      .filePort = files.port(),
                      .resources = resources.resources,
                      .stop = stop,
                      .startLoop = startLoop,
                      .beforeFatal = tidy});
  }

  loopStop.TryFire();
  if (loop.joinable()) loop.join();
  control::SetMessageSender(nullptr);
  bridge.Stop();
  tidy();
  files.Stop();
  logger::Info("exit");
  return 0;
}

int macMain(int argc, char** argv) {
  // The window host the core starts: no command line of its own, its
  // configuration comes on an inherited descriptor.
  if (argc == 2 && desktop::kWindowHostFlag == argv[1]) return desktop::RunWindowHost();

  // "--headless" is ours, not the parser's: no window host, the page
  // address printed instead.
  std::vector<char*> rest;
  bool headless = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") != 0)
      rest.push_back(argv[i]);
    else
      headless = true;
  }
  const control::CmdArgs args = control::ParseBootArgs(static_cast<int>(rest.size()), rest.data());
  std::printf("参数：%s", control::FormatCmdArgs(args).c_str());
  std::fflush(stdout);

  if (!args.DontEscalate && !args.Escalate) {
    // The elevated process does the work; its outcome (a refused prompt
    // included) does not change ours.
    // The running image's own path, not argv[0]: pkexec matches its polkit
    // action (Velmo's prompt, the display kept) by the exact path, and a
    // name found through PATH or a link would miss it.
    std::string program = utils::ExecutablePath();
    if (program.empty() && argc > 0 && argv[0] != nullptr) program = argv[0];
    // The elevation program clears the environment; the window host, run
    // as this user, reads the display variables back from a private file.
    const std::string home = accountHome();
    if (auto st = base::SaveDisplayEnvironment(home); !st) std::fprintf(stderr, "\n%s\n", st.error().text().c_str());
    if (auto r = base::RunElevated(program, {"--escalate"}); !r) {
      std::fprintf(stderr, "\n%s\n", r.error().text().c_str());
    }
    base::RemoveDisplayEnvironment(home);
    return 0;
  }
  return runClient(headless);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything reads a setting or starts a thread: the core's and the
  // window host's environment, read once.
  velmo::base::LoadEnv();
  return macMain(argc, argv);
}
