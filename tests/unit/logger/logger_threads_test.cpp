// Many tasks log at once: every record arrives whole, one line each, and both
// outputs see the same order.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"

namespace velmo::logger {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LoggerThreadsTest, RecordsFromManyThreadsStayWhole) {
  std::string tmpl = (fs::temp_directory_path() / "velmo-logger-XXXXXX").string();
  fs::path dir = mkdtemp(tmpl.data());
  auto l = NewLoggerLite((dir / "logger.log").string(), "Info");

  constexpr int kThreads = 8, kRecords = 200;
  std::fflush(stdout);
  int saved = dup(1);
  int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(out, 1);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) l->Write(Level::Info, "t/t:1", "record", {{"t", t}, {"i", i}});
      });
    }
  }
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(out);

  const std::string file = readFile(dir / "logger.log");
  EXPECT_EQ(file, readFile(dir / "stdout"));
  std::set<std::string> seen;
  std::stringstream ss(file);
  for (std::string line; std::getline(ss, line);) {
    auto tab = line.rfind('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    seen.insert(line.substr(tab + 1));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmo::logger
