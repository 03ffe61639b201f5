/*
 * Defines the shared window logger and its Fatal, which falls back to Get() without a logger and
 * exits with status 1.
 */
#include "logger/winlogger.h"

#include <unistd.h>

namespace velmo::logger {

WindowLogger TheWindowLogger;

WindowLogger NewWindowLogger(Logger* l) { return WindowLogger{l}; }

void WindowLogger::Fatal(std::string_view msg, std::source_location loc) const {
  (logger != nullptr ? *logger : Get()).Write(Level::Fatal, shortCaller(loc), msg);
  _exit(1);
}

}  // namespace velmo::logger
