// Start-up's restore of the resources tree: where it goes, when it is
// rewritten, what a failure leaves; and the real client serving the page
// from the tree it restored.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/bindata_restore.h"
#include "process.h"
#include "support/checks.h"
#include "velmo/embedded_assets.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using assets::Bindata;

// The static local is built from the embedded table on the first call and then shared, so every
// test here compares against one and the same Bindata.
const Bindata& assets() {
  static const Bindata b(cmd::EmbeddedAssets());
  return b;
}

// Inode and modification time of every file below dir: equal maps mean
// nothing was rewritten.
std::map<std::string, std::tuple<ino_t, time_t, long>> snapshot(const fs::path& dir) {
  std::map<std::string, std::tuple<ino_t, time_t, long>> m;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // lstat records a symbolic link itself, not the file it points to.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // Keys are relative to dir, so entries match by their place in the tree. The inode shows a
    // file replaced by another, the nanoseconds a rewrite within the same second. Folders are
    // recorded too, and their times change when an entry is added or removed.
    m[fs::relative(e.path(), dir).string()] = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  return m;
}

// The restore's temporary folders, told by their name prefix, directly inside dir. A dir that does
// not exist gives an empty list, so callers may ask about a parent that was never created.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  if (!fs::is_directory(dir)) return found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".resources-")) found.push_back(e.path().string());
  }
  return found;
}

// Each case prepares the executable's folder, runs one restore and checks three things: which
// parent was chosen, whether files were written, and that the tree there is complete. A new case
// must leave its folder in a state where both flags are certain.
TEST(RestoreResourcesTest, WhereAndWhen) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& exe)> prepare;  // given the executable's (empty) folder
    bool servedBeside;
    bool rewritten;
  } cases[] = {
      {"empty folder beside the executable", [](const fs::path&) {}, true, true},
      {"the executable's folder is no folder",
       [](const fs::path& exe) {
         // remove works because the folder is still empty. With a plain file at that path nothing
         // can be created below it, which forces the data folder.
         fs::remove(exe);
         std::ofstream(exe) << "a file";
       },
       false, true},
      {"tree already there", [](const fs::path& exe) { assets::RestoreResources(assets(), exe, ""); }, true, false},
      {"a restored file changed",
       [](const fs::path& exe) {
         assets::RestoreResources(assets(), exe, "");
         // Only this file is cut short. The rest stays as restored, so the mismatch has to be
         // noticed in a single file.
         fs::resize_file(exe / "resources/app/index.html", 3);
       },
       true, true},
      {"a restored file removed",
       [](const fs::path& exe) {
         assets::RestoreResources(assets(), exe, "");
         fs::remove(exe / "resources/logo/tray/logo.png");
       },
       true, true},
      {"a tree of another build, with a file this one lacks",
       [](const fs::path& exe) {
         // old.js has no row in the table. Writing the new files over this tree would leave it
         // behind, so the check for it below passes only if the whole tree is replaced.
         fs::create_directories(exe / "resources/app");
         std::ofstream(exe / "resources/app/old.js") << "old";
         std::ofstream(exe / "resources" / assets::kRestoredMarker) << "another digest\n";
       },
       true, true},
      {"a crashed restore's temporary folder",
       [](const fs::path& exe) {
         // The random-looking suffix matches no folder the new restore makes, so it must look for
         // the prefix to clear this one away.
         fs::create_directories(exe / ".resources-AbC123/resources/app");
         std::ofstream(exe / ".resources-AbC123/resources/app/index.html") << "half";
       },
       true, true},
  };
  for (const auto& c : cases) {
    const fs::path base = support::MakeTempDir();
    const fs::path exe = base / "exe";
    const fs::path velmoDir = base / "home/.velmo";
    fs::create_directories(exe);
    fs::create_directories(velmoDir);
    c.prepare(exe);
    // Where exe is a plain file, the path below it counts as not found, so is_directory gives
    // false instead of throwing and before stays empty. decltype only names the map type; that
    // snapshot call is not run.
    const auto before = fs::is_directory(exe / "resources") ? snapshot(exe / "resources") : decltype(snapshot(exe)){};

    const auto served = assets::RestoreResources(assets(), exe, velmoDir);

    // front() is evaluated only when the expectation fails, that is, when there is at least one
    // problem. Falling back to the data folder because exe is no folder counts as no problem.
    EXPECT_TRUE(served.problems.empty()) << c.name << ": " << served.problems.front().text();
    const fs::path parent = c.servedBeside ? exe : velmoDir;
    EXPECT_EQ(served.resources, (parent / "resources").string()) << c.name;
    EXPECT_EQ(served.app, (parent / "resources/app").string()) << c.name;
    EXPECT_EQ(served.rewritten, c.rewritten) << c.name;
    EXPECT_TRUE(assets::ResourcesMatch(assets(), parent)) << c.name;
    EXPECT_EQ(support::ReadFile(parent / "resources/app/index.html"), *assets().Asset("resources/app/index.html"))
        << c.name;
    EXPECT_FALSE(fs::exists(parent / "resources/app/old.js")) << c.name;
    EXPECT_THAT(leftovers(parent), testing::IsEmpty()) << c.name;
    if (c.servedBeside) {
      EXPECT_FALSE(fs::exists(velmoDir / "resources")) << c.name;
    }
    // before means something only here: in the other cases the tree is expected to change.
    if (!c.rewritten) {
      EXPECT_EQ(snapshot(exe / "resources"), before) << c.name << ": a matching tree was rewritten";
    }
  }
}

// An installed copy: the folder beside the executable cannot be written.
// As root only a read-only mount stops writes, so the check runs in a child
// with a mount namespace of its own; otherwise plain permissions do.
TEST(RestoreResourcesTest, ReadOnlyFolderBesideTheExecutable) {
  const fs::path base = support::MakeTempDir();
  const fs::path exe = base / "opt";
  // Not created here, so the restore has to make this folder and its parent itself.
  const fs::path velmoDir = base / "home/.velmo";
  fs::create_directories(exe);

  int pipeFd[2];
  ASSERT_EQ(::pipe(pipeFd), 0);
  // The mounts are made in the child's own namespace and vanish with it; the result comes back as
  // text through the pipe.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipeFd[0]);
    // Stays "setup" unless the folder really became read-only, so a machine that forbids the
    // mounts is told apart from a wrong restore.
    std::string report = "setup";
    if (::geteuid() == 0) {
      // The order matters. Making every mount private first keeps the later ones from spreading to
      // the parent's namespace. Binding exe onto itself turns it into a mount point, and only the
      // following remount can make it read-only, since a first bind ignores that flag.
      if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount(exe.c_str(), exe.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
          ::mount(nullptr, exe.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
        report = "";
    } else if (::chmod(exe.c_str(), 0555) == 0) {
      report = "";
    }
    if (report.empty()) {
      const auto served = assets::RestoreResources(assets(), exe, velmoDir);
      // App folder, number of problems and rewritten flag, so a good run ends in "|0|1".
      report = served.app + "|" + std::to_string(served.problems.size()) + "|" + (served.rewritten ? "1" : "0");
    }
    // The child leaves through _exit, so the exit handlers and buffered output copied from the
    // test process do not run a second time.
    [[maybe_unused]] ssize_t n = ::write(pipeFd[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipeFd[1]);
  std::string report;
  char buf[512];
  // Reading ends when the last write end closes. That is why the parent closed its own copy first;
  // otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(pipeFd[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(pipeFd[0]);
  // The mode set by chmod outlives the child, unlike the mounts, so it is put back once the child
  // is done.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(exe.c_str(), 0755);

  ASSERT_NE(report, "setup") << "could not make the folder read-only";
  EXPECT_EQ(report, (velmoDir / "resources/app").string() + "|0|1");
  EXPECT_FALSE(fs::exists(exe / "resources"));
  EXPECT_THAT(leftovers(exe), testing::IsEmpty());
  EXPECT_TRUE(assets::ResourcesMatch(assets(), velmoDir));
}

// A folder beside the executable that someone else owns or may write is
// never written: a watcher there could move the temporary folder and steer
// the writes. The tree goes to the data folder instead, and the log says why.
TEST(RestoreResourcesTest, AParentOthersControlIsNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (folders of another owner)";
  // The first row has a foreign owner with ordinary permissions; the other two belong to root but
  // have a write bit for others or for the group. Each condition alone must be enough to refuse
  // the folder.
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  } cases[] = {{"a user's folder", 0755, 4242}, {"open to all", 0777, 0}, {"open to its group", 0775, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = support::MakeTempDir();
    const fs::path exe = base / "bin";
    const fs::path velmoDir = base / "home/.velmo";
    fs::create_directories(exe);
    ASSERT_EQ(::chown(exe.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(exe.c_str(), c.mode), 0);
    const auto served = assets::RestoreResources(assets(), exe, velmoDir);
    EXPECT_EQ(served.app, (velmoDir / "resources/app").string());
    // Unlike the read-only folder, which is passed over without a word, this fallback is reported,
    // though the tree is served.
    ASSERT_EQ(served.problems.size(), 1u);
    EXPECT_THAT(served.problems[0].text(), testing::HasSubstr("is not this user's alone"));
    EXPECT_FALSE(fs::exists(exe / "resources"));
    EXPECT_THAT(leftovers(exe), testing::IsEmpty());
    EXPECT_TRUE(assets::ResourcesMatch(assets(), velmoDir));
    fs::remove_all(base);
  }
}

// A table whose restore fails part-way: the complete older tree stays
// where it was and is what gets served; nothing half-written remains.
TEST(RestoreResourcesTest, AFailedRestoreLeavesTheOldTree) {
  const fs::path base = support::MakeTempDir();
  const fs::path exe = base / "exe";
  const fs::path velmoDir = base / "home/.velmo";
  fs::create_directories(exe);
  ASSERT_TRUE(assets::RestoreResources(assets(), exe, velmoDir).problems.empty());
  const auto before = snapshot(exe / "resources");

  const auto& real = cmd::EmbeddedAssets();
  // A copy of the rows, so that one can be altered while the embedded table keeps its own.
  std::vector<assets::BindataEntry> entries(real.entries.begin(), real.entries.end());
  ASSERT_GE(entries.size(), 2u);
  // Narrows the view only; the embedded bytes are untouched. A stream of 1000 bytes becomes its
  // first 500, so it ends early and cannot be unpacked.
  entries.back().gzip = entries.back().gzip.first(entries.back().gzip.size() / 2);
  // The other digest keeps the existing tree from passing as this table's own, so the restore has
  // to attempt a rewrite.
  const Bindata broken(assets::BindataTable{entries, real.modTime, "a newer build"});

  const auto served = assets::RestoreResources(broken, exe, velmoDir);
  ASSERT_EQ(served.problems.size(), 2u);  // beside the executable, then under ~/.velmo
  EXPECT_THAT(served.problems[0].text(), testing::HasSubstr("can't read by error: Read \""));
  EXPECT_EQ(served.app, (exe / "resources/app").string());
  EXPECT_FALSE(served.rewritten);
  EXPECT_EQ(snapshot(exe / "resources"), before);
  EXPECT_THAT(leftovers(exe), testing::IsEmpty());
  EXPECT_FALSE(fs::exists(velmoDir / "resources"));
  EXPECT_THAT(leftovers(velmoDir), testing::IsEmpty());
}

// One HTTP/1.0 GET on 127.0.0.1; the whole answer.
std::string httpGet(int port, const std::string& path) {
  // With HTTP/1.0 the server closes the connection after its answer, so reading to the end yields
  // all of it. A failed connect or a short send gives an empty string.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // Without MSG_NOSIGNAL a connection closed by the server would kill the test with SIGPIPE.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[8192];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The embedded streams copied into new memory: a file of the test's own
// mapped read-only (as the executable maps its table), or the heap.
struct CopiedTable {
  std::vector<assets::BindataEntry> entries;
  assets::BindataTable table;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::vector<unsigned char> heap;
  // MAP_FAILED stands for no mapping, so the destructor unmaps only what mmap really returned.
  void* mapped = MAP_FAILED;

  CopiedTable(bool inFile, const fs::path& dir) {
    const auto& from = assets().table();
    const unsigned char* lo = nullptr;
    const unsigned char* hi = nullptr;
    // Finds the smallest range holding every stream. With streams at 100 to 150 and 150 to 400, lo
    // is at 100, size is 300, and the second stream starts at 50 in the copy.
    for (const auto& e : from.entries) {
      if (!lo || e.gzip.data() < lo) lo = e.gzip.data();
      if (!hi || e.gzip.data() + e.gzip.size() > hi) hi = e.gzip.data() + e.gzip.size();
    }
    size = std::size_t(hi - lo);
    if (inFile) {
      const fs::path file = dir / "streams";
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before it is opened and mapped. The mapping stays valid after its descriptor is closed.
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(lo), std::streamsize(size));
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      ::close(fd);
      data = static_cast<const unsigned char*>(mapped);
    } else {
      heap.assign(lo, hi);
      data = heap.data();
    }
    for (const auto& e : from.entries)
      entries.push_back({e.name, {data + (e.gzip.data() - lo), e.gzip.size()}, e.size});
    // The digest is taken over unchanged, so a tree restored from the copy also matches the
    // embedded table.
    table = {entries, from.modTime, from.digest};
  }
  ~CopiedTable() {
    if (mapped != MAP_FAILED) ::munmap(mapped, size);
  }
  // Whole pages of the copy now in this process's page table.
  std::size_t residentPages() const {
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    std::size_t n = 0;
    // Pagemap holds eight bytes per virtual page, and bit 63 says the page is present. An address
    // of 65536 with 4096-byte pages is page 16, at offset 128. A partial last page is not counted:
    // 10000 bytes give two pages, the same as the division in the test. If the read fails, entry
    // stays 0 and counts as absent.
    for (std::size_t off = 0; off + page <= size; off += page) {
      std::uint64_t entry = 0;
      ::pread(fd, &entry, sizeof entry, off_t((reinterpret_cast<std::uintptr_t>(data) + off) / page * 8));
      n += (entry >> 63) & 1;
    }
    ::close(fd);
    return n;
  }
};

// A restore reads every stream once; afterwards the streams' read-only file
// pages are no longer held by the process, and every copy still reads the
// same: a table in other memory keeps its bytes.
TEST(RestoreResourcesTest, ARestoreLetsGoOfTheStreamsItRead) {
  const std::string page = *assets().Asset("resources/app/index.html");
  for (bool inFile : {true, false}) {
    SCOPED_TRACE(inFile ? "streams in a read-only file mapping" : "streams on the heap");
    const fs::path dir = support::MakeTempDir();
    CopiedTable copy(inFile, dir);
    // The file case lets two pages remain, so a smaller table could pass without anything being
    // released.
    if (copy.size < std::size_t(3 * ::sysconf(_SC_PAGESIZE))) GTEST_SKIP() << "a table of under three pages";
    const Bindata b(copy.table);
    const std::size_t pages = copy.size / std::size_t(::sysconf(_SC_PAGESIZE));
    // volatile keeps the compiler from dropping the reads. Steps of 512 bytes touch every page,
    // and the count that follows proves they are present before the restore.
    volatile unsigned sink = 0;
    for (std::size_t i = 0; i < copy.size; i += 512) sink = sink + copy.data[i];
    EXPECT_GE(copy.residentPages(), pages);

    auto restored = assets::RestoreResourcesInto(b, dir.string());
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_TRUE(restored->rewritten);
    EXPECT_TRUE(assets::ResourcesMatch(assets(), dir.string()));
    if (inFile) {
      EXPECT_LE(copy.residentPages(), 2u);
    } else {
      // Heap pages have no file to be read back from, so releasing them would lose the streams.
      // All of them must stay.
      EXPECT_GE(copy.residentPages(), pages);
    }
    // Released file pages are loaded again from the file on the next access, so a single asset and
    // a second full restore still work.
    EXPECT_EQ(*b.Asset("resources/app/index.html"), page);
    const fs::path again = support::MakeTempDir();
    ASSERT_TRUE(assets::RestoreResourcesInto(b, again.string()));
    EXPECT_TRUE(assets::ResourcesMatch(assets(), again.string()));
  }
}

// The real client restores the tree beside itself and its file server
// answers "/" with the embedded page.
TEST(RestoreResourcesTest, TheClientServesTheEmbeddedPage) {
  const fs::path home = support::MakeTempDir();
  // Both ports are passed as 0, so the test learns the file server's port from the address the
  // client prints.
  testing_support::Process p({VELMO_EXE, "--de", "--headless"}, {{"HOME", home.string()},
                                                                 {"VELMO_FILE_PORT", "0"},
                                                                 {"VELMO_BRIDGE_PORT", "0"},
                                                                 {"VELMO_ELEVATE_CMD", "/bin/false"},
                                                                 {"VELMO_IPINFO_URL", "http://127.0.0.1:9/json"}});
  ASSERT_TRUE(p.WaitForOutput("/#/login")) << p.out() << p.err();
  std::smatch m;
  // The match refers into this string, so it must be a named copy that lives until m[1] has been
  // read.
  const std::string out = p.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/#/login"))) << out;
  // The part after # is never sent to a server, so the page is requested as "/". The answer must
  // be complete before the client is told to stop.
  const std::string answer = httpGet(std::stoi(m[1]), "/");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();

  const std::string page = *assets().Asset("resources/app/index.html");
  // Only the status line up to the first line break is judged, whatever HTTP version the server
  // names in it.
  EXPECT_THAT(answer.substr(0, answer.find("\r\n")), testing::EndsWith(" 200 OK"));
  // The body must be exactly the page: it starts right after the blank line, and nothing may
  // follow it.
  EXPECT_THAT(answer, testing::EndsWith("\r\n\r\n" + page));
  // This is the built client's real folder, not a temporary one, and the tree stays there. A later
  // run may find it already restored, so only its content is checked.
  const fs::path beside = fs::path(VELMO_EXE).parent_path();
  EXPECT_TRUE(assets::ResourcesMatch(assets(), beside));
  EXPECT_FALSE(fs::exists(home / ".velmo/resources"));
  // Nothing went wrong on the way.
  EXPECT_THAT(support::ReadFile(home / ".velmo/log/logger.log"), testing::Not(testing::HasSubstr("resources: ")));
}

}  // namespace
}  // namespace velmo
