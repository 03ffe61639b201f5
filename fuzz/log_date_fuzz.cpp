// The dates of the page's "loglist" query ("time": [from, to]) as the log
// store's bounds, and the store's own time texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/message.h"
#include "db/time.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string entry(reinterpret_cast<const char*>(data), size);
  for (const std::string& day : {control::DayStart(entry), control::DayEnd(entry)})
    if (!day.empty() && day.size() < 19) __builtin_trap();  // "yyyy-mm-dd hh:mm:ss" at least
  if (auto t = db::ParseTime(entry)) {
    if (t->nanos < 0 || t->nanos > 999'999'999) __builtin_trap();
    // Written back, the time reads as the same instant.
    auto again = db::ParseTime(db::FormatRFC3339(*t));
    if (!again || !(*again == *t)) __builtin_trap();
    (void)db::FormatStored(*t);
  }
  return 0;
}
