// The table of the resources/ tree compiled into the executable (generated
// at build time by scripts/gen-bindata).
#pragma once

#include "shell/bindata.h"

namespace velmo::cmd {

const shell::BindataTable& EmbeddedAssets();

}  // namespace velmo::cmd
