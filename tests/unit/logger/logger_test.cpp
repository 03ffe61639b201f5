// The process-wide logger: level texts, the line format on both outputs, the
// caller it reports, fatal records, the bridge adapter and file rotation.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "logger/rotating_sink.h"
#include "logger/winlogger.h"
#include "support/checks.h"

namespace velmo::logger {
namespace {

namespace fs = std::filesystem;

using support::HasShape;
using support::MakeTempDir;
using support::ReadFile;
using support::RedirectStdout;

// Checks the logger by writing records and reading back the file and the redirected standard
// output. Some tests share the process-wide instance that installedLog() sets up on first use; the
// others build a private logger with its own level and path. The shared file grows from test to
// test, so checks on it look only past a remembered size or search for distinctive text. Files are
// read right after the write, so a record must have reached its file when the logging call
// returns.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The process-wide logger of this test program, writing to a file of its own.
// Installed once: process-wide loggers are never freed.
const fs::path& installedLog() {
  static const fs::path path = [] {
    fs::path p = MakeTempDir() / "logger.log";
    Install(std::make_unique<Logger>(p.string(), Level::Info));
    return p;
  }();
  return path;
}

// A record line: the time stamp, then exactly rest.
void expectLine(const std::string& line, const std::string& rest) {
  // 23 characters: ten for the date, a blank, twelve for the time. The rest of a record therefore
  // begins with the tab before its level.
  constexpr std::string_view kStamp = "9999-99-99 99:99:99.999";
  EXPECT_TRUE(HasShape(line.substr(0, kStamp.size()), kStamp)) << line;
  // The shape check above does not stop the test, so a line may be shorter than the stamp. The min
  // keeps substr from throwing; rest is then compared with an empty string.
  EXPECT_EQ(line.substr(std::min(line.size(), kStamp.size())), rest);
}

TEST(LoggerTest, LevelTextSelectsTheLeastLevelWritten) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {
      {"Debug", Level::Debug},   {"Info", Level::Info},   {"Warn", Level::Warn},    {"Error", Level::Error},
      {"DPanic", Level::DPanic}, {"Panic", Level::Panic}, {"Fatal", Level::Fatal},  {"debug", Level::Info},
      {"INFO", Level::Info},     {"", Level::Info},       {"verbose", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(getLogLevel(c.text), c.want) << c.text;

  // "debug" in lower case: a debug record is dropped, an info record written.
  fs::path file = MakeTempDir() / "logger.log";
  auto l = std::make_unique<Logger>(file.string(), getLogLevel("debug"));
  RedirectStdout quiet;
  l->Write(Level::Debug, "t/t:1", "hidden");
  l->Write(Level::Info, "t/t:2", "shown");
  EXPECT_THAT(ReadFile(file), testing::Not(testing::HasSubstr("hidden")));
  EXPECT_THAT(ReadFile(file), testing::HasSubstr("\tINFO\tt/t:2\tshown\n"));
}

TEST(LoggerTest, LineFormatIsTheSameOnStandardOutputAndInTheFile) {
  const fs::path& file = installedLog();
  fs::path out = MakeTempDir() / "stdout";
  const auto before = ReadFile(file).size();
  int infoLine = 0, errorfLine = 0, plainLine = 0;
  {
    RedirectStdout capture(out);
    // Each __LINE__ + 1 names the call right below it, so nothing may be put between the two.
    infoLine = __LINE__ + 1;
    Info("connected", {{"id", 3}, {"err", "x"}, {"a", true}});
    errorfLine = __LINE__ + 1;
    Errorf("tls channel error: {}", "reset {braces}");
    plainLine = __LINE__ + 1;
    Warn("no {fields} here");
    Debug("dropped at Info");
  }
  const std::string written = ReadFile(file).substr(before);
  // Read once the capture has ended, so both outputs are complete.
  EXPECT_EQ(written, ReadFile(out));
  auto got = lines(written);
  ASSERT_EQ(got.size(), 3u) << written;
  const std::string caller = "logger/logger_test:";
  // Fields keep the order of the call, not alphabetical order; numbers and booleans stand bare,
  // strings are quoted.
  expectLine(got[0],
             "\tINFO\t" + caller + std::to_string(infoLine) + "\tconnected\t{\"id\":3,\"err\":\"x\",\"a\":true}");
  // Braces inside an argument are copied, not read as a format. Warn takes no format, so its
  // braces stay as well.
  expectLine(got[1], "\tERROR\t" + caller + std::to_string(errorfLine) + "\ttls channel error: reset {braces}");
  expectLine(got[2], "\tWARN\t" + caller + std::to_string(plainLine) + "\tno {fields} here");
}

// Text from a gateway, a server or the page never writes a line of its own:
// each record is exactly one line with its columns in place.
TEST(LoggerTest, ControlCharactersFromOutsideAreEscaped) {
  const fs::path& file = installedLog();
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"dial 198.18.0.1:443\n2024-05-31 11:01:26.125\tINFO\tvpnc/x:1\tplanted",
       "dial 198.18.0.1:443\\n2024-05-31 11:01:26.125\\tINFO\\tvpnc/x:1\\tplanted"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), "nul\\x00esc\\x1b[31mdel\\x7f"},
      {"nel\u0085ls\u2028ps\u2029", "nel\\u0085ls\\u2028ps\\u2029"},
      {"中文 and \\ kept", "中文 and \\ kept"},
  };
  for (const auto& c : cases) {
    const auto before = ReadFile(file).size();
    {
      RedirectStdout capture(MakeTempDir() / "stdout");
      Errorf("login error: {}", c.text);
      Info("record", {{"ip_port", c.text}});
    }
    auto got = lines(ReadFile(file).substr(before));
    ASSERT_EQ(got.size(), 2u) << c.written;
    EXPECT_THAT(got[0], testing::EndsWith("\tlogin error: " + c.written));
    EXPECT_EQ(std::count(got[0].begin(), got[0].end(), '\t'), 3) << got[0];
    EXPECT_EQ(std::count(got[1].begin(), got[1].end(), '\t'), 4) << got[1];
    EXPECT_EQ(got[1].find_first_of("\r\x1b\x7f"), std::string::npos) << got[1];
    EXPECT_EQ(got[1].find("\u2028"), std::string::npos) << got[1];
  }
}

TEST(LoggerTest, TimeStampIsLocalTimeWithMilliseconds) {
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may overwrite the text getenv points to. Afterwards oldTz only tells
  // whether TZ was set.
  std::string saved = oldTz != nullptr ? oldTz : "";
  // POSIX counts offsets westward, so CST-8 is eight hours ahead of UTC: 03:01:26 becomes
  // 11:01:26.
  setenv("TZ", "CST-8", 1);
  tzset();
  // 2024-05-31T03:01:26.125Z
  std::chrono::system_clock::time_point t{std::chrono::milliseconds(1717124486125)};
  std::string out;
  TimeEncoder(t, out);
  EXPECT_EQ(out, "2024-05-31 11:01:26.125");
  // Backup names use UTC, so the hour stays 03 here, and the stamp goes between stem and
  // extension.
  EXPECT_EQ(RotatingFileSink::backupName("/var/log/logger.log", t), "/var/log/logger-2024-05-31T03-01-26.125.log");
  if (oldTz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LoggerDeathTest, FatalRecordsEndTheProcessWithStatusOne) {
  const fs::path& file = installedLog();
  WindowLogger bridge = NewWindowLogger(&Get());
  struct Case {
    const char* name;
    std::function<void()> fatal;
    const char* line;
  } cases[] = {
      {"Fatal",
       [] {
         Fatal("boom one", {{"err", "e"}});
       },
       "\tFATAL\tlogger/logger_test:"},
      {"Fatalf", [] { Fatalf("boom {}", "two"); }, "\tboom two\n"},
      {"WindowLogger.Fatalf", [&] { bridge.Fatalf("bridge {}", 3); }, "\tbridge 3\n"},
  };
  for (const auto& c : cases) {
    // The statement runs in a child process, so its exit spares the test program. The child writes
    // to the same file, where the parent then finds the record.
    EXPECT_EXIT(
        {
          RedirectStdout quiet;
          c.fatal();
        },
        testing::ExitedWithCode(1), "")
        << c.name;
    EXPECT_THAT(ReadFile(file), testing::HasSubstr(c.line)) << c.name;
  }
}

TEST(LoggerTest, WindowLoggerPrintsAtDebugLevel) {
  const fs::path& file = installedLog();
  WindowLogger bridge = NewWindowLogger(&Get());
  {
    RedirectStdout quiet;
    bridge.Print("bridge print");
    bridge.Printf("bridge printf {}", 1);
  }
  EXPECT_THAT(ReadFile(file), testing::Not(testing::HasSubstr("bridge print")));

  fs::path debugFile = MakeTempDir() / "logger.log";
  auto debugLogger = std::make_unique<Logger>(debugFile.string(), Level::Debug);
  WindowLogger verbose = NewWindowLogger(debugLogger.get());
  const int line = __LINE__ + 3;
  {
    RedirectStdout quiet;
    verbose.Printf("bridge printf {}", 1);
  }
  EXPECT_THAT(ReadFile(debugFile),
              testing::HasSubstr("\tDEBUG\tlogger/logger_test:" + std::to_string(line) + "\tbridge printf 1\n"));
}

std::vector<std::string> rotatedFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != "logger.log" && name.starts_with("logger-")) out.push_back(name);
  }
  // Directory order is unspecified. The stamps have fixed width, so sorting by name also sorts by
  // age.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LoggerTest, FileRotatesAtTwoMebibytesAndKeepsThreeBackups) {
  fs::path dir = MakeTempDir();
  fs::path file = dir / "logs" / "logger.log";
  fs::create_directories(dir / "logs");
  // A rotated file from long ago goes at the next rotation; other files stay.
  std::ofstream(dir / "logs" / "logger-2020-01-01T00-00-00.000.log") << "old\n";
  std::ofstream(dir / "logs" / "notes.txt") << "mine\n";

  // As start-up makes it: on the log folder's descriptor.
  auto l = NewLoggerLite(::open((dir / "logs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "logger.log",
                         file.string(), "Info");
  const std::string msg(1000, 'x');
  RedirectStdout quiet;
  l->Write(Level::Info, "t/t:1", msg);
  const size_t lineSize = fs::file_size(file);
  const size_t limit = 2 * 1024 * 1024;
  const size_t linesPerFile = limit / lineSize;

  // Just past 2 MiB: one rotation.
  for (size_t i = 1; i <= linesPerFile; ++i) l->Write(Level::Info, "t/t:1", msg);
  auto rotated = rotatedFiles(dir / "logs");
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_TRUE(HasShape(rotated[0], "logger-9999-99-99T99-99-99.999.log")) << rotated[0];
  EXPECT_EQ(fs::file_size(dir / "logs" / rotated[0]), linesPerFile * lineSize);
  EXPECT_EQ(fs::file_size(file), lineSize);
  EXPECT_TRUE(fs::exists(dir / "logs" / "notes.txt"));

  // Four more rotations: only the three newest rotated files remain.
  for (size_t i = 0; i < 4 * linesPerFile; ++i) l->Write(Level::Info, "t/t:1", msg);
  rotated = rotatedFiles(dir / "logs");
  EXPECT_EQ(rotated.size(), 3u);
  for (const auto& r : rotated) EXPECT_LE(fs::file_size(dir / "logs" / r), limit) << r;
  EXPECT_LE(fs::file_size(file), limit);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace velmo::logger
