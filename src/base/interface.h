// The physical interface that holds the default route.
#pragma once

#include <string>

namespace velmo::base {

struct Interface {
  std::string Name;
  std::string Ip4;
  std::string Mac;
  std::string Gateway;
};

}  // namespace velmo::base
