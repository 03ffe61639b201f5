// Process entry: the start-up sequence.
//
//   parse the command line ─► print it ─► not elevated? re-launch with
//   "--escalate", wait, exit 0
//                           └► elevated (or --de): file server task, Setup,
//                              store, default settings, shell
#include <pthread.h>

#include <csignal>
#include <cstdio>

#include "base/elevate.h"
#include "base/setup.h"
#include "db/db.h"
#include "db/model/setting.h"
#include "window/cmdargs.h"

namespace {

using namespace velmo;

// Waits until SIGINT or SIGTERM arrives. The signals are blocked first so
// that every thread started later leaves them to this wait.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int macMain(int argc, char** argv) {
  const window::CmdArgs args = window::ParseBootArgs(argc, argv);
  std::printf("参数：%s", window::FormatCmdArgs(args).c_str());
  std::fflush(stdout);

  if (!args.DontEscalate && !args.Escalate) {
    // The elevated process does the work; its outcome (a refused prompt
    // included) does not change ours.
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    if (auto r = base::RunElevated(program, {"--escalate"}); !r) {
      std::fprintf(stderr, "\n%s\n", r.error().text().c_str());
    }
    return 0;
  }

  const sigset_t stopSignals = blockStopSignals();

  // The front-end file server task starts here, before Setup: it does not log.

  base::Setup();
  db::NewDb();
  db::model::CreateDefaultSettings(*db::DB);

  // Until the desktop shell runs here, the client lives until it is asked to stop.
  int sig = 0;
  sigwait(&stopSignals, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return macMain(argc, argv); }
