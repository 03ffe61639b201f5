// Small helpers every kind of test shares: a bounded wait for a condition,
// a temporary folder, a file's bytes, text checks and standard output sent
// to a file. Header only, so unit tests use it without linking the lab.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace velmo::support {

// Polls pred every 10 ms until it holds (true) or bound has passed (false):
// readiness is waited for with a limit, never slept for.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A fresh folder under one root per test program, removed when the program
// ends.
inline std::filesystem::path MakeTempDir() {
  namespace fs = std::filesystem;
  static const struct Root {
    fs::path path;
    Root() {
      std::string tmpl = (fs::temp_directory_path() / "velmo-test-XXXXXX").string();
      path = ::mkdtemp(tmpl.data());
    }
    ~Root() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } root;
  std::string tmpl = (root.path / "XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Contains(std::string_view text, std::string_view what) { return text.find(what) != std::string::npos; }

// text has the shape: each '9' of shape stands for one digit, the rest is literal.
inline bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

// Sends standard output to a file (or /dev/null) while it lives, or until
// Restore.
class RedirectStdout {
 public:
  explicit RedirectStdout(const std::filesystem::path& to = "/dev/null") {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  RedirectStdout(const RedirectStdout&) = delete;
  RedirectStdout& operator=(const RedirectStdout&) = delete;
  ~RedirectStdout() { Restore(); }

  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

}  // namespace velmo::support
