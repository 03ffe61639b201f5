#include "base/elevate.h"

#include "base/env_settings.h"
#include "base/replace_file.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velmo::base {

std::string shellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Inside single quotes sh has no escape, so the word is closed, an escaped quote added and
      // the word opened again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string appleScriptString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // The backslashes that shellQuote produces are doubled here, and AppleScript halves them again
    // before sh sees the command.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The shell layer is quoted first and the AppleScript layer around it, because they are undone in
// the opposite order.
std::string appleScriptElevation(const std::string& program, const std::vector<std::string>& args) {
  std::string command = shellQuote(program);
  for (const auto& a : args) command += " " + shellQuote(a);
  // No custom prompt and no icon: the system's own administrator prompt.
  return "do shell script " + appleScriptString(command) + " with administrator privileges";
}

Result<int> RunElevated(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (const std::string& standIn = Env().ElevateCmd; !standIn.empty()) {
    argv = {standIn, program};
    argv.insert(argv.end(), args.begin(), args.end());
  } else {
    argv = elevationCommand(program, args);
  }
  // These pointers borrow the strings' buffers, so argv must stay unchanged until the spawn has
  // returned.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  pid_t pid = 0;
  // spawnp: a stand-in may be named without its folder; the platform
  // programs are absolute paths.
  int rc = ::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return Fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(std::string("wait for elevated process: ") + std::strerror(errno));
  }
  // A process killed by signal 9 gives 137, for example.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace velmo::base

namespace velmo::base {

namespace {
constexpr size_t kMaxDisplayValue = 1024;
// Room for all five variables at full length: 5 * 1024 plus their names stays below 6000 bytes.
constexpr size_t kMaxDisplayFile = 8192;

bool displayName(std::string_view name) {
  for (const char* k : kDisplayVariables)
    if (name == k) return true;
  return false;
}

bool plausibleValue(std::string_view v) {
  if (v.empty() || v.size() > kMaxDisplayValue) return false;
  // Unsigned, so UTF-8 bytes from 0x80 up pass; a newline must not, as it would start another
  // entry in the file.
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}
}  // namespace

std::string DisplayEnvironmentPath(const std::string& home) { return home + "/.velmo/display.env"; }

std::string FormatDisplayEnvironment(const std::map<std::string, std::string>& vars) {
  std::string out;
  for (const auto& [k, v] : vars)
    if (displayName(k) && plausibleValue(v)) out += k + "=" + v + "\n";
  return out;
}

std::map<std::string, std::string> ParseDisplayEnvironment(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    // Only the first '=' splits, so a value such as unix:path=/run/bus keeps its own.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    if (displayName(k) && plausibleValue(v)) out[std::string(k)] = std::string(v);
  }
  return out;
}

std::map<std::string, std::string> CurrentDisplayEnvironment() {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : Env().Display)
    if (plausibleValue(v)) out[k] = v;
  return out;
}

Status SaveDisplayEnvironment(const std::string& home) {
  const auto vars = CurrentDisplayEnvironment();
  // Nothing to pass on (a terminal without a display): no file either.
  if (vars.empty()) {
    // A file left by an earlier run would otherwise hand on a display that this session does not
    // have.
    RemoveDisplayEnvironment(home);
    return {};
  }
  const std::string dir = home + "/.velmo";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail("cannot create " + dir + ": " + std::strerror(errno));
  return ReplaceFile(DisplayEnvironmentPath(home), FormatDisplayEnvironment(vars), {.mode = 0600});
}

Result<std::map<std::string, std::string>> LoadDisplayEnvironment(const std::string& home, uid_t owner) {
  const std::string path = DisplayEnvironmentPath(home);
  // O_NONBLOCK keeps the open from hanging when a FIFO sits at the name; the regular-file test
  // below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::map<std::string, std::string>();
    return Fail("cannot open " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  // Checked on the open descriptor, so the file examined is the one read. Mode 0644 passes, 0664
  // does not.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & 022) != 0 ||
      st.st_size > static_cast<off_t>(kMaxDisplayFile)) {
    ::close(fd);
    return Fail(path + " is not a private file of the invoking user");
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return Fail("cannot read " + path);
  text.resize(static_cast<size_t>(n));
  return ParseDisplayEnvironment(text);
}

void RemoveDisplayEnvironment(const std::string& home) { ::unlink(DisplayEnvironmentPath(home).c_str()); }

}  // namespace velmo::base
