/*
 * Turns each log record into one finished text line and hands it to a spdlog core that feeds
 * standard output and, when there is one, a rotating file. A record passes the level test in
 * Write, is formatted into a local string and only then takes the write lock for output. The free
 * functions reach the current logger through Get, which falls back to a logger without a file
 * until Install publishes one. Published loggers are not destroyed, so a reference from Get stays
 * valid until exit. A Fatal record ends the process from inside Write.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "logger/rotating_sink.h"

namespace velmo::logger {

namespace {
// Both file-backed constructors pass these limits to the sink: 2097152 bytes a file, three rotated
// files, 720 hours of age.
constexpr size_t kMaxSize = 2 * 1024 * 1024;
constexpr size_t kMaxBackups = 3;
constexpr std::chrono::hours kMaxAge{30 * 24};
}  // namespace

Level getLogLevel(std::string_view text) {
  if (text == "Debug") return Level::Debug;
  if (text == "Info") return Level::Info;
  if (text == "Warn") return Level::Warn;
  if (text == "Error") return Level::Error;
  if (text == "DPanic") return Level::DPanic;
  if (text == "Panic") return Level::Panic;
  if (text == "Fatal") return Level::Fatal;
  return Level::Info;
}

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::DPanic:
      return "DPANIC";
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "INFO";
}

std::string shortCaller(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  // In "src/window/message.cpp" the last slash is at 10 and the one before it at 3, so
  // "window/message.cpp" remains; a path with a single slash stays whole.
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    auto prev = path.rfind('/', slash - 1);
    path = path.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  auto dot = path.rfind('.');
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so bare names work too. A dot in
  // the folder name or at the very start of the file name cuts nothing.
  if (dot != std::string_view::npos && dot > path.rfind('/') + 1) path = path.substr(0, dot);
  return fmt::format("{}:{}", path, loc.line());
}

void TimeEncoder(std::chrono::system_clock::time_point t, std::string& out) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // The broken-down time has whole seconds only, so the milliseconds come from the full count:
  // 86125 ms leaves 125.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
}

// The lookahead checks the remaining length first, so a multi-byte sequence cut off at the end of
// text is copied as it stands.
void EscapeControls(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      // The high and low half of the byte each pick a digit: 0x1b gives 1 and 11, written as 1b.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u0085";  // NEL: a line break to some readers
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // These are the UTF-8 bytes e2 80 a8 and e2 80 a9; the loop's own step passes the first, so
      // two more are skipped here.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

struct Logger::Impl {
  // Held across both outputs so standard output and the file show records in
  // the same order, each line whole.
  std::mutex writeMu;
  std::shared_ptr<spdlog::logger> core;
};

// An empty fileName leaves the file sink null, and the private constructor then sets up standard
// output alone.
Logger::Logger(std::string fileName, Level level)
    : Logger(fileName.empty() ? nullptr : std::make_shared<RotatingFileSink>(fileName, kMaxSize, kMaxBackups, kMaxAge),
             level) {}

Logger::Logger(int dirFd, std::string name, std::string shownPath, Level level)
    : Logger(std::make_shared<RotatingFileSink>(dirFd, std::move(name), std::move(shownPath), kMaxSize, kMaxBackups,
                                                kMaxAge),
             level) {}

Logger::Logger(std::shared_ptr<spdlog::sinks::sink> file, Level level)
    : level_(static_cast<int>(level)), impl_(std::make_unique<Impl>()) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (file) sinks.push_back(std::move(file));
  impl_->core = std::make_shared<spdlog::logger>("velmo", sinks.begin(), sinks.end());
  // The line is complete when it reaches spdlog; sinks add nothing.
  impl_->core->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  // Filtering is done by Enabled, so spdlog lets every level through, and flushes its sinks after
  // each record.
  impl_->core->set_level(spdlog::level::trace);
  impl_->core->flush_on(spdlog::level::trace);
}

Logger::~Logger() = default;

// The line is built before the lock is taken, so threads contend only for the output; neighbouring
// lines can therefore carry slightly reversed time stamps. DPanic and Panic records are just
// written; only Fatal ends the process.
void Logger::Write(Level l, std::string_view caller, std::string_view msg, std::initializer_list<Field> fields) {
  if (!Enabled(l)) return;
  std::string line;
  line.reserve(64 + msg.size());
  TimeEncoder(std::chrono::system_clock::now(), line);
  line += '\t';
  line += levelName(l);
  line += '\t';
  line += caller;
  line += '\t';
  // Messages carry text from gateways, servers and the page: one record
  // stays one line, whatever that text holds.
  EscapeControls(msg, line);
  if (fields.size() != 0) {
    // Fields keep the order the caller gave them. JSON already escapes
    // C0 controls; the Unicode line separators are escaped on top.
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    // A repeated key keeps its first position and takes the last value.
    for (const auto& f : fields) obj[f.key] = f.value;
    line += '\t';
    // With the replace handler invalid UTF-8 becomes U+FFFD; the default handler would throw out
    // of the logging call.
    EscapeControls(obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), line);
  }
  line += '\n';
  std::lock_guard lock(impl_->writeMu);
  // The line is passed as plain text, not as a format string, so braces in a message are left
  // alone.
  impl_->core->log(l >= Level::Error ? spdlog::level::err : spdlog::level::info, line);
  if (l == Level::Fatal) {
    // _exit runs no destructors and flushes no stdio buffers, so this must happen first.
    impl_->core->flush();
    std::fflush(stdout);
    _exit(1);  // with the lock held: no record follows the fatal one
  }
}

void Logger::Flush() {
  std::lock_guard lock(impl_->writeMu);
  impl_->core->flush();
}

std::unique_ptr<Logger> NewLoggerLite(int dirFd, const std::string& name, const std::string& shownPath,
                                      const std::string& levelText) {
  return std::make_unique<Logger>(dirFd, name, shownPath, getLogLevel(levelText));
}

namespace {
// Serialises Install calls only; Get reads the pointer atomically without it.
std::mutex installMu;
Logger* current = nullptr;

Logger& early() {
  static Logger* l = new Logger("", Level::Info);  // never freed: used until exit
  return *l;
}
}  // namespace

Logger& Get() {
  // Pairs with the release store in Install: a thread that sees the pointer also sees the logger
  // fully built.
  Logger* l = __atomic_load_n(&current, __ATOMIC_ACQUIRE);
  return l != nullptr ? *l : early();
}

// Takes ownership; installing null sends Get back to the early logger.
void Install(std::unique_ptr<Logger> l) {
  std::lock_guard lock(installMu);
  // Process-wide loggers live until exit; a replaced one is kept alive so a
  // thread still writing through it is safe.
  __atomic_store_n(&current, l.release(), __ATOMIC_RELEASE);
}

void Fatal(std::string_view msg, std::initializer_list<Field> fields, std::source_location loc) {
  Get().Write(Level::Fatal, shortCaller(loc), msg, fields);
  // Write already exits for a Fatal record; this keeps the noreturn promise on every path.
  _exit(1);
}

}  // namespace velmo::logger
