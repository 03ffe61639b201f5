// The process-wide logger: one tab-separated line per record, to standard
// output and to a size-rotating file.
//
//   2024-05-31 11:01:26.125\tINFO\twindow/message:58\tconnected\t{"id":3}
//
// Safe to call from any thread; a record is written whole. Records below the
// configured level cost one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace spdlog::sinks {
class sink;
}

namespace velmo::logger {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// "Debug" → Debug, "Info" → Info, ... exact and case-sensitive; anything else → Info.
Level getLogLevel(std::string_view text);
std::string_view levelName(Level l);  // "DEBUG", "INFO", ...

// One key/value field of a record; all fields of a record form one JSON object.
struct Field {
  std::string key;
  nlohmann::json value;
};

// Caller position as the log shows it: last folder, file name without
// extension and line, e.g. "window/message:58".
std::string shortCaller(const std::source_location& loc);

class Logger {
 public:
  Logger(std::string fileName, Level level);
  // The file name inside the folder dirFd (taken over), opened, rotated and
  // removed relative to it; shownPath names it in messages.
  Logger(int dirFd, std::string name, std::string shownPath, Level level);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level l) const { return static_cast<int>(l) >= level_.load(std::memory_order_relaxed); }
  void SetLevel(Level l) { level_.store(static_cast<int>(l), std::memory_order_relaxed); }

  // Writes one record. A Fatal record ends the process with status 1 after it is written.
  void Write(Level l, std::string_view caller, std::string_view msg, std::initializer_list<Field> fields = {});
  void Flush();

 private:
  Logger(std::shared_ptr<spdlog::sinks::sink> file, Level level);
  struct Impl;
  std::atomic<int> level_;
  std::unique_ptr<Impl> impl_;
};

// Builds the logger on the file name inside the folder dirFd (taken over;
// shownPath names it in messages) with the level text (getLogLevel).
std::unique_ptr<Logger> NewLoggerLite(int dirFd, const std::string& name, const std::string& shownPath,
                                      const std::string& levelText);

// The process-wide logger, set once by Setup. Until then records go to a
// standard-output-only logger at Info level, so early code can log safely.
Logger& Get();
void Install(std::unique_ptr<Logger> l);

// Appends text with line breaks, tabs and other control characters written
// as escapes ("\\n", "\\r", "\\t", "\\x1b", "\\u2028"), so text from outside
// can never start a line of its own or shift a record's columns.
void EscapeControls(std::string_view text, std::string& out);

// Formats the time stamp "2024-05-31 11:01:26.125" (local time) into out.
void TimeEncoder(std::chrono::system_clock::time_point t, std::string& out);

// A format string that remembers where it was written, so the printf-style
// front reports its caller, not itself.
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

template <class... Args>
void logf(Level l, const std::source_location& loc, fmt::format_string<Args...> f, Args&&... args) {
  Logger& lg = Get();
  if (!lg.Enabled(l)) return;
  lg.Write(l, shortCaller(loc), fmt::format(f, std::forward<Args>(args)...));
}

// Structured front: message plus fields.
inline void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
                  std::source_location loc = std::source_location::current()) {
  if (Get().Enabled(Level::Debug)) Get().Write(Level::Debug, shortCaller(loc), msg, fields);
}
inline void Info(std::string_view msg, std::initializer_list<Field> fields = {},
                 std::source_location loc = std::source_location::current()) {
  if (Get().Enabled(Level::Info)) Get().Write(Level::Info, shortCaller(loc), msg, fields);
}
inline void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
                 std::source_location loc = std::source_location::current()) {
  if (Get().Enabled(Level::Warn)) Get().Write(Level::Warn, shortCaller(loc), msg, fields);
}
inline void Error(std::string_view msg, std::initializer_list<Field> fields = {},
                  std::source_location loc = std::source_location::current()) {
  if (Get().Enabled(Level::Error)) Get().Write(Level::Error, shortCaller(loc), msg, fields);
}
[[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {},
                        std::source_location loc = std::source_location::current());

// printf-style front (fmt syntax): Infof("err tun:{}", e.text()).
template <class... Args>
void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  logf(Level::Debug, f.loc, f.fmt, std::forward<Args>(args)...);
}
template <class... Args>
void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  logf(Level::Info, f.loc, f.fmt, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  logf(Level::Warn, f.loc, f.fmt, std::forward<Args>(args)...);
}
template <class... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  logf(Level::Error, f.loc, f.fmt, std::forward<Args>(args)...);
}
template <class... Args>
[[noreturn]] void Fatalf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  logf(Level::Fatal, f.loc, f.fmt, std::forward<Args>(args)...);
  std::abort();  // not reached: a Fatal record ends the process
}

}  // namespace velmo::logger
