// End-to-end: file data through a real FUSE mount of the daemon against the
// stand-in server's test build (ombrind_double), whose pool engine lives in
// memory. Files are written and read with the usual system calls and tools
// and compared byte for byte with the same operations on a local file
// system (cp, cmp); counters of the engine show what crossed the wire.
// Each test has its own server address, data root, home and mount point.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/mount_fixture.h"
#include "tests/ombrind_fixture.h"

namespace fs = std::filesystem;

namespace {

int sh(const std::string& cmd) {
  int rc = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class FileDataTest : public ::testing::Test {
 protected:
  void start_server(const std::string& addr) {
    addr_ = addr;
    server_ = std::make_unique<vvtest::Server>(addr, "", true);
    root_ = server_->dir.path();
    fs::create_directories(root_ + "/shares/s1");
    mnt_ = home_.path() + "/mnt";
    local_ = home_.path() + "/local";
    fs::create_directories(mnt_);
    fs::create_directories(local_);
  }
  bool mount() {
    std::string creds = home_.path() + "/c.creds";
    std::ofstream(creds) << "username=alice\npassword=secret\n";
    chmod(creds.c_str(), 0600);
    return m_.start({"-o", "credentials=" + creds, addr_ + ":s1", mnt_}, mnt_, home_.path());
  }
  void configure(const std::string& lines) {
    fs::create_directories(home_.path() + "/.config/veverezu");
    std::ofstream(home_.path() + "/.config/veverezu/OrvantaPlugin.conf") << lines;
  }
  std::string m(const std::string& rel) const { return mnt_ + "/" + rel; }
  std::string l(const std::string& rel) const { return local_ + "/" + rel; }
  std::string share(const std::string& rel) const { return root_ + "/shares/s1/" + rel; }
  // cmp of the mounted file against the local one: the independent check.
  bool same(const std::string& rel) const { return sh("cmp " + m(rel) + " " + l(rel)) == 0; }
  std::string log_text() const {
    std::ifstream in(home_.path() + "/.local/share/veverezu/log/veverezu0.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  uint64_t counter(const char* name) {
    auto counters = vvtest::engine_counters(root_);
    EXPECT_TRUE(counters.count(name)) << name;
    return counters[name];
  }

  vvtest::TempDir home_;
  std::unique_ptr<vvtest::Server> server_;
  vvtest::Mount m_;
  std::string addr_, root_, mnt_, local_;
};

// The server refuses the data connection (the daemon presents another data
// connection password): opens fail with EIO at once, a failed create leaves
// no file, the metadata side goes on working, and nothing hangs.
TEST_F(FileDataTest, RefusedDataConnectionFailsOpensCleanly) {
  start_server(vvtest::ip(1));
  std::ofstream(share("old")) << "kept";
  configure("DATA_CONNECTION_PASSWORD=not-the-servers-password\n");
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  for (int flags : {O_CREAT | O_WRONLY, O_RDONLY}) {
    const char* name = (flags & O_CREAT) ? "new" : "old";
    errno = 0;
    int fd = ::open(m(name).c_str(), flags, 0644);
    EXPECT_EQ(fd, -1) << name;
    EXPECT_EQ(errno, EIO) << name << ": " << strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_FALSE(fs::exists(share("new")));
  EXPECT_EQ(::mkdir(m("dir").c_str(), 0755), 0);
  EXPECT_TRUE(fs::is_directory(share("dir")));
  std::ifstream old(share("old"));
  std::string text;
  old >> text;
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(m_.unmount(), 0);
  // The password itself never reaches the log.
  std::string log = log_text();
  EXPECT_NE(log.find("Failed to connect new session"), std::string::npos) << log;
  EXPECT_EQ(log.find("not-the-servers-password"), std::string::npos);
}

}  // namespace
