// End-to-end: the daemon mounts a share of a real ombrind through FUSE and
// the usual tools work on it. Each test has its own server address, data
// root, home directory and mount point, and always unmounts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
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
#include "tests/mount_fixture.h"
#include "tests/ombrind_fixture.h"

namespace fs = std::filesystem;

namespace {

int sh(const std::string& cmd) {
  int rc = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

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
  void start_server(const std::string& addr) {
    addr_ = addr;
    server_ = std::make_unique<vvtest::Server>(addr);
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

  EXPECT_EQ(m_.unmount(), 0);
}

TEST_F(MountTest, FileDataIsRefusedCleanlyWithoutTheDataPath) {
  start_server(vvtest::ip(101));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  errno = 0;
  int fd = ::open(m("new").c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EIO);
  if (fd >= 0) close(fd);
  EXPECT_EQ(m_.unmount(), 0);
  std::string log = log_text();
  EXPECT_NE(log.find("Failed to connect new session"), std::string::npos) << log;
}

// Listings carry "." and ".." like any local file system; and what the
// mount refuses, with the error each program sees (the README lists them).
TEST_F(MountTest, ListingsAndWhatTheMountRefuses) {
  start_server(vvtest::ip(106));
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
  EXPECT_EQ(m_.unmount(), 0);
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
  EXPECT_EQ(m_.unmount(), 0);
}

TEST_F(MountTest, EncryptedPasswordMountsAndUndecryptableOneIsUsedAsWritten) {
  start_server(vvtest::ip(103));
  std::string enc = encrypt_password_builtin("secret", 6);
  ASSERT_TRUE(mount("s1", enc)) << m_.out() << m_.err();
  EXPECT_TRUE(fs::is_directory(mnt_));
  EXPECT_EQ(m_.unmount(), 0);

  // A password that only looks encrypted is sent as it stands.
  vvtest::write_users(root_, "alice:secret\nbob:Enc:not-really\n");
  server_->proc.stop();
  ASSERT_TRUE(server_->proc.start(addr_, root_));
  fs::create_directories(home_.path() + "/.config/veverezu");
  std::ofstream(home_.path() + "/.config/veverezu/OrvantaPlugin.conf") << "DEBUG_LEVEL=INFO\n";
  ASSERT_TRUE(m_.start({"-o", "credentials=" + creds("bob", "Enc:not-really"), addr_ + ":s1", mnt_},
                       mnt_, home_.path()))
      << m_.out() << m_.err();
  EXPECT_EQ(m_.unmount(), 0);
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
  EXPECT_EQ(m_.unmount(), 0);
  std::string log = log_text();
  for (const char* line : {"Invalidating all file handles before reconnecting.\n",
                           "ENTER dlv_getattr: path '/before'\n", "EXIT dlv_getattr: rc 0 \n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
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
  EXPECT_EQ(m_.unmount(), 0);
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
  EXPECT_EQ(m_.unmount(), 0);
  std::ifstream in(record);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(),
            "register pgnbfst_hold_tag_post\nadd pgnbfst_hold_tag_post:once\nclear\n");
}

}  // namespace
