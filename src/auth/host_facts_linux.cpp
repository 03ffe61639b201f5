/*
 * Fills HostFacts from gethostname, the os-release and machine-id files and uname. Version and id
 * each have a second place to look when the first yields nothing.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "auth/host_facts.h"

namespace velmo::auth {

namespace {
// A file that cannot be opened reads as empty, which is what triggers the fallbacks in
// ReadHostFacts.
std::string readFile(const char* path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The id file ends in a newline that must not become part of UniqueId.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace

HostFacts ReadHostFacts() {
  HostFacts f;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) f.HostName = host;
  f.OSName = "linux";
  std::string rel = readFile("/etc/os-release");
  if (rel.empty()) rel = readFile("/usr/lib/os-release");
  f.OSVersion = OsReleaseVersion(rel);
  // Rolling distributions carry no VERSION_ID; the kernel release still
  // tells the gateway something true.
  if (utsname u{}; f.OSVersion.empty() && uname(&u) == 0) f.OSVersion = u.release;
  f.UniqueId = trimmed(readFile("/etc/machine-id"));
  if (f.UniqueId.empty()) f.UniqueId = trimmed(readFile("/var/lib/dbus/machine-id"));
  return f;
}

}  // namespace velmo::auth
