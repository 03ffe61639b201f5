// Many tasks log at once: every record arrives whole, one line each, and both
// outputs see the same order.
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "support/checks.h"

namespace velmo::logger {
namespace {

namespace fs = std::filesystem;

using support::ReadFile;

TEST(LoggerThreadsTest, RecordsFromManyThreadsStayWhole) {
  fs::path dir = support::MakeTempDir();
  // The level is Info and the records below are Info too, so the whole set is due in the file.
  auto l = std::make_unique<Logger>((dir / "logger.log").string(), Level::Info);

  constexpr int kThreads = 8, kRecords = 200;
  support::RedirectStdout capture(dir / "stdout");
  {
    // The vector lives in this inner block because a jthread joins in its destructor: leaving the
    // block waits for the writers, so stdout is restored and the files are read after the last
    // write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) l->Write(Level::Info, "t/t:1", "record", {{"t", t}, {"i", i}});
      });
    }
  }
  capture.Restore();

  const std::string file = ReadFile(dir / "logger.log");
  EXPECT_EQ(file, ReadFile(dir / "stdout"));
  std::set<std::string> seen;
  std::stringstream ss(file);
  for (std::string line; std::getline(ss, line);) {
    auto tab = line.rfind('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    // The text after the last tab differs for each t and i pair, so 8 * 200 gives 1600 distinct
    // entries. The set would merge repeats, and a lost record leaves it short.
    seen.insert(line.substr(tab + 1));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace velmo::logger
