/*
 * Builds Prof from the host facts during static initialization; without a platform version the
 * device type is the OS name alone, otherwise name, space and version.
 */
#include "auth/profile.h"

#include "auth/host_facts.h"

namespace velmo::auth {

namespace {
Profile startProfile() {
  Profile p;
  p.Scheme = "https://";
  HostFacts f = ReadHostFacts();
  p.ComputerName = f.HostName;
  p.UniqueId = f.UniqueId;
  p.PlatformVersion = FirstPiece(f.OSVersion);
  p.DeviceType = p.PlatformVersion.empty() ? f.OSName : f.OSName + " " + p.PlatformVersion;
  return p;
}
}  // namespace

Profile Prof = startProfile();

std::map<std::string, std::string> reqHeaders = {{"X-Transcend-Version", "1"}, {"X-Aggregate-Auth", "1"}};

}  // namespace velmo::auth
