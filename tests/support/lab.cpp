/*
 * Runs network tests inside a private lab of network namespaces. LabMain, started as root, brings
 * the lab up, puts its name and PKI folder into the environment, starts the same test program
 * again in the client namespace, waits for it and takes the lab down. In that inner run,
 * Lab::Current rebuilds the lab's name and paths from the environment. Gateway::Start launches a
 * gateway process in the "gw" namespace, which reports back only through files in its own folder:
 * a ready mark, JSON lines, counters and frame dumps. Tests read or poll those files, and Stop
 * turns an unclean exit into a test failure.
 */
#include "lab.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/checks.h"

extern char** environ;

namespace velmo::support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// A missing file gives an empty list, so callers may poll before the writer has created it.
std::vector<nlohmann::json> readJsonLines(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream f(p);
  for (std::string line; std::getline(f, line);) {
    // A line still being written is skipped; the next poll sees it whole.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// The pointers borrow from argv, which must outlive the result and stay unchanged; the closing
// null is the end mark exec needs.
std::vector<char*> cArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv, looked up on PATH, with this process's environment, so earlier setenv calls reach
// the child. An outFd of 0 or more takes both standard output and standard error; a negative one
// leaves them inherited. Standard input is /dev/null, so a child can't wait on the terminal. The
// caller must reap the returned pid.
base::Result<pid_t> spawn(const std::vector<std::string>& argv, int outFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  auto args = cArgv(argv);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Fail("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Folds a wait status into one number the way a shell does: exit 3 gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137.
int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

std::string netnsScript() { return std::string(VELMO_SOURCE_DIR) + "/lab/netns"; }

base::Status runNetns(const std::string& instance, const char* verb) {
  std::string out;
  auto rc = RunProgram({"env", "VELMO_LAB=" + instance, netnsScript(), verb}, &out);
  if (!rc) return base::Fail(rc.error());
  if (*rc != 0) return base::Fail(std::string("lab/netns ") + verb + " failed: " + out);
  return {};
}

// The child that forwardSignal passes signals to; 0 means none, which also keeps kill from being
// called with pid 0, this program's whole process group.
std::atomic<pid_t> innerPid{0};

void forwardSignal(int sig) {
  if (pid_t p = innerPid.load()) ::kill(p, sig);
}

}  // namespace

// Runs argv to its end and returns its exit code; a nonzero code is still a success of the call,
// and only a failed pipe or spawn is an error. Output is appended to what the string already
// holds.
base::Result<int> RunProgram(const std::vector<std::string>& argv, std::string* output) {
  int fds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2 on 1
  // and 2 stay open.
  if (output && ::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(std::string("pipe: ") + std::strerror(errno));
  auto pid = spawn(argv, output ? fds[1] : -1);
  // The parent must drop its write end, or the read loop below would never see end of file.
  if (output) ::close(fds[1]);
  if (!pid) {
    if (output) ::close(fds[0]);
    return base::Fail(pid.error());
  }
  // The pipe is drained before waiting: a child that fills it would block on write and never exit.
  if (output) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) output->append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exitCode(status);
}

// ---- Lab ----

Lab::Lab(std::string instance) : instance_(std::move(instance)) {}

const Lab& Lab::Current() {
  // The environment is read at the first call only, so later changes to VELMO_LAB have no effect
  // on this object.
  static const Lab lab(envOr("VELMO_LAB", "velmo"));
  return lab;
}

base::Status Lab::Up() const { return runNetns(instance_, "up"); }
base::Status Lab::Down() const { return runNetns(instance_, "down"); }

fs::path Lab::StateDir() const { return fs::path(envOr("VELMO_LAB_STATE", "/run/velmo-lab")) / instance_; }
fs::path Lab::PkiDir() const { return envOr("VELMO_LAB_PKI", std::string(VELMO_SOURCE_DIR) + "/lab/pki/out"); }
std::string Lab::CaFile() const { return (PkiDir() / "public" / "ca.pem").string(); }

// A public file wins over a private one of the same name. The private path is returned without a
// check that it exists.
std::string Lab::PkiFile(std::string_view name) const {
  fs::path pub = PkiDir() / "public" / std::string(name);
  if (fs::exists(pub)) return pub.string();
  return (PkiDir() / "private" / std::string(name)).string();
}

std::string Lab::PkiUrl(std::string_view name) const {
  return std::string("http://") + kRouterAddress + ":8000/" + std::string(name);
}

// Trailing line ends are cut, since they belong to the file and not to the password.
std::string Lab::P12Password() const {
  std::string p = ReadFile(PkiDir() / "private" / "p12-password");
  while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
  return p;
}

// ---- Gateway ----

base::Result<std::unique_ptr<Gateway>> Gateway::Start(const Lab& lab, std::string_view scenarioJson) {
  static std::atomic<int> serial{0};
  // Process id plus a running number keeps gateways apart: the second one started by process 4242
  // gets gateway-4242-2.
  fs::path dir = lab.StateDir() / ("gateway-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail("gateway folder " + dir.string() + ": " + ec.message());
  {
    // The inner block closes the stream, so the scenario is flushed to disk before the gateway
    // starts.
    std::ofstream f(dir / "scenario.json");
    f << scenarioJson;
  }
  int log = ::open((dir / "gateway.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return base::Fail(std::string("gateway log: ") + std::strerror(errno));
  std::string bin = envOr("VELMO_GATEWAY_BIN", std::string(VELMO_BINARY_DIR) + "/velmo-gateway");
  // "ip netns exec" replaces itself with the command, so this pid is the gateway's own and Stop
  // can signal it directly.
  auto pid = spawn({"ip", "netns", "exec", lab.Namespace("gw"), bin, "--scenario", (dir / "scenario.json").string(),
                    "--record", (dir / "record").string(), "--pki", lab.PkiDir().string()},
                   log);
  ::close(log);
  if (!pid) return base::Fail(pid.error());
  std::unique_ptr<Gateway> gw(new Gateway(dir, *pid));

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(gw->RecordDir() / "ready")) {
    int status = 0;
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      // The wait above has already reaped the child; clearing pid_ keeps the destructor from
      // signalling a number the system may have reused.
      gw->pid_ = 0;
      return base::Fail("velmo-gateway exited (" + std::to_string(exitCode(status)) +
                        "): " + ReadFile(dir / "gateway.log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Stopping first lets the log read next include what the gateway wrote while shutting down.
      gw->Stop();
      return base::Fail("velmo-gateway not ready within 10 s: " + ReadFile(dir / "gateway.log"));
    }
    std::this_thread::sleep_for(10ms);
  }
  return gw;
}

Gateway::~Gateway() { Stop(); }

// Asks with SIGTERM, allows 5 s, then kills. Clearing pid_ makes further calls do nothing, so a
// test may stop the gateway itself before the destructor does. The gateway has to handle SIGTERM
// and exit 0: dying from the signal would give 143 and fail the test.
void Gateway::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  bool killed = false;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = 0;
  // A gateway that crashed, hung or met a sanitizer report fails the test.
  if (killed || exitCode(status) != 0)
    ADD_FAILURE() << "velmo-gateway " << (killed ? "did not stop on SIGTERM" : "failed") << " (status "
                  << exitCode(status) << "):\n"
                  << ReadFile(dir_ / "gateway.log");
}

std::vector<RecordedExchange> Gateway::Exchanges() const {
  std::vector<RecordedExchange> out;
  for (auto& j : readJsonLines(RecordDir() / "requests.jsonl")) {
    RecordedExchange e;
    e.seq = j.value("seq", 0);
    e.conn = j.value("conn", 0);
    e.method = j.value("method", "");
    e.target = j.value("target", "");
    e.request = ReadFile(RecordDir() / j.value("request", ""));
    e.answer = ReadFile(RecordDir() / j.value("answer", ""));
    // The move comes last because the fields above are read from j.
    e.note = std::move(j);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<nlohmann::json> Gateway::Events() const { return readJsonLines(RecordDir() / "events.jsonl"); }

// A file that is missing or only half written gives an empty object, so a polling caller simply
// tries again.
nlohmann::json Gateway::Counters() const {
  auto j = nlohmann::json::parse(ReadFile(RecordDir() / "counters.json"), nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

std::string Gateway::Frames(int tunnel, std::string_view direction) const {
  return ReadFile(RecordDir() / "frames" / (std::to_string(tunnel) + "-" + std::string(direction) + ".bin"));
}

bool Gateway::WaitCounters(const std::function<bool(const nlohmann::json&)>& pred,
                           std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a limit of
  // zero.
  for (;;) {
    if (pred(Counters())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Every poll reads the record from its start, so an event that happened before the call counts
// too.
bool Gateway::WaitEvent(std::string_view name, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& e : Events())
      if (e.value("event", "") == name) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// ---- LabMain ----

int LabMain(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--gtest_list_tests" || a == "--help" || a == "-h") listing = true;
  }
  // Listing needs neither root nor a lab. The inner variable marks the second start, which runs
  // the tests instead of building another lab.
  if (listing || std::getenv("VELMO_LAB_INNER")) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "lab tests need root: they build network namespaces\n");
    return 1;
  }

  // The PKI is made once per build tree and reused by every test program.
  ::setenv("VELMO_LAB_PKI", envOr("VELMO_LAB_PKI", std::string(VELMO_BINARY_DIR) + "/lab-pki").c_str(), 1);
  // The process id in the name keeps test programs that run side by side in separate labs.
  Lab lab("vt" + std::to_string(::getpid()));
  if (auto st = lab.Up(); !st) {
    std::fprintf(stderr, "lab up failed: %s\n", st.error().text().c_str());
    (void)lab.Down();
    return 1;
  }
  ::setenv("VELMO_LAB", lab.Instance().c_str(), 1);
  ::setenv("VELMO_LAB_INNER", "1", 1);
  if (!std::getenv("VELMO_CA_FILE")) ::setenv("VELMO_CA_FILE", lab.CaFile().c_str(), 1);

  // The link is resolved here because the literal /proc/self/exe would point at ip by the time ip
  // runs it.
  std::vector<std::string> inner{"ip", "netns", "exec", lab.Namespace("client"),
                                 fs::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) inner.emplace_back(argv[i]);
  // With these handlers a SIGINT or SIGTERM goes on to the inner run and this process survives to
  // take the lab down. They are set without SA_RESTART, hence the EINTR retry around waitpid.
  struct sigaction sa {};
  sa.sa_handler = forwardSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  int code = 1;
  if (auto pid = spawn(inner, -1); pid) {
    innerPid = *pid;
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    innerPid = 0;
    code = exitCode(status);
  } else {
    std::fprintf(stderr, "%s\n", pid.error().text().c_str());
  }
  if (auto st = lab.Down(); !st) {
    std::fprintf(stderr, "lab down failed: %s\n", st.error().text().c_str());
    // A failed teardown fails a passing run, but never replaces the tests' own failure code.
    if (code == 0) code = 1;
  }
  return code;
}

}  // namespace velmo::support
