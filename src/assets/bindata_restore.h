// Start-up's restore of the embedded resources/ tree: beside the executable
// when that folder can be written, else under ~/.velmo, and only when the
// tree on disk differs from the table.
//
// A tree is replaced whole: restored into a fresh temporary folder, then
// renamed into place, so a failed restore never leaves half a tree where
// the file server looks. Processes restoring into the same folder take
// turns on a lock of that folder.
#pragma once

#include <string>
#include <vector>

#include "assets/bindata.h"
#include "base/error.h"

namespace velmo::assets {

// Beside a restored tree: the table digest it was restored from.
inline constexpr const char* kRestoredMarker = ".velmo-assets";

// True when <parent>/resources holds the table's tree: the marker names the
// table's digest and every entry is a regular file of its size and time.
// Reads only file metadata; nothing is decompressed.
bool ResourcesMatch(const Bindata& assets, const std::string& parent);

// Restores <parent>/resources unless it already matches. Fails without
// touching <parent> when it cannot be written; the old tree, if any, stays
// in place on every failure.
struct RestoreOutcome {
  bool rewritten = false;
};
base::Result<RestoreOutcome> RestoreResourcesInto(const Bindata& assets, const std::string& parent);

struct ServedResources {
  std::string resources;  // the folder holding the tree
  std::string app;        // <resources>/app, what the file server serves
  bool rewritten = false;
  // Failures on the way, for the caller to log once the logger runs
  // (restore happens before start-up's logger exists).
  std::vector<base::Error> problems;
};

// The start-up choice: executableFolder first, velmoDir (the core's data
// folder, reached through velmoDirFd when given) when the former cannot be
// written, is not this user's alone, or its restore fails. The tree is
// written through descriptors (mkdirat, openat, fchmod, renameat) inside a
// parent owned by this user and writable by no one else; another parent is
// never written.
ServedResources RestoreResources(const Bindata& assets, const std::string& executableFolder,
                                 const std::string& velmoDir, int velmoDirFd = -1);

}  // namespace velmo::assets
