#include "desktop/civetweb_init.h"

#include <mutex>

#include <civetweb.h>

namespace velmo::desktop {

void EnsureCivetweb() {
  // mg_start's own lazy set-up is not safe when two servers start at once.
  static std::once_flag once;
  std::call_once(once, [] { mg_init_library(0); });
}

}  // namespace velmo::desktop
