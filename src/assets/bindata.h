// The files the window needs, carried inside the executable: a table made at
// build time (scripts/gen-bindata), one gzip stream per file, and the
// operations that read it and restore it to disk.
//
// The table is plain data handed in by whoever owns it (the executable's
// generated table, or a test's own), so every operation can be checked on
// a table of known contents, a corrupt one included.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo::assets {

// One file of a table. Entries with equal contents may share one stream.
struct BindataEntry {
  std::string_view name;                // "resources/app/index.html"
  std::span<const unsigned char> gzip;  // one RFC 1952 stream
  std::uint64_t size = 0;               // uncompressed length
};

struct BindataTable {
  std::span<const BindataEntry> entries;
  std::int64_t modTime = 0;  // seconds since the epoch; the same for every entry
  std::string_view digest;   // names, contents and time together; what a restored tree records
};

// The file information of an entry.
class bindataFileInfo {
 public:
  bindataFileInfo(std::string name, std::uint64_t size, unsigned mode, std::chrono::sys_seconds modTime)
      : name_(std::move(name)), size_(size), mode_(mode), modTime_(modTime) {}
  const std::string& Name() const { return name_; }  // the full entry name
  std::uint64_t Size() const { return size_; }
  unsigned Mode() const { return mode_; }
  std::chrono::sys_seconds ModTime() const { return modTime_; }
  bool IsDir() const { return false; }
  const void* Sys() const { return nullptr; }

 private:
  std::string name_;
  std::uint64_t size_;
  unsigned mode_;
  std::chrono::sys_seconds modTime_;
};

// Every entry's permission bits.
inline constexpr unsigned kAssetMode = 0644;

// Decompresses a whole gzip stream; "Read %q: %v" when it cannot be opened
// or read to its end.
base::Result<std::string> bindataRead(std::span<const unsigned char> gzip, std::string_view name);

// folder joined with the "/"-separated pieces of name, cleaned.
std::string _filePath(const std::string& folder, std::string_view name);

// The folder name inside dirfd, made (0755 whatever the umask) when missing,
// opened without following a link; -1 with errno set. The caller closes it.
int OpenFolderAt(int dirfd, const std::string& name);

class Bindata {
 public:
  explicit Bindata(const BindataTable& table);

  // Each call decompresses the entry again; nothing is cached.
  base::Result<std::string> Asset(std::string name) const;
  base::Result<bindataFileInfo> AssetInfo(std::string name) const;
  // The child names of a folder of the tree ("" is the root), in no fixed order.
  base::Result<std::vector<std::string>> AssetDir(std::string name) const;
  // Writes one entry under folder (mode 0644, the table's time), replacing
  // an existing file by rename so a link planted at its name is not followed.
  base::Status RestoreAsset(const std::string& folder, std::string name) const;
  // An entry, or a whole folder of the tree, under folder; stops at the first failure.
  base::Status RestoreAssets(const std::string& folder, std::string name) const;
  // RestoreAssets below the open folder dirfd, through descriptors alone:
  // every folder on the way is made or opened below dirfd without following
  // a link, and a name part that would leave it ("", ".", "..") is refused.
  // shown names dirfd in messages. Every restore comes down to this one.
  base::Status RestoreAssetsAt(int dirfd, std::string name, const std::string& shown) const;

  const BindataTable& table() const { return table_; }

 private:
  struct asset {
    std::string bytes;
    bindataFileInfo info;
  };
  struct bintree {
    const BindataEntry* Func = nullptr;  // set for a file
    std::map<std::string, std::unique_ptr<bintree>, std::less<>> Children;
  };
  base::Result<asset> read(const BindataEntry& entry) const;
  base::Status restoreAssetAt(int dirfd, const std::string& name, const std::string& shown) const;

  BindataTable table_;
  std::map<std::string, const BindataEntry*, std::less<>> _bindata;
  bintree _bintree;
};

}  // namespace velmo::assets
