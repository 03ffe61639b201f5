// WG_TUN_NAME_FILE: where the name the system gave the interface is written.
#pragma once

#include <string>

namespace velmo::tun {

// Writes name and a line feed to the path in WG_TUN_NAME_FILE, when it is set
// and not empty. A new file gets mode 0400, an existing one is truncated.
// Failures are ignored: the file is a courtesy to outside tools.
void WriteTunNameFile(const std::string& name);

}  // namespace velmo::tun
