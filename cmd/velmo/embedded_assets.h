// The table of the resources/ tree compiled into the executable (generated
// at build time by scripts/gen-bindata).
#pragma once

#include "assets/bindata.h"

namespace velmo::cmd {

const assets::BindataTable& EmbeddedAssets();

}  // namespace velmo::cmd
