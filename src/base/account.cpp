/*
 * Reads one user through getpwuid_r, whose strings point into the local buffer and are therefore
 * copied into the Account before returning.
 */
#include "base/account.h"

#include <pwd.h>

#include <vector>

namespace velmo::base {

std::optional<Account> LookupAccount(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return Account{pw.pw_uid, pw.pw_gid, pw.pw_name != nullptr ? pw.pw_name : "", pw.pw_dir != nullptr ? pw.pw_dir : ""};
}

}  // namespace velmo::base
