// A real ombrind with share s1 mounted through a real veverezu, and
// ombrind-admin against it: the fixture of the end-to-end tests of space
// given back (liberation, and the server's space work beside writers);
// and the same with writer threads whose files are read back at the end.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// Writer threads through the mount beside the server's own work: what
// each kept is recorded and, after a compaction, read back through a fresh
// mount.
class WritersMountTest : public SpaceMountTest {
 protected:
  // Runs body(w) on each of n writer threads and joins them.
  template <typename Body>
  static void writers(int n, Body body) {
    std::vector<std::thread> threads;
    for (int w = 0; w < n; ++w) threads.emplace_back([&body, w] { body(w); });
    for (std::thread& t : threads) t.join();
  }
  // ombrind-admin with args, tried again (for two minutes at most) while
  // the pool is busy with other work (10019).
  Outcome admin_when_free(const std::vector<std::string>& args) {
    Outcome out;
    eventually(
        [&] {
          out = admin(args);
          return out.rc == 0 || out.err.find("code: 10019") == std::string::npos;
        },
        std::chrono::seconds(120));
    return out;
  }
  void keep(const std::string& name, const std::vector<char>& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_[name] = data;
  }
  void forget(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.erase(name);
  }
  // Round r of writer w: "w<w>" overwritten with again, "w<w>-<r>" written
  // with fresh, and the round before's "w<w>-<r-1>" deleted; false when a
  // write or the delete failed.
  bool rewrite_round(int w, int r, const std::vector<char>& again, const std::vector<char>& fresh) {
    const std::string rewritten = "w" + std::to_string(w);
    const std::string name = rewritten + "-" + std::to_string(r);
    bool ok = write_file(m(rewritten), again) && write_file(m(name), fresh);
    keep(rewritten, again);
    keep(name, fresh);
    if (r > 0) {
      const std::string before = rewritten + "-" + std::to_string(r - 1);
      ok = unlink(m(before).c_str()) == 0 && ok;
      forget(before);
    }
    return ok;
  }
  // A compaction would drop any block whose count was left short; then
  // every kept file reads back as written, through a fresh mount.
  void check_kept() {
    const Outcome compact = admin_when_free({"compact"});
    EXPECT_EQ(compact.rc, 0) << compact.err;
    ASSERT_NO_FATAL_FAILURE(remount());
    for (const auto& [name, data] : kept_) EXPECT_TRUE(same(m(name), data)) << name;
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<char>> kept_;
};

}  // namespace vvtest
