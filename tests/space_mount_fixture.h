// A real ombrind with share s1 mounted through a real veverezu, and
// ombrind-admin against it: the fixture of the end-to-end tests of space
// given back (liberation, and the server's space work beside writers).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/mount_file_util.h"
#include "tests/mount_fixture.h"
#include "tests/ombrind_admin_run.h"
#include "tests/ombrind_fixture.h"

namespace vvtest {

class SpaceMountTest : public ::testing::Test {
 protected:
  // ombrind on this program's address n with the extra arguments, and the
  // mount of s1 as alice.
  void start(int n, const std::string& extra) {
    addr_ = ip(n);
    extra_ = extra;
    server_ = std::make_unique<Server>(addr_, extra);
    root_ = server_->dir.path();
    std::filesystem::create_directories(root_ + "/shares/s1");
    mnt_ = home_.path() + "/mnt";
    std::filesystem::create_directories(mnt_);
    creds_ = home_.path() + "/c.creds";
    std::ofstream(creds_) << "username=alice\npassword=secret\n";
    chmod(creds_.c_str(), 0600);
    ASSERT_TRUE(mount()) << m_.err();
  }
  bool mount() { return m_.start({"-o", "credentials=" + creds_, addr_ + ":s1", mnt_}, mnt_, home_.path()); }
  // A fresh mount, so that no cache of the kernel answers what is read next.
  void remount() {
    ASSERT_EQ(m_.unmount(), 0) << m_.err();
    ASSERT_TRUE(mount()) << m_.err();
  }
  void TearDown() override {
    if (m_.mounted()) m_.unmount();
  }
  Outcome admin(const std::vector<std::string>& args) { return admin_at(root_, args); }
  std::string m(const std::string& rel) const { return mnt_ + "/" + rel; }
  uint64_t pool() const { return du(root_ + "/pool"); }

  TempDir home_;
  std::unique_ptr<Server> server_;
  Mount m_;
  std::string addr_, root_, mnt_, extra_, creds_;
};

}  // namespace vvtest
