// The logger handed to the desktop-shell bridge: a standard-logger shape
// (Print, Printf, Fatal, Fatalf) over the process-wide Logger.
#pragma once

#include <source_location>
#include <string_view>

#include "logger/logger.h"

namespace velmo::logger {

struct WindowLogger {
  Logger* logger = nullptr;

  void Print(std::string_view msg, std::source_location loc = std::source_location::current()) const {
    if (logger != nullptr && logger->Enabled(Level::Debug)) logger->Write(Level::Debug, shortCaller(loc), msg);
  }
  template <class... Args>
  void Printf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (logger != nullptr && logger->Enabled(Level::Debug))
      logger->Write(Level::Debug, shortCaller(f.loc), fmt::format(f.fmt, std::forward<Args>(args)...));
  }
  [[noreturn]] void Fatal(std::string_view msg, std::source_location loc = std::source_location::current()) const;
  template <class... Args>
  [[noreturn]] void Fatalf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Fatal(fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
};

// Set by Setup; holds the process-wide Logger.
extern WindowLogger TheWindowLogger;
WindowLogger NewWindowLogger(Logger* l);

}  // namespace velmo::logger
