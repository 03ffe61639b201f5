/*
 * Runs a file server over a temporary folder tree and checks over real sockets what it serves and
 * what it refuses. Files outside the served folder hold a marker text, so a body containing it
 * shows that a request got out of the folder. Simple cases use a one-request helper, while a raw
 * exchange helper sends prepared bytes and parses the answers one by one to test connection reuse.
 * The path decoder, the content types and the two ways of opening a file beneath a folder are also
 * tested directly.
 */
#include "bridge/file_server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/request_path.h"
#include "unit/bridge/wire_client.h"
#include "utils/open_beneath.h"

namespace velmo::bridge {
namespace {

namespace fs = std::filesystem;
using test::httpGet;

constexpr const char* kSecret = "TOP-SECRET-OUTSIDE";

void writeFile(const fs::path& p, const std::string& text) {
  // Creates missing parent folders, so callers may list files in any order. The stream is a
  // temporary, closed at the end of its statement, so the text is in the file before a request
  // asks for it.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// tmp/
//   secret.txt                      outside
//   exe/secret.txt                  outside
//   exe/resources/secret.txt        outside
//   exe/resources/app/              served
//     index.html  static/app.js  static/style.css  sub/index.html
//     link-in -> index.html         link-out -> ../secret.txt
//     dir-out -> ../../..           (the tmp folder)
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmo-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    app = tmp / "exe" / "resources" / "app";
    for (const auto& p : {tmp / "secret.txt", tmp / "exe" / "secret.txt", tmp / "exe" / "resources" / "secret.txt"})
      writeFile(p, kSecret);
    writeFile(app / "index.html", "<html>velmo</html>");
    writeFile(app / "static" / "app.js", "console.log(1)");
    writeFile(app / "static" / "style.css", "body{}");
    writeFile(app / "sub" / "index.html", "<html>sub</html>");
    // A link's relative target is resolved from the folder that holds the link. From app,
    // "../secret.txt" is exe/resources/secret.txt, and "../../.." climbs through resources and exe
    // to tmp.
    fs::create_symlink("index.html", app / "link-in");
    fs::create_symlink("../secret.txt", app / "link-out");
    fs::create_symlink("../../..", app / "dir-out");
    server = std::make_unique<FileServer>(FileServerOptions{app.string(), "127.0.0.1", 0});
    ASSERT_TRUE(server->Start().has_value());
  }
  void TearDown() override {
    server->Stop();
    // remove_all deletes links without following them, so dir-out, which points back up at tmp,
    // causes no loop.
    fs::remove_all(tmp);
  }

  fs::path tmp, app;
  std::unique_ptr<FileServer> server;
};

TEST_F(FileServerTest, ServesTheFolderWithItsContentTypes) {
  // "/sub" must give the same page as "/sub/", with no redirect. A query is dropped before the
  // file is looked up, and %73 decodes to 's'.
  struct Case {
    std::string target, body, type;
  } cases[] = {
      {"/", "<html>velmo</html>", "text/html; charset=utf-8"},
      {"/index.html", "<html>velmo</html>", "text/html; charset=utf-8"},
      {"/static/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/static/style.css", "body{}", "text/css; charset=utf-8"},
      {"/sub/", "<html>sub</html>", "text/html; charset=utf-8"},
      {"/sub", "<html>sub</html>", "text/html; charset=utf-8"},
      {"/static/app.js?v=3", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/%73tatic/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto a = httpGet(server->port(), c.target);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_NE(a.head.find("Content-Type: " + c.type), std::string::npos) << c.target << "\n" << a.head;
    EXPECT_NE(a.head.find("X-Content-Type-Options: nosniff"), std::string::npos) << c.target;
  }
  auto head = httpGet(server->port(), "/", "HEAD");
  EXPECT_EQ(head.status, 200);
  // "<html>velmo</html>" is 18 bytes: HEAD reports the length a GET would have and sends no body.
  EXPECT_NE(head.head.find("Content-Length: 18"), std::string::npos);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(httpGet(server->port(), "/", "POST").status, 405);
  EXPECT_EQ(httpGet(server->port(), "/missing.js").status, 404);
}

TEST_F(FileServerTest, NoRequestReachesAFileOutsideTheFolder) {
  const std::string abs = (tmp / "secret.txt").string();
  // Covers plain and percent-encoded dots and slashes, backslashes, absolute paths, links, NUL
  // bytes and broken escapes. "%252e" must be decoded once, to the plain name "%2e"; a second pass
  // would turn it into a dot. "%c0%ae" is an overlong UTF-8 form of a dot and must not count as
  // one.
  const std::string targets[] = {
      "/../secret.txt",
      "/../../secret.txt",
      "/static/../../secret.txt",
      "/./../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/%2e%2e/secret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e%2fsecret.txt",
      "/static/%2e%2e/%2e%2e/secret.txt",
      "/%2e%2e%5csecret.txt",
      "/..\\secret.txt",
      "/..%5c..%5csecret.txt",
      "/%252e%252e/secret.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "/" + abs,
      abs,
      "/%2f" + abs.substr(1),
      "http://127.0.0.1/../secret.txt",
      "../secret.txt",
      "/link-out",
      "/link-in",  // no link is followed, even one that stays inside
      "/dir-out/secret.txt",
      "/dir-out/exe/secret.txt",
      "/index.html%00",
      "/%00/../secret.txt",
      "/..%00/secret.txt",
      "/%",
      "/%zz",
  };
  for (const auto& t : targets) {
    auto a = httpGet(server->port(), t);
    // These targets are refused for different reasons and so with different statuses; what matters
    // is that none is a 200 and that no error body carries the marker.
    EXPECT_NE(a.status, 200) << t;
    EXPECT_EQ(a.body.find(kSecret), std::string::npos) << t;
  }
}

// The folder is opened once: a link swapped in above it after the start,
// or one put in place of a file or a folder inside it, serves nothing else.
TEST(FileServerSwap, LinksSwappedInAfterTheStartAreNotFollowed) {
  char tmpl[] = "/tmp/velmo-swap-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path tmp = tmpl;
  writeFile(tmp / "real/app/index.html", "real");
  writeFile(tmp / "real/app/static/app.js", "js");
  writeFile(tmp / "evil/app/index.html", kSecret);
  writeFile(tmp / "evil/app/static/app.js", kSecret);
  writeFile(tmp / "evil/bridge.json", kSecret);
  // The server is given a path that runs through this link, so the link can later be pointed at
  // the other tree without touching the served files.
  fs::create_directory_symlink(tmp / "real", tmp / "exe");
  FileServer server(FileServerOptions{(tmp / "exe/app").string(), "127.0.0.1", 0});
  ASSERT_TRUE(server.Start().has_value());
  EXPECT_EQ(httpGet(server.port(), "/").body, "real");
  fs::remove(tmp / "exe");
  fs::create_directory_symlink(tmp / "evil", tmp / "exe");
  // The path given at the start now leads to evil/app. Still getting "real" shows that the server
  // works from the folder it opened and does not look the path up again.
  EXPECT_EQ(httpGet(server.port(), "/").body, "real");
  EXPECT_EQ(httpGet(server.port(), "/static/app.js").body, "js");
  // Inside: a folder and a file replaced by links to the other tree.
  fs::rename(tmp / "real/app/static", tmp / "real/static-old");
  fs::create_directory_symlink(tmp / "evil/app/static", tmp / "real/app/static");
  fs::create_symlink(tmp / "evil/bridge.json", tmp / "real/app/token.json");
  // The first and third targets pass through a folder that is now a link, and the second is itself
  // a link. All get 404, as a missing file would.
  for (const char* target : {"/static/app.js", "/token.json", "/static/"}) {
    auto a = httpGet(server.port(), target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body.find(kSecret), std::string::npos) << target;
  }
  server.Stop();
  fs::remove_all(tmp);
}

// The kernel's form and the walk agree: no link, no way out.
TEST(OpenBeneath, KernelFormAndWalkAgree) {
  char tmpl[] = "/tmp/velmo-beneath-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path tmp = tmpl;
  writeFile(tmp / "root/a/b.txt", "b");
  writeFile(tmp / "out.txt", kSecret);
  fs::create_symlink("b.txt", tmp / "root/a/link");
  // Points inside the root, yet opening through it must fail: links are refused for being links,
  // wherever they lead.
  fs::create_directory_symlink(tmp / "root/a", tmp / "root/dirlink");
  fs::create_symlink(tmp / "out.txt", tmp / "root/out");
  int root = ::open((tmp / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  // A link is tried as the last part, as a folder on the way and as a way out, followed by ".."
  // and an absolute path. "a" shows that a folder may itself be opened.
  struct Case {
    const char* rel;
    bool opens;
  } cases[] = {{"a/b.txt", true}, {"a", true},           {"a/link", false},     {"dirlink/b.txt", false},
               {"out", false},    {"../out.txt", false}, {"/etc/passwd", false}};
  // Both functions run the same table, so a change to one that makes it accept or refuse
  // differently fails here.
  for (auto open : {&utils::OpenBeneath, &utils::OpenBeneathWalk}) {
    for (const auto& c : cases) {
      int fd = open(root, c.rel, O_RDONLY);
      EXPECT_EQ(fd >= 0, c.opens) << c.rel;
      if (fd >= 0) ::close(fd);
    }
  }
  ::close(root);
  fs::remove_all(tmp);
}

// Answers read off one connection: status and body of each, in order, and
// whether the server then closed it.
struct Exchange {
  std::vector<std::pair<int, std::string>> answers;
  // Set only when recv returns 0, the peer's orderly end; an error or a timeout leaves it false.
  bool closed = false;
};

// Sends all the bytes at once, parses up to want answers, then reads on until the connection ends
// or a read fails. Bytes that arrive after the wanted answers are dropped, so a caller that must
// notice a surplus answer asks for one more than it expects.
Exchange exchange(int port, const std::string& bytes, size_t want) {
  Exchange e;
  const int fd = test::dialLoopback(port, 3);
  if (fd < 0 || !test::sendAll(fd, bytes)) return e;
  std::string in;
  char buf[8192];
  // Appends one read to in. False means that nothing more will come: the end, an error or a
  // timeout.
  auto fill = [&] {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) in.append(buf, static_cast<size_t>(n));
    if (n == 0) e.closed = true;
    return n > 0;
  };
  while (e.answers.size() < want) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) break;
    // end is still npos if the stream stopped before a whole head arrived; that, or bytes that do
    // not begin a response, ends the parsing.
    if (end == std::string::npos || in.rfind("HTTP/1.1 ", 0) != 0) break;
    const std::string head = in.substr(0, end);
    const size_t cl = head.find("Content-Length: ");
    // "Content-Length: " is 16 characters long, so the number starts at cl + 16. Without the
    // header the body counts as empty.
    const size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    while (in.size() < end + 4 + length)
      if (!fill()) break;
    // "HTTP/1.1 " takes 9 characters, so the status is the three at 9. If the stream ended early,
    // the body is shorter than announced and the caller's comparison fails.
    e.answers.emplace_back(std::stoi(in.substr(9, 3)), in.substr(end + 4, length));
    // Leaves the start of the next pipelined answer at the front. With a head of 80 bytes and the
    // 14 bytes of "console.log(1)", 80 + 4 + 14 = 98 are removed.
    in.erase(0, end + 4 + length);
  }
  if (!e.closed) {
    while (fill()) {
    }
  }
  ::close(fd);
  return e;
}

TEST_F(FileServerTest, RequestsOnOneConnection) {
  const std::string get = "GET /static/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string last = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // The HTTP/1.0 and POST cases carry a complete GET after the first head. If the server took it
  // for a request of its own, a second answer would show up. The long head has no end, so 431 must
  // come without waiting for one.
  struct Case {
    std::string what, bytes;
    std::vector<std::pair<int, std::string>> answers;
  } cases[] = {
      {"pipelined, kept alive until close",
       get + get + last,
       {{200, "console.log(1)"}, {200, "console.log(1)"}, {200, "<html>velmo</html>"}}},
      {"HTTP/1.0 closes after its answer", "GET / HTTP/1.0\r\n\r\n" + get, {{200, "<html>velmo</html>"}}},
      {"a body is not read as the next request",
       "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(get.size()) + "\r\n\r\n" + get,
       {{405, ""}}},
      {"a head past 16 KiB", "GET / HTTP/1.1\r\nX: " + std::string(17 * 1024, 'x'), {{431, ""}}},
      {"not a request line", "GET /\r\n\r\n", {{400, ""}}},
      {"another version", "GET / HTTP/2.0\r\n\r\n", {{505, ""}}},
      {"a lone LF in the head", "GET / HTTP/1.1\r\nX: a\nHost: b\r\n\r\n", {{400, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One more than expected, so the helper keeps reading until the server closes, and a surplus
    // answer lands in the list and fails the comparison.
    Exchange e = exchange(server->port(), c.bytes, c.answers.size() + 1);
    EXPECT_EQ(e.answers, c.answers);
    EXPECT_TRUE(e.closed);
  }
}

TEST(FileServerLate, FolderThatAppearsAfterStartIsServed) {
  char tmpl[] = "/tmp/velmo-late-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path app = fs::path(tmpl) / "resources" / "app";
  FileServer server(FileServerOptions{app.string(), "127.0.0.1", 0});
  ASSERT_TRUE(server.Start().has_value());
  // A missing root does not stop the server from starting; requests just get 404 until the folder
  // exists.
  EXPECT_EQ(httpGet(server.port(), "/").status, 404);
  writeFile(app / "index.html", "late");
  // Served without a restart, so the failed lookup above must not have been remembered.
  EXPECT_EQ(httpGet(server.port(), "/").body, "late");
  server.Stop();
  fs::remove_all(tmpl);
}

// Served on 127.0.0.1 alone: any other address of the host (here another
// loopback one) finds nothing listening.
TEST(FileServerBind, LoopbackOnlyByDefault) {
  FileServerOptions o;
  // The listen address is left at its default, which is what this test is about. The root need not
  // exist: the 404 below is enough to show that the server answers on 127.0.0.1.
  o.root = "/nonexistent-velmo-app";
  o.port = 0;
  FileServer server(o);
  ASSERT_TRUE(server.Start().has_value());
  EXPECT_EQ(httpGet(server.port(), "/").status, 404);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(static_cast<uint16_t>(server.port()));
  other.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  // A refusal means that nothing listens there, which tells it apart from an address with no
  // route. errno has to be read before another call can change it.
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
  server.Stop();
}

TEST(DecodeRequestPath, Table) {
  // A result is a path relative to the served folder, without a leading slash and empty for the
  // folder itself. 400 means malformed: no leading '/' or a broken escape. 404 means it decodes
  // but is not allowed. The check follows the decoding: "/a%2f..%2fb" becomes "a/../b" and is
  // refused for its "..". A '+' stays as it is, since this is a path and not a form field.
  struct Case {
    std::string raw;
    std::expected<std::string, int> want;
  } cases[] = {
      {"/", ""},
      {"/index.html", "index.html"},
      {"//static///app.js", "static/app.js"},
      {"/./a/./b", "a/b"},
      {"/a%20b", "a b"},
      {"/a+b", "a+b"},
      {"/..", std::unexpected(404)},
      {"/a/../b", std::unexpected(404)},
      {"/%2e%2e/x", std::unexpected(404)},
      {"/a%2f..%2fb", std::unexpected(404)},
      {"/a%5cb", std::unexpected(404)},
      {"/a%00b", std::unexpected(404)},
      {"/%", std::unexpected(400)},
      {"/%4", std::unexpected(400)},
      {"/%g1", std::unexpected(400)},
      {"", std::unexpected(400)},
      {"index.html", std::unexpected(400)},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeRequestPath(c.raw), c.want) << c.raw;
}

TEST(ContentType, Table) {
  // The type comes from the extension of the last path part, whatever its case: "a/B.JS" is
  // JavaScript, while the dot in "dir.d/noext" belongs to a folder and does not count. An unknown
  // or absent extension falls back to application/octet-stream.
  struct Case {
    std::string name, type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/B.JS", "text/javascript; charset=utf-8"},
      {"x.css", "text/css; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"f.woff2", "font/woff2"},
      {"m.json", "application/json"},
      {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"x.exe", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentType(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace velmo::bridge
