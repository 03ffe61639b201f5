// Build tool, never installed: writes the resources tree of the table the
// velmo executable carries into <folder>/resources, with the marker and the
// times start-up compares, so an installed client finds the packaged tree
// current and restores nothing.
#include <cstdio>

#include "assets/bindata_restore.h"
#include "embedded_assets.h"

int main(int argc, char** argv) {
  using namespace velmo;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  auto r = assets::RestoreResourcesInto(assets::Bindata(cmd::EmbeddedAssets()), argv[1]);
  if (!r) {
    std::fprintf(stderr, "velmo-resources-tree: %s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
