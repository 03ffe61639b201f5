/*
 * Serves gzip-packed files out of a table held in memory and can write one of them, or a whole
 * subtree, to disk. The constructor indexes the table twice: by full name for lookups, and as a
 * tree of name pieces for listing folders. Reads go through both steps, lookup and then inflate,
 * on each call, and no inflated bytes are kept. Restores open the target folder once, then walk
 * down from that descriptor one name piece at a time, recursing over the tree for folders.
 * Failures come back as values whose text names the asset or path concerned.
 */
#include "assets/bindata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>
#include <zlib.h>

#include "base/replace_file.h"

namespace velmo::assets {

namespace {

// Go's %q of a name: quoted, with quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up don't compare as negative and UTF-8 names pass through
  // unchanged; byte 0x01 becomes \x01.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Lookups use forward slashes only, so css\a.css finds css/a.css.
std::string slashed(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

std::vector<std::string> splitName(std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets an empty last piece through: "a/b" gives a and b, "a/" gives a and an empty piece,
  // and an empty name gives one empty piece.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    parts.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Reads errno, so call it right after the failing call, before a close or similar can overwrite
// it.
std::string sysError(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// A piece of an entry's name that stays inside its folder.
bool insidePiece(std::string_view piece) { return !piece.empty() && piece != "." && piece != ".."; }

// Works upwards by recursion until it meets a folder that exists, then makes the missing ones on
// the way back. Folders already there keep their mode.
base::Status makeFolders(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded and left no error, so errno is set by hand for sysError to report.
    errno = ENOTDIR;
    return base::Fail(sysError("mkdir", dir.string()));
  }
  // The root is its own parent, which ends the recursion.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = makeFolders(dir.parent_path()); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Someone else may have made it since the stat. A trailing slash also ends here: "out/" has
    // the parent "out", which the recursion has just made.
    if (errno == EEXIST) return {};
    return base::Fail(sysError("mkdir", dir.string()));
  }
  // 0755 whatever the umask: the window host reads the tree as another user.
  if (::chmod(dir.c_str(), 0755) != 0) return base::Fail(sysError("chmod", dir.string()));
  return {};
}

// folder, made with its missing parents when it is not there, opened; -1
// with the failure in st.
int openFolder(const std::string& folder, base::Status& st) {
  const std::string dir = folder.empty() ? "." : folder;
  if (st = makeFolders(dir); !st) return -1;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) st = base::Fail(sysError("open", dir));
  return fd;
}

}  // namespace

// Tries mkdir first, so the mode is changed only on a folder made here. O_NOFOLLOW makes a
// symbolic link at name fail instead of being followed. The caller closes the result; -1 leaves
// the reason in errno.
int OpenFolderAt(int dirfd, const std::string& name) {
  if (::mkdirat(dirfd, name.c_str(), 0755) == 0) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) (void)::fchmod(fd, 0755);  // whatever the umask: the window host reads the tree as another user
    return fd;
  }
  if (errno != EEXIST) return -1;
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

base::Result<std::string> bindataRead(std::span<const unsigned char> gzip, std::string_view name) {
  auto fail = [&](std::string_view why) { return base::Fail(fmt::format("Read {}: {}", quoted(name), why)); };
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail(zs.msg != nullptr ? zs.msg : "cannot start inflate");
  zs.next_in = const_cast<Bytef*>(gzip.data());
  std::string out;
  size_t left = gzip.size();
  int rc = Z_OK;
  unsigned char buf[64 * 1024];
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      // avail_in is narrower than size_t, so larger input is fed in slices; inflate moves next_in
      // forward itself.
      const size_t take = std::min<size_t>(left, UINT_MAX);
      zs.avail_in = static_cast<uInt>(take);
      left -= take;
    }
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means no progress was possible. With no input left the stream is cut short,
    // which also covers empty input; otherwise the loop goes on with an emptied buffer.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && left == 0) {
      inflateEnd(&zs);
      return fail("unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      const std::string why = zs.msg != nullptr ? zs.msg : zError(rc);
      inflateEnd(&zs);
      return fail(why);
    }
  }
  inflateEnd(&zs);
  return out;
}

// Works on the text alone, without looking at the disk: "out" and "css/../a.css" give "out/a.css".
std::string _filePath(const std::string& folder, std::string_view name) {
  std::filesystem::path p(folder);
  for (const auto& piece : splitName(name)) p /= piece;
  std::string clean = p.lexically_normal().string();
  // lexically_normal keeps a trailing separator that Go's Clean drops.
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Both indexes point at the table's entries, which must therefore stay in place while this object
// is used. For css/a.css the tree gets a node css and below it a.css; only the latter has Func
// set, which marks a file.
Bindata::Bindata(const BindataTable& table) : table_(table) {
  for (const auto& e : table_.entries) {
    _bindata.emplace(std::string(e.name), &e);
    bintree* node = &_bintree;
    for (const auto& piece : splitName(e.name)) {
      auto& child = node->Children[piece];
      if (!child) child = std::make_unique<bintree>();
      node = child.get();
    }
    node->Func = &e;
  }
}

base::Result<Bindata::asset> Bindata::read(const BindataEntry& entry) const {
  auto bytes = bindataRead(entry.gzip, entry.name);
  if (!bytes) return std::unexpected(bytes.error());
  return asset{std::move(*bytes), bindataFileInfo(std::string(entry.name), entry.size, kAssetMode,
                                                  std::chrono::sys_seconds(std::chrono::seconds(table_.modTime)))};
}

base::Result<std::string> Bindata::Asset(std::string name) const {
  name = slashed(std::move(name));
  auto it = _bindata.find(name);
  if (it == _bindata.end()) return base::Fail(fmt::format("Asset {} not found", name));
  auto a = read(*it->second);
  if (!a) return base::Fail(fmt::format("Asset {} can't read by error: {}", name, a.error().text()));
  return std::move(a->bytes);
}

// Inflates the entry although only its information is returned, so damaged data fails here as it
// does in Asset.
base::Result<bindataFileInfo> Bindata::AssetInfo(std::string name) const {
  name = slashed(std::move(name));
  auto it = _bindata.find(name);
  if (it == _bindata.end()) return base::Fail(fmt::format("AssetInfo {} not found", name));
  auto a = read(*it->second);
  if (!a) return base::Fail(fmt::format("AssetInfo {} can't read by error: {}", name, a.error().text()));
  return std::move(a->info);
}

base::Result<std::vector<std::string>> Bindata::AssetDir(std::string name) const {
  name = slashed(std::move(name));
  const bintree* node = &_bintree;
  // An empty name means the root; splitting it would look for a child with an empty name.
  if (!name.empty()) {
    for (const auto& piece : splitName(name)) {
      auto it = node->Children.find(piece);
      if (it == node->Children.end()) return base::Fail(fmt::format("Asset {} not found", name));
      node = it->second.get();
    }
  }
  // Failing for a file is how RestoreAssetsAt tells files from folders.
  if (node->Func != nullptr) return base::Fail(fmt::format("Asset {} not found", name));
  std::vector<std::string> children;
  children.reserve(node->Children.size());
  for (const auto& [child, _] : node->Children) children.push_back(child);
  return children;
}

base::Status Bindata::restoreAssetAt(int dirfd, const std::string& name, const std::string& shown) const {
  // The entry's information is the table's (kAssetMode, modTime): no
  // second inflate for AssetInfo, whose only failure Asset reports first.
  auto data = Asset(name);
  // The data is inflated before any folder is made, so a damaged entry leaves nothing behind.
  if (!data) return std::unexpected(data.error());
  const std::vector<std::string> parts = splitName(name);
  if (!std::all_of(parts.begin(), parts.end(), insidePiece))
    return base::Fail(fmt::format("restore {}: not a name inside the tree", name));
  // A duplicate, so the loop can close each level it leaves while the caller's dirfd stays open.
  int dir = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  std::string where = shown;
  // Stops before the last piece, the file's own name: css/img/a.png opens css, then img.
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    where = _filePath(where, parts[i]);
    const int next = OpenFolderAt(dir, parts[i]);
    // close may change errno, which sysError needs after the loop if this step failed.
    const int err = errno;
    ::close(dir);
    dir = next;
    errno = err;
  }
  if (dir < 0) return base::Fail(sysError("mkdir", where));
  // Whole or not at all, and a link at the target's name is replaced.
  auto st =
      base::ReplaceFileAt(dir, parts.back(), *data, {.mode = kAssetMode, .mtime = static_cast<time_t>(table_.modTime)},
                          _filePath(shown, name));
  ::close(dir);
  return st;
}

base::Status Bindata::RestoreAssetsAt(int dirfd, std::string name, const std::string& shown) const {
  name = slashed(std::move(name));
  auto children = AssetDir(name);
  // Either a file or an unknown name; for the latter, Asset supplies the error.
  if (!children) return restoreAssetAt(dirfd, name, shown);
  for (const auto& child : *children) {
    // Children of the root get no leading slash, since "/css" would split into an empty piece
    // first. The first failure ends the walk, and files already written stay.
    if (auto st = RestoreAssetsAt(dirfd, name.empty() ? child : name + "/" + child, shown); !st) return st;
  }
  return {};
}

base::Status Bindata::RestoreAsset(const std::string& folder, std::string name) const {
  name = slashed(std::move(name));
  // A name the table lacks fails before anything is made.
  if (!_bindata.contains(name)) return std::unexpected(Asset(name).error());
  base::Status st;
  const int dir = openFolder(folder, st);
  if (dir < 0) return st;
  st = restoreAssetAt(dir, name, folder);
  ::close(dir);
  return st;
}

base::Status Bindata::RestoreAssets(const std::string& folder, std::string name) const {
  name = slashed(std::move(name));
  // Checked before openFolder, so an unknown name creates no folder. Asset is called only for its
  // error text; an empty name passes and restores everything.
  if (!AssetDir(name) && !_bindata.contains(name)) return std::unexpected(Asset(name).error());
  base::Status st;
  const int dir = openFolder(folder, st);
  if (dir < 0) return st;
  st = RestoreAssetsAt(dir, std::move(name), folder);
  ::close(dir);
  return st;
}

}  // namespace velmo::assets
