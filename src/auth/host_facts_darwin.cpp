/*
 * Fills HostFacts from macOS system calls; each is checked separately, so a failed one leaves just
 * its own field empty.
 */
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "auth/host_facts.h"

// The two system calls, declared here so the file builds without macOS headers.
extern "C" int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
extern "C" int gethostuuid(unsigned char id[16], const struct timespec* wait);

namespace velmo::auth {

HostFacts ReadHostFacts() {
  HostFacts f;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) f.HostName = host;
  f.OSName = "darwin";
  char ver[64] = {};
  // One byte less than the zeroed buffer, so the text stays terminated.
  size_t len = sizeof ver - 1;
  if (sysctlbyname("kern.osproductversion", ver, &len, nullptr, 0) == 0) f.OSVersion = ver;
  unsigned char id[16];
  // Waits at most five seconds for the UUID.
  timespec wait{5, 0};
  if (gethostuuid(id, &wait) == 0) {
    // 32 hex digits, 4 dashes and the terminating zero make 37.
    char s[37];
    std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", id[0], id[1],
                  id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14],
                  id[15]);
    f.UniqueId = s;
  }
  return f;
}

}  // namespace velmo::auth
