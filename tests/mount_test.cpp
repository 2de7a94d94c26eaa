// End-to-end: the daemon mounts a share of a real ombrind through FUSE and
// the usual tools work on it. Each test has its own server address, data
// root, home directory and mount point, and always unmounts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>

#include "common/pgn_password.h"
#include "tests/mi_test_support.h"
#include "tests/mount_fixture.h"
#include "tests/ombrind_fixture.h"

namespace fs = std::filesystem;

namespace {

using vvtest::sh;

std::string sh_out(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class MountTest : public ::testing::Test {
 protected:
  // Every test names its own address.
  void start_server(const std::string& addr, const std::string& extra = "") {
    addr_ = addr;
    server_ = std::make_unique<vvtest::Server>(addr, extra);
    root_ = server_->dir.path();
    share_ = root_ + "/shares/s1";
    fs::create_directories(share_);
    fs::create_directories(home_.path() + "/mnt");
    mnt_ = home_.path() + "/mnt";
  }
  std::string creds(const std::string& user, const std::string& password) {
    std::string path = home_.path() + "/c.creds";
    std::ofstream(path) << "username=" << user << "\npassword=" << password << "\n";
    chmod(path.c_str(), 0600);
    return path;
  }
  bool mount(const std::string& share = "s1", const std::string& password = "secret") {
    return m_.start({"-o", "credentials=" + creds("alice", password), addr_ + ":" + share, mnt_},
                    mnt_, home_.path());
  }
  std::string m(const std::string& rel) const { return mnt_ + "/" + rel; }
  std::string s(const std::string& rel) const { return share_ + "/" + rel; }
  std::string log_text() const {
    std::ifstream in(home_.path() + "/.local/share/veverezu/log/veverezu0.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  vvtest::TempDir home_;
  std::unique_ptr<vvtest::Server> server_;
  vvtest::Mount m_;
  std::string addr_, root_, share_, mnt_;
};

TEST_F(MountTest, EverydayToolsAndTheirErrors) {
  start_server(vvtest::ip(100));
  fs::create_directories(s("tree/a/b"));
  std::ofstream(s("tree/a/b/f1")) << "one";
  std::ofstream(s("tree/f2")) << "twelve bytes";
  std::ofstream(s("plain")) << "p";
  ASSERT_TRUE(mount()) << m_.out() << m_.err();

  EXPECT_EQ(sh("mkdir -p " + m("x/y/z")), 0);
  EXPECT_TRUE(fs::is_directory(s("x/y/z")));
  std::string listing = sh_out("ls -la " + mnt_);
  for (const char* name : {"x", "tree", "plain"}) EXPECT_NE(listing.find(name), std::string::npos) << listing;
  EXPECT_EQ(sh_out("stat -c %s " + m("tree/f2")), "12\n");

  EXPECT_EQ(sh("mv " + m("tree/f2") + " " + m("x/f2")), 0);
  EXPECT_TRUE(fs::exists(s("x/f2")));
  EXPECT_EQ(sh("mv " + m("x/y") + " " + m("y2")), 0);
  EXPECT_TRUE(fs::is_directory(s("y2/z")));
  EXPECT_EQ(sh("rm -r " + m("tree")), 0);
  EXPECT_FALSE(fs::exists(s("tree")));

  EXPECT_EQ(sh("ln -s some/target " + m("link")), 0);
  EXPECT_EQ(sh_out("readlink " + m("link")), "some/target\n");
  EXPECT_EQ(fs::read_symlink(s("link")), "some/target");

  EXPECT_EQ(sh("chmod 0640 " + m("plain")), 0);
  struct stat st{};
  ASSERT_EQ(stat(s("plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(sh("chown 1234:5678 " + m("plain")), 0);
  ASSERT_EQ(stat(s("plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(sh("touch -d '2020-01-02 03:04:05 UTC' " + m("plain")), 0);
  ASSERT_EQ(stat(s("plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1577934245);
  EXPECT_EQ(sh("df " + mnt_), 0);
  struct statvfs vfs{};
  EXPECT_EQ(statvfs(mnt_.c_str(), &vfs), 0);
  EXPECT_GT(vfs.f_blocks, 0u);

  struct Case {
    const char* what;
    std::function<int()> op;
    int err;
  } cases[] = {
      {"stat missing", [&] { return ::stat(m("missing").c_str(), &st); }, ENOENT},
      {"mkdir existing", [&] { return ::mkdir(m("x").c_str(), 0755); }, EEXIST},
      {"rmdir non-empty", [&] { return ::rmdir(m("x").c_str()); }, ENOTEMPTY},
      {"mkdir below a file", [&] { return ::mkdir(m("plain/d").c_str(), 0755); }, ENOTDIR},
      {"rmdir of a file", [&] { return ::rmdir(m("plain").c_str()); }, ENOTDIR},
      {"unlink of a directory", [&] { return ::unlink(m("x").c_str()); }, EISDIR},
      {"rename of a missing file", [&] { return ::rename(m("nope").c_str(), m("n2").c_str()); }, ENOENT},
      {"symlink over an entry", [&] { return ::symlink("t", m("plain").c_str()); }, EEXIST},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.op(), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what << ": " << strerror(errno);
  }

  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Inode numbers are the server's, and stay the same when the kernel forgets
// its nodes and looks them up again (tar, rsync and find -inum rely on it).
TEST_F(MountTest, InodeNumbersAreTheServersAndSurviveDroppedCaches) {
  start_server(vvtest::ip(193));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  ASSERT_EQ(sh("mkdir -p " + m("a/b/c") + " && touch " + m("a/b/c/f")), 0);
  const char* names[] = {"a", "a/b", "a/b/c", "a/b/c/f"};
  auto inodes = [&](const std::function<std::string(const std::string&)>& where) {
    std::vector<ino_t> out;
    for (const char* name : names) {
      struct stat st{};
      EXPECT_EQ(stat(where(name).c_str(), &st), 0) << name;
      out.push_back(st.st_ino);
    }
    return out;
  };
  auto on_mount = [&](const std::string& rel) { return m(rel); };
  const std::vector<ino_t> server = inodes([&](const std::string& rel) { return s(rel); });
  const std::vector<ino_t> before = inodes(on_mount);
  EXPECT_EQ(before, server);
  // A listing gives the same numbers.
  EXPECT_EQ(sh_out("ls -i " + m("a/b/c")), std::to_string(server[3]) + " f\n");
  ASSERT_EQ(sh("sync; echo 2 > /proc/sys/vm/drop_caches"), 0);
  EXPECT_EQ(inodes(on_mount), before);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// A second mount on a live mount is refused with what is there and how to
// unmount it, not as a directory with files in it.
TEST_F(MountTest, ASecondMountOnALiveMountSaysItIsMounted) {
  start_server(vvtest::ip(194));
  std::ofstream(s("f")) << "x";
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  // Not through a vvtest::Mount: it would take the first mount for its own.
  // Bounded in case it did mount.
  const std::string out = sh_out("timeout 120 " + std::string(vvtest::daemon_path()) + " -f -o credentials=" +
                                 creds("alice", "secret") + " " + addr_ + ":s1 " + mnt_ + " 2>/dev/null");
  EXPECT_EQ(out, "Failed to initialize VevereZU: Cannot mount at " + mnt_ +
                              ": something is already mounted there (fusermount -u " + mnt_ + ", or umount " + mnt_ +
                              ", unmounts it).\n\n");
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// As on a local file system, what is made below a set-group-id directory
// takes the directory's group (a new directory its set-group-id bit too);
// elsewhere the maker's group.
TEST_F(MountTest, NewEntriesBelowASetGroupIdDirectoryTakeItsGroup) {
  start_server(vvtest::ip(107));
  fs::create_directories(s("shared"));
  ASSERT_EQ(chown(s("shared").c_str(), 0, 4321), 0);
  ASSERT_EQ(chmod(s("shared").c_str(), 02775), 0);
  ASSERT_TRUE(mount()) << m_.out() << m_.err();

  auto make_file = [](const std::string& p) {
    int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    return fd < 0 ? -1 : ::close(fd);
  };
  auto make_dir = [](const std::string& p) { return ::mkdir(p.c_str(), 0755); };
  struct Case {
    const char* rel;
    std::function<int(const std::string&)> make;
    gid_t gid;
    mode_t setgid;
  } cases[] = {
      {"shared/dir", make_dir, 4321, S_ISGID},
      {"shared/link", [](const std::string& p) { return ::symlink("target", p.c_str()); }, 4321, 0},
      {"shared/file", make_file, 4321, 0},
      {"shared/dir/deeper", make_dir, 4321, S_ISGID},
      {"own", make_dir, getgid(), 0},
      {"own-file", make_file, getgid(), 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.make(m(c.rel)), 0) << c.rel << ": " << strerror(errno);
    for (const std::string& path : {m(c.rel), s(c.rel)}) {
      struct stat st{};
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_gid, c.gid) << path;
      EXPECT_EQ(st.st_mode & S_ISGID, c.setgid) << path;
    }
  }
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

TEST_F(MountTest, FileDataIsRefusedCleanlyWithoutAPool) {
  start_server(vvtest::ip(101), "--no-pool");
  std::ofstream(s("old")) << "kept";
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  // Without a data path every open fails; a create that failed leaves no
  // file behind, so the same create fails the same way again, and a file
  // that existed keeps its bytes.
  struct Case {
    const char* name;
    int flags;
  } cases[] = {
      {"new", O_CREAT | O_WRONLY},
      {"new", O_CREAT | O_EXCL | O_RDWR},
      {"new", O_CREAT | O_EXCL | O_RDWR},
      {"old", O_CREAT | O_WRONLY},
      {"old", O_RDONLY},
  };
  for (const Case& c : cases) {
    errno = 0;
    int fd = ::open(m(c.name).c_str(), c.flags, 0644);
    EXPECT_EQ(fd, -1) << c.name << " " << c.flags;
    EXPECT_EQ(errno, EIO) << c.name << " " << c.flags << ": " << strerror(errno);
    if (fd >= 0) close(fd);
  }
  EXPECT_FALSE(fs::exists(s("new")));
  struct stat st{};
  EXPECT_EQ(::stat(m("new").c_str(), &st), -1);
  std::ifstream old(s("old"));
  std::string text;
  old >> text;
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  std::string log = log_text();
  EXPECT_NE(log.find("Failed to connect new session"), std::string::npos) << log;
  // The data connection reached the server's blob-store service: only its
  // Open was refused (the server runs without a pool).
  EXPECT_NE(log.find("bfst2_open() failed: Revireraz feature is not supported."), std::string::npos) << log;
}

// Listings carry "." and ".." like any local file system; and what the
// mount refuses, with the error each program sees (the README lists them).
TEST_F(MountTest, ListingsAndWhatTheMountRefuses) {
  start_server(vvtest::ip(106), "--no-pool");  // a file without data then opens with EIO
  fs::create_directories(s("sub"));
  std::ofstream(s("plain")) << "p";
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_EQ(sh_out("ls -a1 " + mnt_), ".\n..\nplain\nsub\n");
  EXPECT_EQ(sh_out("ls -a1 " + m("sub")), ".\n..\n");

  struct stat st {};
  const struct {
    const char* what;
    std::function<int()> op;
    int err;
  } cases[] = {
      {"hard link", [&] { return ::link(m("plain").c_str(), m("hard").c_str()); }, EPERM},
      {"fifo", [&] { return ::mkfifo(m("fifo").c_str(), 0644); }, ENOSYS},
      {"device node", [&] { return ::mknod(m("null").c_str(), S_IFCHR | 0644, makedev(1, 3)); }, ENOSYS},
      {"set attribute", [&] { return ::setxattr(m("plain").c_str(), "user.x", "1", 1, 0); }, ENOTSUP},
      {"get attribute", [&] { return static_cast<int>(::getxattr(m("plain").c_str(), "user.x", nullptr, 0)); },
       ENOTSUP},
      {"list attributes", [&] { return static_cast<int>(::listxattr(m("plain").c_str(), nullptr, 0)); }, ENOTSUP},
      {"rename without replacing",
       [&] { return ::renameat2(AT_FDCWD, m("plain").c_str(), AT_FDCWD, m("p2").c_str(), RENAME_NOREPLACE); },
       EINVAL},
      {"open for reading", [&] { return ::open(m("plain").c_str(), O_RDONLY); }, EIO},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.op(), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what << ": " << strerror(errno);
  }
  EXPECT_EQ(::stat(m("plain").c_str(), &st), 0) << "nothing above harmed the file";
  EXPECT_FALSE(fs::exists(s("hard")) || fs::exists(s("fifo")) || fs::exists(s("null")) || fs::exists(s("p2")));
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

TEST_F(MountTest, StartupFailuresAndPasswordStdout) {
  start_server(vvtest::ip(102));
  EXPECT_FALSE(mount("nosuch"));
  EXPECT_EQ(m_.wait_exit(), 1);
  EXPECT_EQ(m_.out(),
            "Failed to initialize VevereZU: Authenticated to server " + addr_ +
                " but could not access share nosuch: " + std::string(strerror(ENOENT)) + ".\n");

  vvtest::Mount wrong;
  EXPECT_FALSE(wrong.start({"-o", "credentials=" + creds("alice", "wrong"), addr_ + ":s1", mnt_},
                           mnt_, home_.path()));
  EXPECT_EQ(wrong.wait_exit(), 1);
  EXPECT_EQ(wrong.out().rfind("Failed to initialize VevereZU: Authentication to server " + addr_ +
                                  ", username alice failed: ",
                              0),
            0u)
      << wrong.out();

  ASSERT_TRUE(m_.start({"-o", "password_stdin=alice,password_stdout", addr_ + ":s1", mnt_}, mnt_,
                       home_.path(), "secret\n"));
  EXPECT_EQ(m_.out(), "OK\n");
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

TEST_F(MountTest, EncryptedPasswordMountsAndUndecryptableOneIsUsedAsWritten) {
  start_server(vvtest::ip(103), "--no-pool");  // logins only: no pool to close and open at the restart
  std::string enc = encrypt_password_builtin("secret", 6);
  ASSERT_TRUE(mount("s1", enc)) << m_.out() << m_.err();
  EXPECT_TRUE(fs::is_directory(mnt_));
  EXPECT_EQ(m_.unmount(), 0) << m_.err();

  // A password that only looks encrypted is sent as it stands.
  vvtest::write_users(root_, "alice:secret\nbob:Enc:not-really\n");
  server_->proc.stop();
  ASSERT_TRUE(server_->proc.start(addr_, root_, "--no-pool"));
  fs::create_directories(home_.path() + "/.config/veverezu");
  std::ofstream(home_.path() + "/.config/veverezu/OrvantaPlugin.conf") << "DEBUG_LEVEL=INFO\n";
  ASSERT_TRUE(m_.start({"-o", "credentials=" + creds("bob", "Enc:not-really"), addr_ + ":s1", mnt_},
                       mnt_, home_.path()))
      << m_.out() << m_.err();
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  std::string log = log_text();
  EXPECT_NE(log.find("Password could not be decrypted, using as-is. "), std::string::npos) << log;
  EXPECT_EQ(log.find("not-really"), std::string::npos);  // never the password itself
}

TEST_F(MountTest, ServerRestartUnderTheMount) {
  start_server(vvtest::ip(104));
  fs::create_directories(home_.path() + "/.config/veverezu");
  std::ofstream(home_.path() + "/.config/veverezu/OrvantaPlugin.conf") << "DEBUG_LEVEL=TRACE\n";
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_EQ(::mkdir(m("before").c_str(), 0755), 0);
  server_->proc.stop();
  ASSERT_TRUE(server_->proc.start(addr_, root_));
  struct stat st{};
  // The first request meets the dead session, reconnects and is retried.
  EXPECT_EQ(::stat(m("before").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(::mkdir(m("after").c_str(), 0755), 0) << strerror(errno);
  EXPECT_TRUE(fs::is_directory(s("after")));
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  std::string log = log_text();
  for (const char* line : {"Invalidating all file handles before reconnecting.\n",
                           "ENTER dlv_getattr: path '/before'\n", "EXIT dlv_getattr: rc 0 \n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// An open may be the first request after a restart (here the kernel keeps
// names and attributes for a minute, so nothing else reaches the daemon
// first): it reconnects and tries once more, as other requests do.
TEST_F(MountTest, AnOpenFirstAfterARestartReconnects) {
  start_server(vvtest::ip(108));
  ASSERT_TRUE(m_.start({"-o", "credentials=" + creds("alice", "secret") +
                                  ",entry_timeout=60,attr_timeout=60,negative_timeout=60",
                        addr_ + ":s1", mnt_},
                       mnt_, home_.path()))
      << m_.out() << m_.err();
  auto write_file = [&](const char* rel, int extra, const std::string& bytes) {
    int fd = ::open(m(rel).c_str(), O_CREAT | O_WRONLY | extra, 0644);
    if (fd < 0) return errno;
    int err = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
  };
  ASSERT_EQ(write_file("old", 0, "kept"), 0);
  struct Case {
    const char* what;
    std::function<int()> op;
  } cases[] = {
      {"read an existing file", [&] { return sh_out("cat " + m("old")) == "kept" ? 0 : EIO; }},
      {"create a file", [&] { return write_file("made", 0, "made"); }},
      {"truncate and write it", [&] { return write_file("made", O_TRUNC, "new"); }},
  };
  struct stat st{};
  for (const Case& c : cases) {
    // Names looked up now stay cached, present or missing.
    for (const char* rel : {"old", "made"}) (void)::stat(m(rel).c_str(), &st);
    server_->proc.kill_hard();
    ASSERT_TRUE(server_->proc.start(addr_, root_)) << server_->proc.output();
    EXPECT_EQ(c.op(), 0) << c.what << "\ndaemon log:\n" << log_text() << "\nserver:\n" << server_->proc.output();
  }
  EXPECT_EQ(sh_out("cat " + m("made")), "new");
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// A descriptor held open while the server is killed and started again
// (here by the holder, so the new server inherits it), then closed: nothing
// may keep the mount busy afterwards, and the name answers a stat at once,
// even while the stale handle still waits for its release.
TEST_F(MountTest, AFileHeldAcrossARestartIsLetGoAtItsClose) {
  start_server(vvtest::ip(110));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  {
    int fd = ::open(m("w").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ASSERT_EQ(::close(fd), 0);
  }
  struct Case {
    const char* what;
    int flags;
  } cases[] = {
      {"read-only", O_RDONLY},
      {"written before the restart", O_WRONLY},
  };
  for (const Case& c : cases) {
    int fd = ::open(m("w").c_str(), c.flags);
    ASSERT_GE(fd, 0) << c.what << ": " << strerror(errno);
    if (c.flags != O_RDONLY) {
      EXPECT_EQ(::pwrite(fd, "x", 1, 0), 1) << c.what;
    }
    server_->proc.kill_hard();
    ASSERT_TRUE(server_->proc.start(addr_, root_)) << server_->proc.output();
    (void)::close(fd);  // its bytes may be lost with the server; the close may say so
    struct stat st{};
    EXPECT_EQ(::stat(m("w").c_str(), &st), 0) << c.what << ": " << strerror(errno);
  }
  EXPECT_EQ(m_.unmount(), 0) << m_.err() << "\ndaemon log:\n" << log_text();
  EXPECT_FALSE(vvtest::is_mounted(mnt_));
}

TEST_F(MountTest, FailurePointAttribute) {
  start_server(vvtest::ip(105));
  fs::create_directories(s("sub"));
  const char* kName = "system.dlv_failure_point";
  auto set = [&](const std::string& path, const char* name, const std::string& value) {
    errno = 0;
    return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0 ? 0 : errno;
  };
  // Without a library nothing can be cleared.
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_EQ(set(mnt_, kName, "clear-last-active"), EOPNOTSUPP);
  EXPECT_EQ(set(mnt_, kName, "add-active x"), EOPNOTSUPP);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  EXPECT_NE(log_text().find("Error 38 attempting to clear failure point.\n"), std::string::npos);

  std::string record = home_.path() + "/fp.record";
  setenv("VV_FAILURE_POINT_RECORD", record.c_str(), 1);
  ASSERT_TRUE(m_.start({"-o", "credentials=" + creds("alice", "secret"), "-o",
                        std::string("libfailurepoint=") + VV_FP_LIB, addr_ + ":s1", mnt_},
                       mnt_, home_.path()))
      << m_.out() << m_.err();
  unsetenv("VV_FAILURE_POINT_RECORD");
  struct Case {
    std::string path;
    const char* name;
    std::string value;
    int err;
  } cases[] = {
      {mnt_, kName, "add-active pgnbfst_hold_tag_post:once", 0},
      {mnt_, kName, "clear-last-active", 0},
      {mnt_, kName, "bogus x", EINVAL},
      {m("sub"), kName, "clear-last-active", EOPNOTSUPP},
      {mnt_, "user.other", "x", EOPNOTSUPP},
  };
  for (const Case& c : cases) EXPECT_EQ(set(c.path, c.name, c.value), c.err) << c.value;
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  std::ifstream in(record);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(),
            "register pgnbfst_hold_tag_post\nadd pgnbfst_hold_tag_post:once\nclear\n");
}

// Times through the mount: each combination of a given time, UTIME_NOW and
// UTIME_OMIT changes exactly the times asked for, on files, directories and
// symbolic links (the link itself), as the mount and the server's disk show.
TEST_F(MountTest, EachTimeIsChangedOnlyWhenAsked) {
  start_server(vvtest::ip(116));
  std::ofstream(s("f")) << "x";
  fs::create_directories(s("d"));
  fs::create_symlink("f", s("l"));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();

  const timespec kA{1900000000, 123456789};  // a given access time
  const timespec kM{1500000000, 987654321};  // a given modification time
  const timespec kNow{0, UTIME_NOW}, kOmit{0, UTIME_OMIT};
  const timespec kBase[2] = {{1000000000, 0}, {1100000000, 0}};
  struct Case {
    const char* what;
    timespec a, m;
  } cases[] = {
      {"atime only", kA, kOmit},     {"mtime only", kOmit, kM},     {"atime now", kNow, kOmit},
      {"mtime now", kOmit, kNow},    {"both given", kA, kM},        {"now and given", kNow, kM},
      {"given and now", kA, kNow},   {"both now", kNow, kNow},
  };
  // True when `got` is what `asked` makes of `before`: the same value, or
  // the server's clock between t0 and t1 for UTIME_NOW.
  auto matches = [](const timespec& got, const timespec& asked, const timespec& before, time_t t0, time_t t1) {
    if (asked.tv_nsec == UTIME_OMIT) return got.tv_sec == before.tv_sec && got.tv_nsec == before.tv_nsec;
    if (asked.tv_nsec == UTIME_NOW) return got.tv_sec >= t0 && got.tv_sec <= t1;
    return got.tv_sec == asked.tv_sec && got.tv_nsec == asked.tv_nsec;
  };
  for (const char* name : {"f", "d", "l"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      ASSERT_EQ(utimensat(AT_FDCWD, s(name).c_str(), kBase, AT_SYMLINK_NOFOLLOW), 0);
      time_t t0 = time(nullptr);
      const timespec ts[2] = {c.a, c.m};
      ASSERT_EQ(utimensat(AT_FDCWD, m(name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << strerror(errno);
      time_t t1 = time(nullptr) + 1;
      struct stat on_mount{}, on_disk{};
      ASSERT_EQ(lstat(m(name).c_str(), &on_mount), 0);
      ASSERT_EQ(lstat(s(name).c_str(), &on_disk), 0);
      for (const struct stat* st : {&on_mount, &on_disk}) {
        const char* where = st == &on_mount ? "mount" : "disk";
        EXPECT_TRUE(matches(st->st_atim, c.a, kBase[0], t0, t1)) << where << " atime " << st->st_atim.tv_sec;
        EXPECT_TRUE(matches(st->st_mtim, c.m, kBase[1], t0, t1)) << where << " mtime " << st->st_mtim.tv_sec;
      }
    }
  }
  // The same through touch.
  ASSERT_EQ(utimensat(AT_FDCWD, s("f").c_str(), kBase, 0), 0);
  EXPECT_EQ(sh("touch -a -d @1900000000 " + m("f")), 0);
  struct stat st{};
  ASSERT_EQ(stat(s("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1900000000);
  EXPECT_EQ(st.st_mtim.tv_sec, kBase[1].tv_sec);
  EXPECT_EQ(sh("touch -m -d @1600000000 " + m("f")), 0);
  ASSERT_EQ(stat(s("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1900000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// TCP_NODELAY of a process's TCP socket that `pick` chooses by its local
// and peer address; -1 when there is none.
int nodelay_of(pid_t pid, const std::function<bool(const sockaddr_in&, const sockaddr_in&)>& pick) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    int target = std::atoi(e.path().filename().c_str());
    int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    int v = 0;
    socklen_t vl = sizeof v;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0 && local.sin_family == AF_INET &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 && pick(local, peer) &&
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &vl) == 0) {
      found = v != 0 ? 1 : 0;
    }
    close(fd);
    if (found >= 0) break;
  }
  close(pidfd);
  return found;
}

// Nagle's algorithm is off on both ends of the MI connection unless the
// configuration turns it back on.
TEST_F(MountTest, NagleIsOffUnlessConfiguredOn) {
  start_server(vvtest::ip(117));
  in_addr server{};
  inet_pton(AF_INET, addr_.c_str(), &server);
  auto daemon_side = [&](const sockaddr_in&, const sockaddr_in& peer) {
    return ntohs(peer.sin_port) == 10002 && peer.sin_addr.s_addr == server.s_addr;
  };
  auto server_side = [&](const sockaddr_in& local, const sockaddr_in&) {
    return ntohs(local.sin_port) == 10002 && local.sin_addr.s_addr == server.s_addr;
  };
  struct Case {
    const char* conf;  // the daemon's configuration file, or none
    const char* server_option;
    int want;
  } cases[] = {
      {nullptr, "", 1},
      {"TCP_NODELAY=1\n", "--tcp-nodelay on", 1},
      {"TCP_NODELAY=0\n", "--tcp-nodelay off", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf ? c.conf : "no configuration");
    fs::remove_all(home_.path() + "/.config");
    if (c.conf != nullptr) {
      fs::create_directories(home_.path() + "/.config/veverezu");
      std::ofstream(home_.path() + "/.config/veverezu/OrvantaPlugin.conf") << c.conf;
    }
    server_->proc.stop();
    ASSERT_TRUE(server_->proc.start(addr_, root_, c.server_option));
    ASSERT_TRUE(mount()) << m_.out() << m_.err();
    EXPECT_EQ(nodelay_of(m_.pid(), daemon_side), c.want);
    EXPECT_EQ(nodelay_of(server_->proc.pid(), server_side), c.want);
    EXPECT_EQ(m_.unmount(), 0) << m_.err();
  }
}

// With another address holding all the unauthenticated connections it may,
// the mount still reconnects after a server restart and logs in.
TEST_F(MountTest, ReconnectsWhileAnotherAddressHoldsSilentSockets) {
  start_server(vvtest::ip(118));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_EQ(::mkdir(m("before").c_str(), 0755), 0);
  server_->proc.stop();
  ASSERT_TRUE(server_->proc.start(addr_, root_));
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    int fd = vvtest::raw_connect(addr_, vvtest::ip(119));
    xcomm_hdr_t ans;
    if (fd >= 0 && vvtest::raw_negotiate(fd, &ans)) {
      silent.push_back(fd);
    } else if (fd >= 0) {
      close(fd);
    }
  }
  EXPECT_EQ(silent.size(), 16u);
  struct stat st{};
  EXPECT_EQ(::stat(m("before").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(::mkdir(m("after").c_str(), 0755), 0) << strerror(errno);
  EXPECT_TRUE(fs::is_directory(s("after")));
  for (int fd : silent) close(fd);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

}  // namespace
