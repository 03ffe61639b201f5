// Writing a file whole or not at all.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::base {

// Six letters and digits from the system's random source: what makes the
// name of a temporary file or folder beside the real one unguessable.
std::string RandomSuffix();

// Writes all of text to fd (retrying short writes and EINTR); false on an error.
bool WriteAll(int fd, std::string_view text);

struct ReplaceOptions {
  mode_t mode = 0600;
  // The file's access and modification time; unset keeps "now".
  std::optional<time_t> mtime;
  // fsync before the rename, for files that must survive a crash.
  bool sync = false;
};

// A fresh file beside path (path.<RandomSuffix>, O_EXCL, so nothing planted is reused) gets the
// contents, mode and time, then is renamed over path: a reader never sees
// half a file, and a link planted at the name is replaced, never followed.
// The folder must exist. Errors read "cannot write <path>: <reason>".
Status ReplaceFile(const std::string& path, std::string_view contents, const ReplaceOptions& options = {});

// The same for the file name inside the folder dirfd (path is for messages).
Status ReplaceFileAt(int dirfd, const std::string& name, std::string_view contents, const ReplaceOptions& options,
                     const std::string& path);

}  // namespace velmo::base
