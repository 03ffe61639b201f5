/*
 * Starts a child process with both outputs on pipes and gathers what it writes. The constructor
 * merges the environment, spawns the child and keeps the read ends; drain then moves ready bytes
 * into out_ and err_ for both WaitForOutput and Wait. Wait empties the pipes before it reaps the
 * child, since a child blocked on a full pipe would not end. A descriptor of -1 marks a finished
 * pipe, and a pid_ of -1 a child already reaped.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velmo::testing_support {

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so a name in both takes the caller's value and appears
  // once.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  // These hold bare pointers into envStrings and argCopy, so neither may change until posix_spawn
  // returns.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other children, whose copies of a write end would
  // hold the pipe open. The dup2 copies on 1 and 2 do not carry the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the pipes would not report their end and Wait would
  // loop on.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaps the killed child so that no zombie stays behind.
    Wait();
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Reads what is ready on either pipe, waiting at most timeoutMs for something.
// A closed pipe has fd -1, which poll() skips.
void Process::drain(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buf[4096];
  int* owners[2] = {&outFd_, &errFd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // The end of a pipe can arrive as POLLHUP without POLLIN; the read below then returns 0 and
    // closes it.
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(*owners[i]);
      *owners[i] = -1;
    }
  }
}

bool Process::WaitForOutput(const std::string& needle, int boundSeconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(boundSeconds);
  while (out_.find(needle) == std::string::npos) {
    // The loop condition searches out_ first, so text that arrived just before the pipe closed
    // still counts. Draining in 100 ms slices keeps the bound checked.
    if (outFd_ < 0 || std::chrono::steady_clock::now() > until) return false;
    drain(100);
  }
  return true;
}

void Process::Signal(int sig) { kill(pid_, sig); }

int Process::Wait() {
  // Both pipes close when the program (and anything it left running) ends.
  while (outFd_ >= 0 || errFd_ >= 0) drain(1000);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A child ended by SIGTERM, signal 15, gives 143, as a shell would report it.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

int Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, std::string* out,
        std::string* err) {
  Process p(argv, env);
  int rc = p.Wait();
  if (out != nullptr) *out = p.out();
  if (err != nullptr) *err = p.err();
  return rc;
}

}  // namespace velmo::testing_support
