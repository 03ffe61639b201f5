// The physical interface that holds the default route, as last looked up.
// Empty until the first lookup. Read by several threads while the connection
// manager refreshes it, so it is read and written as a whole copy.
#pragma once

#include "base/interface.h"

namespace velmo::vpnc {

base::Interface LocalInterface();
void SetLocalInterface(const base::Interface& i);

}  // namespace velmo::vpnc
