// End-to-end: the attributes a directory listing brings answer the lookups
// that follow it, and never hide a change for longer than the attribute
// time-out: changes through the same mount show at once, changes through
// another mount once the time-out has passed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/mount_fixture.h"
#include "tests/ombrind_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 40;

class ListingAttrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() + "/a");
    fs::create_directories(home_.path() + "/b");
  }
  void start_server(const std::string& addr) {
    addr_ = addr;
    server_ = std::make_unique<vvtest::Server>(addr);
    share_ = server_->dir.path() + "/shares/s1";
    // File i holds i bytes: the sizes a listing must report.
    fs::create_directories(share_ + "/d");
    for (int i = 0; i < kFiles; ++i) std::ofstream(share_ + "/d/f" + std::to_string(i)) << std::string(i, 'x');
    std::string creds = home_.path() + "/c.creds";
    std::ofstream(creds) << "username=alice\npassword=secret\n";
    chmod(creds.c_str(), 0600);
    creds_ = creds;
  }
  bool mount(vvtest::Mount& m, const std::string& name, const std::string& attr_timeout) {
    const std::string mnt = home_.path() + "/" + name;
    return m.start({"-o", "credentials=" + creds_ + ",attr_timeout=" + attr_timeout, addr_ + ":s1", mnt}, mnt,
                   home_.path());
  }
  std::string a(const std::string& rel) const { return home_.path() + "/a/" + rel; }
  std::string b(const std::string& rel) const { return home_.path() + "/b/" + rel; }

  vvtest::TempDir home_;
  std::unique_ptr<vvtest::Server> server_;
  std::string addr_, share_, creds_;
};

// Reads the directory's names without looking any entry up.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  }
  closedir(d);
  return out;
}

void write_bytes(const std::string& path, size_t n, int flags = O_CREAT | O_TRUNC) {
  int fd = open(path.c_str(), O_WRONLY | flags, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  std::string bytes(n, 'y');
  ASSERT_EQ(write(fd, bytes.data(), n), static_cast<ssize_t>(n));
  ASSERT_EQ(close(fd), 0);
}

off_t size_of(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? st.st_size : -errno;
}

TEST_F(ListingAttrTest, LookupsAfterAListingNeedNoServerAndOwnChangesShowAtOnce) {
  start_server(vvtest::ip(150));
  vvtest::Mount ma;
  ASSERT_TRUE(mount(ma, "a", "30")) << ma.out() << ma.err();
  ASSERT_EQ(names_in(a("d")).size(), static_cast<size_t>(kFiles));

  // With the server stopped, every entry's lookup is still answered, with
  // the sizes the share's files have.
  server_->proc.pause();
  auto looked_up = std::async(std::launch::async, [this] {
    std::vector<off_t> sizes;
    for (int i = 0; i < kFiles; ++i) sizes.push_back(size_of(a("d/f" + std::to_string(i))));
    return sizes;
  });
  const bool answered = looked_up.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  server_->proc.resume();
  ASSERT_TRUE(answered) << "the lookups after a listing waited for the server";
  std::vector<off_t> sizes = looked_up.get();
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(sizes[i], i) << "f" << i;

  // Changes through this mount show at once, well inside the time-out;
  // this write changes no attribute before its close.
  write_bytes(a("d/f3"), 100, 0);
  EXPECT_EQ(size_of(a("d/f3")), 100);
  ASSERT_EQ(chmod(a("d/f4").c_str(), 0600), 0);
  struct stat st{};
  ASSERT_EQ(lstat(a("d/f4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(truncate(a("d/f6").c_str(), 1), 0);
  EXPECT_EQ(size_of(a("d/f6")), 1);
  ASSERT_EQ(rename(a("d/f5").c_str(), a("d/g5").c_str()), 0);
  EXPECT_EQ(size_of(a("d/f5")), -ENOENT);
  EXPECT_EQ(size_of(a("d/g5")), 5);
  ASSERT_EQ(unlink(a("d/f7").c_str()), 0);
  EXPECT_EQ(size_of(a("d/f7")), -ENOENT);
  // The renamed directory's entries are not answered under the old name.
  ASSERT_EQ(names_in(a("d")).size(), static_cast<size_t>(kFiles - 1));
  ASSERT_EQ(rename(a("d").c_str(), a("e").c_str()), 0);
  EXPECT_EQ(size_of(a("d/f8")), -ENOENT);
  EXPECT_EQ(size_of(a("e/f8")), 8);
  EXPECT_EQ(size_of(a("e/f3")), 100);
  EXPECT_EQ(ma.unmount(), 0) << ma.err();
}

// A walk that outlasts the time-out (find of a large directory stats after
// reading it all): the first lookup that misses brings the attributes of
// the names listed after it in the same round, so the ones that follow are
// answered without the server, with what the server has now.
TEST_F(ListingAttrTest, AMissAfterTheTimeOutBringsTheNamesListedAfterIt) {
  start_server(vvtest::ip(152));
  vvtest::Mount ma;
  ASSERT_TRUE(mount(ma, "a", "3")) << ma.out() << ma.err();
  ASSERT_EQ(names_in(a("d")).size(), static_cast<size_t>(kFiles));
  // Changed on the server after the listing: the answers must be the new
  // sizes, not the listing's.
  std::ofstream(share_ + "/d/f9", std::ios::app) << "more";
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(size_of(a("d/f0")), 0);
  server_->proc.pause();
  auto looked_up = std::async(std::launch::async, [this] {
    std::vector<off_t> sizes;
    for (int i = 1; i < kFiles; ++i) sizes.push_back(size_of(a("d/f" + std::to_string(i))));
    return sizes;
  });
  const bool answered = looked_up.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  server_->proc.resume();
  ASSERT_TRUE(answered) << "each lookup after the first miss waited for the server";
  std::vector<off_t> sizes = looked_up.get();
  for (int i = 1; i < kFiles; ++i) EXPECT_EQ(sizes[i - 1], i == 9 ? 13 : i) << "f" << i;
  EXPECT_EQ(ma.unmount(), 0) << ma.err();
}

// A name the server did not have is remembered as missing for the attribute
// time-out: a second look (cp and rsync look before they create) needs no
// server; made through this mount it shows at once, made elsewhere once
// the time-out has passed.
TEST_F(ListingAttrTest, AMissingNameIsRememberedForTheTimeOutOnly) {
  start_server(vvtest::ip(153));
  vvtest::Mount ma;
  ASSERT_TRUE(mount(ma, "a", "3")) << ma.out() << ma.err();
  const auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(size_of(a("d/late")), -ENOENT);
  ASSERT_EQ(size_of(a("d/mine")), -ENOENT);
  ASSERT_EQ(size_of(a("d/minedir")), -ENOENT);
  // Made on the server, not through the mount.
  std::ofstream(share_ + "/d/late") << "abcde";

  server_->proc.pause();
  const bool in_time = std::chrono::steady_clock::now() - first < std::chrono::milliseconds(2500);
  auto again = std::async(std::launch::async, [this] { return size_of(a("d/late")); });
  const bool answered = again.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  server_->proc.resume();
  const off_t seen = again.get();
  // A machine too loaded to get here well inside the time-out proves nothing.
  if (in_time) {
    EXPECT_TRUE(answered) << "a second look at a missing name waited for the server";
    EXPECT_EQ(seen, -ENOENT);
  }

  write_bytes(a("d/mine"), 4, O_CREAT | O_EXCL);
  EXPECT_EQ(size_of(a("d/mine")), 4);
  ASSERT_EQ(mkdir(a("d/minedir").c_str(), 0755), 0);
  struct stat st {};
  ASSERT_EQ(lstat(a("d/minedir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  std::this_thread::sleep_until(first + std::chrono::milliseconds(3500));
  EXPECT_EQ(size_of(a("d/late")), 5);
  EXPECT_EQ(ma.unmount(), 0) << ma.err();
}

// A mkdir, rename, rmdir or unlink brings the attributes of what it changed
// in the same round (the new name's, the parent's): the lookups the kernel
// makes after it need no server, and say what the server's file system
// says now.
TEST_F(ListingAttrTest, AChangeBringsTheAttributesOfWhatItChanged) {
  start_server(vvtest::ip(154));
  vvtest::Mount ma;
  ASSERT_TRUE(mount(ma, "a", "30")) << ma.out() << ma.err();
  struct Step {
    const char* what;
    std::function<int()> change;
    std::vector<std::string> names;  // stated afterwards with the server stopped
  } steps[] = {
      {"mkdir", [this] { return mkdir(a("d/n").c_str(), 0750); }, {"d/n", "d"}},
      {"mkdir below", [this] { return mkdir(a("d/n/m").c_str(), 0700); }, {"d/n/m", "d/n"}},
      {"rename into another directory",
       [this] { return rename(a("d/n/m").c_str(), a("d/m2").c_str()); },
       {"d/m2", "d/n", "d"}},
      {"rmdir", [this] { return rmdir(a("d/m2").c_str()); }, {"d"}},
      {"unlink", [this] { return unlink(a("d/f3").c_str()); }, {"d"}},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(s.change(), 0) << s.what << ": " << std::strerror(errno);
    server_->proc.pause();
    auto stated = std::async(std::launch::async, [&] {
      std::vector<struct stat> sts;
      for (const std::string& n : s.names) {
        struct stat st {};
        if (lstat(a(n).c_str(), &st) != 0) st.st_mode = 0;
        sts.push_back(st);
      }
      return sts;
    });
    const bool answered = stated.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    server_->proc.resume();
    EXPECT_TRUE(answered) << s.what << ": the lookups after it waited for the server";
    std::vector<struct stat> sts = stated.get();
    for (size_t i = 0; i < s.names.size(); ++i) {
      struct stat want {};
      ASSERT_EQ(lstat((share_ + "/" + s.names[i]).c_str(), &want), 0) << s.names[i];
      EXPECT_EQ(sts[i].st_mode, want.st_mode) << s.what << ": " << s.names[i];
      EXPECT_EQ(sts[i].st_ino, want.st_ino) << s.what << ": " << s.names[i];
      EXPECT_EQ(sts[i].st_nlink, want.st_nlink) << s.what << ": " << s.names[i];
      EXPECT_EQ(sts[i].st_mtim.tv_sec, want.st_mtim.tv_sec) << s.what << ": " << s.names[i];
      EXPECT_EQ(sts[i].st_mtim.tv_nsec, want.st_mtim.tv_nsec) << s.what << ": " << s.names[i];
    }
  }
  EXPECT_EQ(ma.unmount(), 0) << ma.err();
}

TEST_F(ListingAttrTest, ChangesThroughAnotherMountShowAfterTheTimeOut) {
  start_server(vvtest::ip(151));
  vvtest::Mount ma, mb;
  ASSERT_TRUE(mount(ma, "a", "1")) << ma.out() << ma.err();
  ASSERT_TRUE(mount(mb, "b", "1")) << mb.out() << mb.err();
  // A listing with a lookup of every entry, as ls -l does it.
  ASSERT_EQ(names_in(a("d")).size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(size_of(a("d/f" + std::to_string(i))), i);

  write_bytes(b("d/f1"), 1000);
  ASSERT_EQ(chmod(b("d/f2").c_str(), 0600), 0);
  ASSERT_EQ(unlink(b("d/f9").c_str()), 0);
  write_bytes(b("d/new"), 3);
  // One attribute time-out and some room for a loaded machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  EXPECT_EQ(size_of(a("d/f1")), 1000);
  struct stat st{};
  ASSERT_EQ(lstat(a("d/f2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(size_of(a("d/f9")), -ENOENT);
  EXPECT_EQ(size_of(a("d/new")), 3);
  std::vector<std::string> names = names_in(a("d"));
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
  // And a second listing after the change answers with the new attributes.
  for (const std::string& n : names) {
    const off_t want = n == "f1" ? 1000 : n == "new" ? 3 : std::stoi(n.substr(1));
    EXPECT_EQ(size_of(a("d/" + n)), want) << n;
  }
  EXPECT_EQ(mb.unmount(), 0) << mb.err();
  EXPECT_EQ(ma.unmount(), 0) << ma.err();
}

}  // namespace
