// A user of this system as the user database records them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace velmo::base {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;  // the database's home folder, whatever HOME says
};

// The account of uid; nothing when the database has none or cannot be read.
std::optional<Account> LookupAccount(uid_t uid);

}  // namespace velmo::base
