/*
 * Builds commands from fixed templates and runs each one as a child process, collecting its
 * output. FromTemplate and FillText do the filling; ExecRunner::Run takes the result through two
 * pipes, a spawn, a read loop and a wait, with one deadline over the last two. Runs on several
 * threads share only the fork lock, which makePipe takes shared and the spawn takes exclusively.
 * ExecCmd chains runs until one fails.
 */
#include "vpnc/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "utils/fork_lock.h"
#include "vpnc/host.h"

extern char** environ;

namespace velmo::vpnc {

namespace {

// Program name in a template → where the system keeps it.
struct ProgramPath {
  std::string_view name;
  const char* path;
};
constexpr ProgramPath kPrograms[] = {
    {"ifconfig", "/sbin/ifconfig"},        {"route", "/sbin/route"}, {"scutil", "/usr/sbin/scutil"}, {"ip", "/sbin/ip"},
    {"resolvectl", "/usr/bin/resolvectl"},
};

// Standard input is written into the pipe before the child starts, so the
// child cannot be gone (and the write raise SIGPIPE) while we write.
constexpr size_t kMaxInput = 16 * 1024;
// Output past this point is still read but dropped, so a talkative child never blocks on a full
// pipe. The size is tested before a chunk is appended, so the result can end up to one read buffer
// over.
constexpr size_t kMaxOutput = 1024 * 1024;

std::string runError(std::string_view failure, const Command& c, std::string_view output) {
  return fmt::format("{} {} {}", failure, c.String(), output);
}

// Between pipe() and the two fcntl calls the descriptors would be inherited by a child spawned on
// another thread. Such a child would hold a write end open, and the reader here would wait for its
// exit too. The shared lock excludes the spawn in Run while letting several threads make pipes at
// once.
bool makePipe(int p[2]) {
  std::shared_lock lock(utils::ForkLock());
  if (::pipe(p) != 0) return false;
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// Owns one descriptor. reset() may be called early and again by the destructor, since -1 marks it
// as closed; Run needs this to close its pipe ends at exact moments while early returns still
// clean up.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::string Command::String() const {
  std::string s = program;
  for (const std::string& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

Command FromTemplate(std::string_view tpl, std::initializer_list<std::string> values) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < tpl.size()) {
    size_t end = tpl.find(' ', pos);
    if (end == std::string_view::npos) end = tpl.size();
    if (end > pos) words.push_back(tpl.substr(pos, end - pos));
    pos = end + 1;
  }
  if (words.empty()) throw std::logic_error("empty command template");
  Command c;
  for (const ProgramPath& p : kPrograms) {
    if (p.name == words[0]) c.program = p.path;
  }
  if (c.program.empty()) throw std::logic_error("unknown program in template: " + std::string(words[0]));
  auto value = values.begin();
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "%s") {
      if (value == values.end()) throw std::logic_error("too few values for template");
      c.args.push_back(*value++);
    } else {
      c.args.emplace_back(words[i]);
    }
  }
  if (value != values.end()) throw std::logic_error("too many values for template");
  return c;
}

// Unlike FromTemplate, replaces "%s" anywhere in the text. The search moves through tpl alone, so
// a "%s" inside an inserted value is not filled again.
std::string FillText(std::string_view tpl, std::initializer_list<std::string> values) {
  std::string out;
  auto value = values.begin();
  size_t pos = 0;
  for (;;) {
    size_t at = tpl.find("%s", pos);
    if (at == std::string_view::npos) break;
    if (value == values.end()) throw std::logic_error("too few values for text template");
    out.append(tpl.substr(pos, at - pos));
    out.append(*value++);
    pos = at + 2;
  }
  if (value != values.end()) throw std::logic_error("too many values for text template");
  out.append(tpl.substr(pos));
  return out;
}

base::Status ExecRunner::Run(const Command& c, std::string& output) {
  output.clear();
  // Nothing reads the pipe until the child starts, so input larger than the pipe can hold would
  // block the write below forever.
  if (c.input.size() > kMaxInput) return base::Fail(runError("standard input too long", c, ""));
  int outPipe[2];
  int inPipe[2];
  if (!makePipe(outPipe)) return base::Fail(runError(std::strerror(errno), c, ""));
  Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
  if (!makePipe(inPipe)) return base::Fail(runError(std::strerror(errno), c, ""));
  Fd inRead{inPipe[0]}, inWrite{inPipe[1]};
  if (!c.input.empty() && ::write(inWrite.fd, c.input.data(), c.input.size()) != ssize_t(c.input.size())) {
    return base::Fail(runError(std::strerror(errno), c, ""));
  }
  // With the write end closed, the child reads end of file after the input, or at once when there
  // is none.
  inWrite.reset();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across exec, while the close-on-exec originals do not.
  // Errors and normal output share one pipe, so they arrive in the order written.
  posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the signal mask survive exec, so without this the child would inherit
  // whatever this process or thread has set.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // These pointers borrow the strings of c, which outlives the spawn call.
  argv.push_back(const_cast<char*>(c.program.c_str()));
  for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  {
    std::unique_lock lock(utils::ForkLock());
    rc = ::posix_spawn(&pid, c.program.c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  inRead.reset();
  // The read loop sees end of file only when every write end is closed, this one included.
  outWrite.reset();
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return base::Fail(runError(fmt::format("fork/exec {}: {}", c.program, std::strerror(rc)), c, ""));

  bool timedOut = false;
  auto deadline = std::chrono::steady_clock::now() + limit_;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so less than one left already counts as expired.
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{outRead.fd, POLLIN, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read yet: the check at the top of the loop decides whether time is up.
    if (n <= 0) continue;
    ssize_t got = ::read(outRead.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output.size() < kMaxOutput) output.append(buf, size_t(got));
  }
  // A child may close its output before it ends; it still gets only the
  // time that is left.
  int status = 0;
  // The pause doubles from 200 microseconds up to 12800, then stays at 20000: quick commands are
  // noticed soon and slow ones cost little polling.
  for (auto pause = std::chrono::microseconds(200); !timedOut;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    ::usleep(useconds_t(pause.count()));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  if (timedOut) {
    ::kill(pid, SIGKILL);
    // Blocks only briefly after SIGKILL, and reaps the child so that no zombie stays behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timedOut) {
    return base::Fail(runError(fmt::format("time limit of {} ms exceeded", limit_.count()), c, output));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return base::Fail(runError(fmt::format("exit status {}", WEXITSTATUS(status)), c, output));
  }
  if (WIFSIGNALED(status)) {
    return base::Fail(runError(fmt::format("signal: {}", ::strsignal(WTERMSIG(status))), c, output));
  }
  return {};
}

// Each run replaces output; on failure the returned error already carries the text of the command
// that failed.
base::Status ExecCmd(CommandRunner& runner, const std::vector<Command>& commands) {
  std::string output;
  for (const Command& c : commands) {
    if (auto r = runner.Run(c, output); !r) return r;
  }
  return {};
}

base::Status ExecCmd(const std::vector<Command>& commands) { return ExecCmd(*CurrentHost().runner, commands); }

}  // namespace velmo::vpnc
