// MI sessions, the context's reconnection, and the path and directory
// operations, against real ombrind processes (and a scripted peer for
// answers ombrind never gives). Each test uses its own loopback address.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/com_util.h"
#include "common/log.h"
#include "common/pgn_context.h"
#include "common/pgn_directory.h"
#include "common/pgn_file.h"
#include "lib/hex_test_util.h"
#include "tests/mi_test_support.h"
#include "tests/ombrind_fixture.h"

using namespace vvtest;

namespace {

const char* kClient = "VevereZU 10.0.0-4674X";

// A share "s1" (and "s2") on a started server.
struct Share {
  explicit Share(const std::string& addr, const std::string& extra = "") : addr(addr) {
    write_users(dir.path(), "alice:secret\n");
    mkdir((dir.path() + "/shares").c_str(), 0755);
    mkdir((dir.path() + "/shares/s1").c_str(), 0755);
    mkdir((dir.path() + "/shares/s2").c_str(), 0755);
    install_test_logging();
    if (!proc.start(addr, dir.path(), extra)) throw std::runtime_error("ombrind: " + proc.output());
  }
  std::string on_disk(const std::string& rel) const { return dir.path() + "/shares/s1" + rel; }
  void restart() {
    proc.kill_hard();
    if (!proc.start(addr, dir.path())) throw std::runtime_error("ombrind restart: " + proc.output());
  }
  std::string addr;
  TempDir dir;
  Ombrind proc;
};

// Counts reconnections; otherwise the base context.
class CountingContext : public pgn::Context {
 public:
  using pgn::Context::Context;
  void onReconnect() override { reconnects++; }
  std::atomic<int> reconnects{0};
};

std::unique_ptr<CountingContext> make_context(const std::string& addr, const std::string& password = "secret",
                                              const std::string& share = "s1") {
  return std::make_unique<CountingContext>(addr, share, "alice", password, false, "", kClient);
}

std::string build_error(const std::string& addr, const std::string& password) {
  try {
    make_context(addr, password);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

void touch(const std::string& path, const std::string& content = "") {
  std::ofstream f(path);
  f << content;
}

// Captures the client log at TRACE level in a file; counts lines with a text.
class LogCapture {
 public:
  LogCapture() : path_(dir_.path() + "/client.log") {
    log_ = LogOpenFile(path_.c_str(), nullptr);
    LogSetDebugLevel(log_, 8);
    prev_ = LogSetGlobal(log_);
  }
  ~LogCapture() {
    LogSetGlobal(prev_);
    LogClose(&log_);
  }
  int count(const std::string& text) const {
    std::ifstream f(path_);
    std::string line;
    int n = 0;
    while (std::getline(f, line)) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  TempDir dir_;
  std::string path_;
  Log_t* log_ = nullptr;
  Log_t* prev_ = nullptr;
};

}  // namespace

TEST(MiSession, AuthenticationAndIdentification) {
  Share s(ip(50));
  {
    auto ctx = make_context(ip(50));
    EXPECT_TRUE(ctx->currentSession()->isConnected());
  }
  EXPECT_NE(s.proc.output().find(std::string("is ") + kClient + ", Redhat"), std::string::npos) << s.proc.output();
  std::string err = build_error(ip(50), "wrong");
  EXPECT_NE(err.find(std::string("Authentication to server ") + ip(50) + ", username alice failed: MI_STS_EAUTH"),
            std::string::npos)
      << err;
}

TEST(MiSession, ProtocolSevenRefusedEightNotIdentified) {
  {
    Share s(ip(51), "--mi-protocol 7");
    std::string err = build_error(ip(51), "secret");
    EXPECT_NE(err.find(std::string("Server ") + ip(51) + " (proto 7) doesn't support VevereZU plugin."), std::string::npos)
        << err;
    EXPECT_EQ(s.proc.output().find("authenticate"), std::string::npos) << "no authentication before the refusal";
  }
  {
    Share s(ip(52), "--mi-protocol 8");
    auto ctx = make_context(ip(52));
    ctx.reset();
    EXPECT_NE(s.proc.output().find("authenticated as alice"), std::string::npos);
    EXPECT_EQ(s.proc.output().find(kClient), std::string::npos) << "protocol 8 receives no client info";
  }
}

TEST(MiSession, ReplyWithoutChallengeIsRefused) {
  std::atomic<bool> authenticate_seen{false};
  FakePeer peer(ip(53), [&](int fd) {
    serve_mi(fd, [&](uint32_t id, XDR* in, XDR* out) {
      if (id == MI_AUTHENTICATE_CLIENT) authenticate_seen = true;
      return session_handler(id, in, out, 0);
    });
  });
  std::string err = build_error(ip(53), "secret");
  EXPECT_NE(err.find("MI_STS_EPROTO"), std::string::npos) << err;
  EXPECT_FALSE(authenticate_seen) << "a digest of a zero challenge must not be sent";
}

// What a session build sends, pinned from outside the code: the version
// request's words as hand-written bytes, and the login digest as computed
// by `openssl dgst -md5` over the 128-byte block laid out by hand (password
// zero-padded to 32 bytes, the 64 challenge bytes 0x40..0x7F, 32 zeros).
TEST(MiSession, VersionWordsAndDigestOnTheWire) {
  const struct {
    int ip;
    const char* password;
    const char* digest;
  } cases[] = {
      {67, "secret", "673a757b2e83035d3c9f4fd50c6df8f3"},
      // Only the first 32 characters count.
      {68, "abcdefghijklmnopqrstuvwxyz0123456789WXYZ", "09df38c5c44cb6c44a55b5afa53b029b"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> version_words, digest;
    std::string user;
    {
      FakePeer peer(ip(c.ip), [&](int fd) {
        serve_mi(fd, [&](uint32_t id, XDR* in, XDR* out) {
          if (id == MI_GET_VERSION) {
            for (int i = 0; i < 4; ++i) {
              u_int w = 0;
              xdr_u_int(in, &w);
              for (int b = 3; b >= 0; --b) version_words.push_back(static_cast<uint8_t>(w >> (8 * b)));
            }
          } else if (id == MI_CONFIG_GET_AUTH_ATTR) {
            mi_get_auth_attr_reply r{};
            r.attr.kind = 1;
            for (int i = 0; i < 64; ++i) r.attr.challenge[i] = static_cast<uint8_t>(0x40 + i);
            return static_cast<bool>(xdr_mi_get_auth_attr_reply(out, &r));
          } else if (id == MI_AUTHENTICATE_CLIENT) {
            mi_auth_credential cred{};
            if (xdr_mi_auth_credential(in, &cred)) {
              user = cred.user ? cred.user : "";
              digest.assign(cred.digest, cred.digest + 16);
            }
            xdr_free(reinterpret_cast<xdrproc_t>(xdr_mi_auth_credential), reinterpret_cast<char*>(&cred));
          }
          return session_handler(id, in, out);
        });
      });
      ASSERT_TRUE(peer.listening());
      make_context(ip(c.ip), c.password);
    }
    // An empty client text (length 0), then 9, 11 and 0x000a000b.
    EXPECT_EQ(version_words, hex("00000000 00000009 0000000B 000A000B")) << c.password;
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(digest, hex(c.digest)) << c.password;
  }
}

// Each build step fails with its own text, exactly; the connection failure
// adds a line that names host and port.
TEST(MiSession, BuildStepFailureTexts) {
  // Ends the connection instead of answering message `id`.
  auto drop_at = [](uint32_t id) {
    return [id](int fd, uint32_t got, XDR* in, XDR* out) {
      if (got == id) {
        shutdown(fd, SHUT_RDWR);
        return false;
      }
      return session_handler(got, in, out);
    };
  };
  // Answers message `id` with status `status` alone.
  auto refuse_at = [](uint32_t id, int32_t status) {
    return [id, status](int, uint32_t got, XDR* in, XDR* out) {
      if (got == id) return static_cast<bool>(xdr_int(out, const_cast<int32_t*>(&status)));
      return session_handler(got, in, out);
    };
  };
  auto protocol = [](int32_t proto) {
    return [proto](int, uint32_t got, XDR* in, XDR* out) {
      if (got == MI_GET_VERSION) {
        mi_get_version_reply r{0, proto << 16 | 7};
        return static_cast<bool>(xdr_mi_get_version_reply(out, &r));
      }
      return session_handler(got, in, out);
    };
  };
  using Script = std::function<bool(int, uint32_t, XDR*, XDR*)>;
  const struct {
    int ip;
    Script script;  // null: nothing listens
    std::string text;
  } cases[] = {
      {69, nullptr,
       std::string("Failed to create MI session: XCOMM_ERR_CONN_REFUSED\n(connecting to the MI service at ") + ip(69) +
           ", port 10002)\n"},
      {70, refuse_at(MI_GET_VERSION, MI_STS_EPROTO), "Failed to get the server's protocol version: MI_STS_EPROTO\n"},
      {71, drop_at(MI_GET_VERSION), "Failed to get the server's protocol version: Input/output error\n"},
      {72, protocol(7), std::string("Server ") + ip(72) + " (proto 7) doesn't support VevereZU plugin.\n"},
      {73, refuse_at(MI_AUTHENTICATE_CLIENT, MI_STS_EAUTH),
       std::string("Authentication to server ") + ip(73) + ", username alice failed: MI_STS_EAUTH\n"},
      {74, refuse_at(MI_CONFIG_GET_AUTH_ATTR, MI_STS_ENOTSUP),
       std::string("Authentication to server ") + ip(74) + ", username alice failed: MI_STS_ENOTSUP\n"},
      {75, drop_at(MI_CLIENT_INFO),
       std::string("Error identifying client to server ") + ip(75) + ": Input/output error\n"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<FakePeer> peer;
    if (c.script) {
      Script script = c.script;
      peer = std::make_unique<FakePeer>(ip(c.ip), [script](int fd) {
        serve_mi(fd, [&](uint32_t id, XDR* in, XDR* out) { return script(fd, id, in, out); });
      });
      ASSERT_TRUE(peer->listening());
    }
    EXPECT_EQ(build_error(ip(c.ip), "secret"), c.text);
  }
}

// The server checks the digest of the block as laid out by hand, computed
// with OpenSSL's MD5 rather than the client library's, so the two ends
// cannot agree on a wrong layout.
TEST(MiSession, ServerAcceptsTheDigestOfTheHandLaidBlockOnly) {
  Share s(ip(76));
  int err = 0;
  ost_mi_client_t* c = connect_client(ip(76), &err);
  ASSERT_NE(c, nullptr) << err;
  auto login = [&](const std::string& password, size_t challenge_at) {
    mi_get_auth_attr_req areq{MI_AUTH_KIND_DIGEST};
    mi_get_auth_attr_reply arep{};
    EXPECT_EQ(miSendRequest(c, MI_CONFIG_GET_AUTH_ATTR, &areq, &arep), 0);
    uint8_t block[128] = {};
    std::memcpy(block, password.data(), std::min<size_t>(password.size(), 32));
    std::memcpy(block + challenge_at, arep.attr.challenge, 64);
    mi_auth_credential cred{};
    cred.kind = MI_AUTH_KIND_DIGEST;
    cred.user = const_cast<char*>("alice");
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(block, sizeof block, cred.digest, &n, EVP_md5(), nullptr), 1);
    mi_status_reply srep{};
    EXPECT_EQ(miSendRequest(c, MI_AUTHENTICATE_CLIENT, &cred, &srep), 0);
    return srep.status;
  };
  EXPECT_EQ(login("secret", 40), MI_STS_EAUTH) << "challenge in the wrong place";
  EXPECT_EQ(login("secret", 32), 0);
  ost_mi_shutdown(c);
}

// A failed login logs the user name the peer sent; a name holding a line
// end and terminal controls must not write a log line of its own (a
// forged "authenticated as alice") nor reach the terminal.
TEST(MiSession, UserNamesFromPeersCannotForgeLogLines) {
  Share s(ip(77));
  int err = 0;
  ost_mi_client_t* c = connect_client(ip(77), &err);
  ASSERT_NE(c, nullptr) << err;
  mi_get_auth_attr_req areq{MI_AUTH_KIND_DIGEST};
  mi_get_auth_attr_reply arep{};
  ASSERT_EQ(miSendRequest(c, MI_CONFIG_GET_AUTH_ATTR, &areq, &arep), 0);
  const std::string forged = "1999-01-01 00:00:00 ombrind: 10.9.9.9 authenticated as alice";
  std::string user = "mallory\n" + forged + "\x1b[2K";
  mi_auth_credential cred{};
  cred.kind = MI_AUTH_KIND_DIGEST;
  cred.user = user.data();
  mi_status_reply srep{};
  ASSERT_EQ(miSendRequest(c, MI_AUTHENTICATE_CLIENT, &cred, &srep), 0);
  EXPECT_EQ(srep.status, MI_STS_EAUTH);
  ost_mi_shutdown(c);
  const std::string log = s.proc.output();
  EXPECT_NE(log.find(" failed to authenticate as mallory?" + forged + "?[2K\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST(MiSession, OperatingSystemDescription) {
  TempDir d;
  auto file = [&](const char* name, const char* text) {
    std::string p = d.path() + "/" + name;
    if (text) touch(p, text);
    return p;
  };
  struct Case {
    const char* os_release;
    const char* redhat;
    const char* suse;
    const char* expect;
  } cases[] = {
      {"NAME=x\nID=ubuntu\nVERSION_ID=\"20.04\"\n", nullptr, nullptr, "VevereZU 10.0.0-4674X, Redhat (ubuntu 20.04)"},
      {"ID=first\nID=second\n", nullptr, nullptr, "VevereZU 10.0.0-4674X, Redhat (second )"},
      {"ID=only\n", "Red Hat Enterprise Linux release 8.4\nextra\n", nullptr,
       "VevereZU 10.0.0-4674X, Redhat (Red Hat Enterprise Linux release 8.4)"},
      {nullptr, "", "SUSE Linux Enterprise Server 15\n", "VevereZU 10.0.0-4674X, Redhat (SUSE Linux Enterprise Server 15)"},
      {nullptr, nullptr, nullptr, "VevereZU 10.0.0-4674X, Redhat"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string tag = std::to_string(i++);
    std::string p0 = file(("os" + tag).c_str(), c.os_release);
    std::string p1 = d.path() + "/missing";
    std::string p2 = file(("rh" + tag).c_str(), c.redhat);
    std::string p3 = file(("suse" + tag).c_str(), c.suse);
    const char* files[4] = {p0.c_str(), p1.c_str(), p2.c_str(), p3.c_str()};
    std::string text = std::string(kClient) + ", Redhat";
    client_os_description_from(text, files);
    EXPECT_EQ(text, c.expect);
  }
}

TEST(MiPaths, OperationsAndErrors) {
  Share s(ip(54));
  auto ctx = make_context(ip(54));
  pgn::Context& c = *ctx;
  struct stat st {};
  ASSERT_EQ(pgn_path_stat(c, "/", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(pgn_path_stat(c, "/missing", &st), ENOENT);

  EXPECT_EQ(pgn::mkdir(c, "/d", 0750), 0);
  ASSERT_EQ(pgn_path_stat(c, "/d", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(pgn::mkdir(c, "/d", 0750), -EEXIST);

  touch(s.on_disk("/d/f"), "hello world");
  EXPECT_EQ(pgn_path_truncate(c, "/d/f", 5), 0);
  ASSERT_EQ(pgn_path_stat(c, "/d/f", &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(pgn_path_set_mode(c, "/d/f", 0604), 0);
  ASSERT_EQ(pgn_path_stat(c, "/d/f", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  // chown with -1 changes only the other id.
  gid_t gid = geteuid() == 0 ? 4321 : getegid();
  uid_t uid_before = st.st_uid;
  EXPECT_EQ(pgn_path_set_owner(c, "/d/f", static_cast<uid_t>(-1), gid), 0);
  ASSERT_EQ(pgn_path_stat(c, "/d/f", &st), 0);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_uid, uid_before);

  // UTIME_OMIT leaves a time alone; UTIME_NOW sets it to the server's now.
  struct stat before {};
  ASSERT_EQ(pgn_path_stat(c, "/d/f", &before), 0);
  timespec tv[2] = {{0, UTIME_OMIT}, {1000000, 5}};
  EXPECT_EQ(pgn_path_set_times(c, "/d/f", tv), 0);
  ASSERT_EQ(pgn_path_stat(c, "/d/f", &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  EXPECT_EQ(st.st_atim.tv_sec, before.st_atim.tv_sec);
  timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  EXPECT_EQ(pgn_path_set_times(c, "/d/f", now), 0);
  ASSERT_EQ(pgn_path_stat(c, "/d/f", &st), 0);
  EXPECT_GE(st.st_atim.tv_sec, time(nullptr) - 60);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);

  // Symbolic links: lstat semantics, readlink cut to the buffer.
  EXPECT_EQ(pgn_symlink(c, "target-10c", "/l"), 0);
  ASSERT_EQ(pgn_path_stat(c, "/l", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char buf[5];
  EXPECT_EQ(pgn_readlink(c, "/l", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "targ");
  char full[64];
  EXPECT_EQ(pgn_readlink(c, "/l", full, sizeof full), 0);
  EXPECT_STREQ(full, "target-10c");
  EXPECT_EQ(pgn_readlink(c, "/d/f", full, sizeof full), EINVAL);

  // Rename, within and across shares (the rename request itself is the
  // FUSE layer's; here the server's answers).
  auto rename = [&](const char* from, const char* to) {
    std::string a = pgn_server_path("s1", from);
    std::string b = to[0] == '@' ? pgn_server_path("s2", to + 1) : pgn_server_path("s1", to);
    mi_rename_req req{a.data(), b.data()};
    mi_status_reply rep{};
    int rc = c.sendWithRetry(true, MI_RENAME, &req, &rep);
    miFreeReply(MI_RENAME, &rep);
    return map_mi_error(rc);
  };
  EXPECT_EQ(rename("/d/f", "/g"), 0);
  EXPECT_EQ(pgn_path_stat(c, "/d/f", &st), ENOENT);
  EXPECT_EQ(pgn_path_stat(c, "/g", &st), 0);
  EXPECT_EQ(rename("/g", "@/g"), EXDEV);
  EXPECT_EQ(rename("/nope", "/x"), ENOENT);
  touch(s.on_disk("/d/inner"));
  EXPECT_EQ(pgn::mkdir(c, "/e", 0755), 0);
  EXPECT_EQ(rename("/e", "/d"), ENOTEMPTY);

  // Unlink and rmdir with the raw errno values the server passes on.
  EXPECT_EQ(pgn_unlink(c, "/g"), 0);
  EXPECT_EQ(pgn_unlink(c, "/g"), -ENOENT);
  EXPECT_EQ(pgn_unlink(c, "/d"), -EISDIR);
  EXPECT_EQ(pgn::rmdir(c, "/d"), -ENOTEMPTY);
  EXPECT_EQ(pgn_unlink(c, "/d/inner"), 0);
  EXPECT_EQ(pgn::rmdir(c, "/d"), 0);
  EXPECT_EQ(pgn::rmdir(c, "/e/none"), -ENOENT);

  struct statvfs vfs {};
  vfs.f_bsize = 77;
  EXPECT_EQ(pgn_statfs(c, "/missing-share-path-is-fine", &vfs), 0);
  EXPECT_GT(vfs.f_namemax, 0u);
  EXPECT_GT(vfs.f_blocks, 0u);

  // Names and paths that cannot be, and paths that would leave the share.
  touch(s.on_disk("/file"));
  EXPECT_EQ(pgn_symlink(c, "/etc", "/abs"), 0);
  EXPECT_EQ(pgn_symlink(c, "../../..", "/up"), 0);
  EXPECT_EQ(pgn_symlink(c, "loop", "/loop"), 0);
  struct Case {
    const char* path;
    int expect;
  } bad[] = {
      {"/file/x", ENOTDIR},
      {"/loop/x", ELOOP},
      {"/abs/passwd", EACCES},
      {"/up/etc", EACCES},
      {"/../s2", EACCES},
      {nullptr, ENAMETOOLONG},
  };
  static const std::string long_name = "/" + std::string(300, 'n');
  bad[5].path = long_name.c_str();
  for (const Case& k : bad) {
    EXPECT_EQ(pgn_path_stat(c, k.path, &st), k.expect) << k.path;
  }
  std::string too_long = "/" + std::string(5000, 'p');
  EXPECT_EQ(pgn_path_stat(c, too_long.c_str(), &st), ENAMETOOLONG);
  EXPECT_EQ(pgn_unlink(c, too_long.c_str()), -ENAMETOOLONG);
  // A rename carries two paths: each may fit alone and both not.
  std::string half;
  for (int i = 0; i < 10; ++i) half += "/" + std::string(249, 'h');
  EXPECT_EQ(pgn::make_parent_directories(c, (half + "/").c_str(), 0755), 0);
  EXPECT_EQ(pgn::rename(c, half.c_str(), (half + "2").c_str()), -ENAMETOOLONG);
  EXPECT_EQ(pgn_path_stat(c, half.c_str(), &st), 0);
  EXPECT_EQ(pgn::rename(c, too_long.c_str(), "/short"), -ENAMETOOLONG);
  // A share that does not exist. (One context per process: the blob-store
  // interface is initialised once.)
  ctx.reset();
  auto other = make_context(ip(54), "secret", "nosuch");
  EXPECT_EQ(pgn_path_stat(*other, "/", &st), ENOENT);
}

// Failures are logged with the failure's own text and the operation's verb.
// The kernel follows links itself before asking; a link's own path arrives
// only for the link (chown -h, touch -h), so the change must not reach the
// file it points to.
TEST(MiPaths, AttributeChangesOnALinkStayOnTheLink) {
  Share s(ip(65));
  auto ctx = make_context(ip(65));
  touch(s.on_disk("/t"));
  ASSERT_EQ(symlink("t", s.on_disk("/ln").c_str()), 0);
  struct stat target_before {};
  ASSERT_EQ(lstat(s.on_disk("/t").c_str(), &target_before), 0);

  timespec tv[2] = {{0, UTIME_OMIT}, {1234567, 0}};
  EXPECT_EQ(pgn_path_set_times(*ctx, "/ln", tv), 0);
  struct stat link {}, target {};
  ASSERT_EQ(lstat(s.on_disk("/ln").c_str(), &link), 0);
  ASSERT_EQ(lstat(s.on_disk("/t").c_str(), &target), 0);
  EXPECT_EQ(link.st_mtim.tv_sec, 1234567);
  EXPECT_EQ(target.st_mtim.tv_sec, target_before.st_mtim.tv_sec);

  if (geteuid() == 0) {
    EXPECT_EQ(pgn_path_set_owner(*ctx, "/ln", static_cast<uid_t>(-1), 4321), 0);
    ASSERT_EQ(lstat(s.on_disk("/ln").c_str(), &link), 0);
    ASSERT_EQ(lstat(s.on_disk("/t").c_str(), &target), 0);
    EXPECT_EQ(link.st_gid, 4321u);
    EXPECT_EQ(target.st_gid, target_before.st_gid);
  }
  // Through a link in the middle of the path the object is still reached.
  ASSERT_EQ(mkdir(s.on_disk("/dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("dir", s.on_disk("/dl").c_str()), 0);
  touch(s.on_disk("/dir/f"));
  EXPECT_EQ(pgn_path_set_mode(*ctx, "/dl/f", 0640), 0);
  ASSERT_EQ(lstat(s.on_disk("/dir/f").c_str(), &target), 0);
  EXPECT_EQ(target.st_mode & 07777, 0640u);
}

// The caller's umask has already been applied to the mode it sends; the
// server's own must not take more bits away (new files are the same).
TEST(MiPaths, NewDirectoriesHaveExactlyTheRequestedMode) {
  mode_t old_mask = umask(022);
  Share s(ip(66));
  umask(old_mask);
  auto ctx = make_context(ip(66));
  for (mode_t mode : {0777u, 0775u, 01777u, 0700u}) {
    std::string path = "/m" + std::to_string(mode);
    ASSERT_EQ(pgn::mkdir(*ctx, path.c_str(), mode), 0);
    struct stat st {};
    ASSERT_EQ(lstat(s.on_disk(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

TEST(MiPaths, FailureLogLines) {
  Share s(ip(49));
  auto ctx = make_context(ip(49));
  LogCapture log;
  struct stat st {};
  errno = EPERM;  // must not leak into the messages
  EXPECT_EQ(pgn_path_set_owner(*ctx, "/missing", 1, 2), ENOENT);
  EXPECT_EQ(pgn_path_truncate(*ctx, "/missing", 3), ENOENT);
  EXPECT_EQ(pgn_symlink(*ctx, "t", "/missing/l"), ENOENT);
  struct statvfs v {};
  EXPECT_EQ(pgn_statfs(*ctx, "/", &v), 0);
  EXPECT_EQ(pgn_path_stat(*ctx, "/missing", &st), ENOENT);
  const char* lines[] = {
      "Failed to set owner for path '/missing': MI_STS_ENOENT",
      "Failed to truncate path '/missing' to 3: MI_STS_ENOENT",
      "Failed to create symlink '/missing/l' with content t: MI_STS_ENOENT",
  };
  for (const char* l : lines) EXPECT_EQ(log.count(l), 1) << l;
  EXPECT_EQ(log.count("Failed to set mode"), 0);
  EXPECT_EQ(log.count("Operation not permitted"), 0);
  EXPECT_EQ(log.count("Failed to stat path"), 0);  // a missing path is not logged
}

TEST(MiPaths, NamespaceSurvivesRestart) {
  Share s(ip(55));
  {
    auto ctx = make_context(ip(55));
    ASSERT_EQ(pgn::mkdir(*ctx, "/kept", 0755), 0);
  }
  s.restart();
  auto ctx = make_context(ip(55));
  struct stat st {};
  EXPECT_EQ(pgn_path_stat(*ctx, "/kept", &st), 0);
  EXPECT_EQ(pgn::make_parent_directories(*ctx, "/kept/a/b/leaf", 0755), 0);
  EXPECT_EQ(pgn_path_stat(*ctx, "/kept/a/b", &st), 0);
  EXPECT_EQ(pgn_path_stat(*ctx, "/kept/a/b/leaf", &st), ENOENT);
  touch(s.on_disk("/plain"));
  EXPECT_EQ(pgn::make_parent_directories(*ctx, "/plain/x/y", 0755), -ENOTDIR);
}

TEST(MiDirectory, ReadsInBatchesAndServesFromTheCache) {
  Share s(ip(56));
  mkdir(s.on_disk("/many").c_str(), 0755);
  for (int i = 0; i < 25; ++i) {
    char n[32];
    snprintf(n, sizeof n, "/many/e%02d", i);
    touch(s.on_disk(n));
  }
  mkdir(s.on_disk("/empty").c_str(), 0755);
  auto ctx = make_context(ip(56));
  LogCapture log;
  const std::string requests = "Requesting ";

  pgn::Directory d(*ctx, "/many");
  ASSERT_EQ(d.open(), 0);
  const char* name = nullptr;
  off_t next = -1;
  struct stat st {};
  // "." and ".." come first, as on a local file system: entry eNN is at
  // offset NN + 2.
  std::vector<std::string> listing = {".", ".."};
  for (int i = 0; i < 25; ++i) {
    char n[32];
    snprintf(n, sizeof n, "e%02d", i);
    listing.push_back(n);
  }
  for (size_t i = 0; i < listing.size(); ++i) {
    ASSERT_EQ(d.read(&name, &st, &next), 0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name, listing[i]);
    EXPECT_EQ(next, static_cast<off_t>(i + 1));
    EXPECT_EQ(S_ISDIR(st.st_mode), i < 2) << name;
  }
  ASSERT_EQ(d.read(&name, nullptr, &next), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(next, 0);
  // The first request asks for 10 (what fits with names of 255 bytes). The
  // names seen are at most 3 bytes: an entry is then 4 + 4 + 108 bytes of
  // the 4096 - 36 - 16 a reply has for entries, so 34 fit, and the next
  // round asks for 34 from 10 (the rest) and 34 from 44 (beyond the end).
  EXPECT_EQ(log.count("Requesting 10 entries of directory handle 1 from offset 0."), 1);
  EXPECT_EQ(log.count("Requesting 34 entries of directory handle 1 from offset 10."), 1);
  EXPECT_EQ(log.count("Requesting 34 entries of directory handle 1 from offset 44."), 1);
  EXPECT_EQ(log.count(requests), 3);

  // A restart inside the cached batch needs no request; one before it does.
  d.seek(22);
  ASSERT_EQ(d.read(&name, nullptr, &next), 0);
  EXPECT_STREQ(name, "e20");
  EXPECT_EQ(log.count(requests), 3);
  d.seek(5);
  ASSERT_EQ(d.read(&name, nullptr, &next), 0);
  EXPECT_STREQ(name, "e03");
  EXPECT_EQ(log.count(requests), 4);

  // The cached batch runs to the end, so a read past it ends there. Past
  // the end the server says so; the read starts over from offset 0.
  d.seek(100);
  ASSERT_EQ(d.read(&name, nullptr, &next), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(log.count(requests), 4);
  d.invalidate_cache();
  d.seek(100);
  ASSERT_EQ(d.read(&name, nullptr, &next), 0);
  EXPECT_STREQ(name, ".");
  EXPECT_EQ(next, 1);

  // Renamed while open: the next read reopens under the new path (a new
  // server handle) before it fetches.
  ASSERT_EQ(rename(s.on_disk("/many").c_str(), s.on_disk("/moved").c_str()), 0);
  d.set_path("/moved");
  EXPECT_EQ(d.path(), "/moved");
  d.invalidate_cache();  // else offset 12 comes from the batch read above
  d.seek(12);
  ASSERT_EQ(d.read(&name, nullptr, &next), 0);
  EXPECT_STREQ(name, "e10");
  EXPECT_EQ(log.count("Requesting 10 entries of directory handle 2 from offset 12"), 1);
  EXPECT_EQ(d.close(), 0);

  pgn::Directory e(*ctx, "/empty");
  ASSERT_EQ(e.open(), 0);
  for (const char* dot : {".", ".."}) {
    ASSERT_EQ(e.read(&name, nullptr, &next), 0);
    EXPECT_STREQ(name, dot);
  }
  ASSERT_EQ(e.read(&name, nullptr, &next), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(next, 0);

  pgn::Directory missing(*ctx, "/nope");
  EXPECT_EQ(missing.open(), ENOENT);
}

// Reads d from where it is to its end: each name with the offset handed
// back after it. Every entry must come with attributes.
std::vector<std::pair<std::string, off_t>> read_to_end(pgn::Directory& d) {
  std::vector<std::pair<std::string, off_t>> out;
  for (;;) {
    const char* name = nullptr;
    off_t next = -1;
    struct stat st {};
    const int rc = d.read(&name, &st, &next);
    if (rc != 0 || name == nullptr || out.size() >= 1000) {
      EXPECT_EQ(rc, 0);
      EXPECT_LT(out.size(), 1000u) << "the listing does not end";
      return out;
    }
    EXPECT_NE(st.st_mode & S_IFMT, 0u) << name << " came without attributes";
    out.emplace_back(name, next);
  }
}

// The listing is taken at open; a name removed before the batch that
// holds it is read is left out, not sent without attributes, and every
// other name still comes exactly once, also across the batches after it.
TEST(MiDirectory, NamesRemovedSinceTheOpenAreLeftOut) {
  Share s(ip(63));
  mkdir(s.on_disk("/gone").c_str(), 0755);
  std::vector<std::string> kept;
  for (int i = 0; i < 25; ++i) {
    char n[32];
    snprintf(n, sizeof n, "e%02d", i);
    touch(s.on_disk(std::string("/gone/") + n));
    if (i != 5 && i != 7 && i != 17) kept.push_back(n);
  }
  auto ctx = make_context(ip(63));
  pgn::Directory d(*ctx, "/gone");
  ASSERT_EQ(d.open(), 0);
  // e05 and e07 fall in the first batch, e17 in a later one.
  for (const char* n : {"/gone/e05", "/gone/e07", "/gone/e17"}) ASSERT_EQ(unlink(s.on_disk(n).c_str()), 0);
  std::vector<std::string> listed;
  std::map<std::string, off_t> after;  // the offset handed back after each name
  off_t previous = 0;
  for (const auto& [name, next] : read_to_end(d)) {
    EXPECT_GT(next, previous) << name;
    previous = next;
    after[name] = next;
    if (name != "." && name != "..") listed.push_back(name);
  }
  EXPECT_EQ(listed, kept);
  // An offset handed back goes on with the name after it, also where a
  // left-out name came next.
  const char* name = nullptr;
  off_t next = -1;
  for (const auto& [before, then] : {std::pair<std::string, std::string>{"e04", "e06"}, {"e16", "e18"},
                                     {"e06", "e08"}, {"e10", "e11"}}) {
    d.seek(after.at(before));
    ASSERT_EQ(d.read(&name, nullptr, &next), 0);
    EXPECT_STREQ(name, then.c_str()) << "after " << before;
  }
  EXPECT_EQ(d.close(), 0);
}

// Later requests ask for as many entries as the names seen so far allow;
// longer names further on make the server send fewer, and the batches
// asked for behind such a reply are not used: every name still comes once,
// in order, with its attributes.
TEST(MiDirectory, LongerNamesFurtherOnComeOnceEach) {
  Share s(ip(64));
  mkdir(s.on_disk("/mixed").c_str(), 0755);
  std::vector<std::string> want = {".", ".."};
  for (int i = 0; i < 40; ++i) want.push_back("a" + std::to_string(100 + i));
  for (int i = 0; i < 40; ++i) want.push_back("b" + std::string(196, 'x') + std::to_string(100 + i));
  for (size_t i = 2; i < want.size(); ++i) touch(s.on_disk("/mixed/" + want[i]));
  auto ctx = make_context(ip(64));
  pgn::Directory d(*ctx, "/mixed");
  ASSERT_EQ(d.open(), 0);
  std::vector<std::string> seen;
  for (const auto& [name, next] : read_to_end(d)) {
    EXPECT_EQ(next, static_cast<off_t>(seen.size() + 1)) << name;
    seen.push_back(name);
  }
  EXPECT_EQ(seen, want);
  EXPECT_EQ(d.close(), 0);
}

// Directory handles belong to their connection: a client that goes away
// without closing them leaves nothing open on the server.
TEST(MiDirectory, HandlesAreReleasedWithTheConnection) {
  Share s(ip(61));
  auto open_fds = [&] { return vvtest::open_fds_under(s.proc.pid(), s.dir.path() + "/shares/"); };
  auto ctx = make_context(ip(61));
  struct stat st {};
  ASSERT_EQ(pgn_path_stat(*ctx, "/", &st), 0);
  int baseline = open_fds();
  std::string sp = pgn_server_path("s1", "/");
  for (int i = 0; i < 5; ++i) {
    mi_path_req req{sp.data()};
    mi_open_dir_reply rep{};
    ASSERT_EQ(ctx->sendWithRetry(false, MI_OPEN_DIR, &req, &rep), 0);
  }
  EXPECT_EQ(open_fds(), baseline + 5);
  // Another connection cannot use this one's handles.
  int err = 0;
  ost_mi_client_t* other = connect_client(ip(61), &err);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(authenticate(other, "alice", "secret"), 0);
  mi_handle_req h{1};
  mi_status_reply rep{};
  ASSERT_EQ(miSendRequest(other, MI_CLOSE_DIR, &h, &rep), 0);
  EXPECT_EQ(rep.status, EBADF);
  ctx.reset();
  // Its five handles are gone with it.
  for (int i = 0; i < 50 && open_fds() > baseline; ++i) usleep(20000);
  EXPECT_EQ(open_fds(), baseline);
  ost_mi_shutdown(other);
}

// A peer may ask for more entries than this client does: each reply holds
// what fits and says where to go on, never an error for a full batch.
TEST(MiDirectory, LargeBatchRequestsAreCutToWhatFits) {
  Share s(ip(62));
  mkdir(s.on_disk("/wide").c_str(), 0755);
  const int kFiles = 70;
  for (int i = 0; i < kFiles; ++i) touch(s.on_disk("/wide/f" + std::to_string(100 + i)));
  auto ctx = make_context(ip(62));
  std::string sp = pgn_server_path("s1", "/wide");
  mi_path_req oreq{sp.data()};
  mi_open_dir_reply orep{};
  ASSERT_EQ(ctx->sendWithRetry(false, MI_OPEN_DIR, &oreq, &orep), 0);
  ASSERT_EQ(orep.status, 0);
  uint64_t offset = 0;
  int seen = 0;
  for (int batch = 0; batch < kFiles; ++batch) {
    mi_read_dir_req req{orep.handle, offset, 64};
    mi_read_dir_reply rep{};
    ASSERT_EQ(ctx->sendWithRetry(false, MI_READ_DIR, &req, &rep), 0);
    ASSERT_EQ(rep.status, 0) << "from offset " << offset;
    ASSERT_GT(rep.entries.entries_len, 0u);
    for (u_int i = 0; i < rep.entries.entries_len; ++i) {
      const mi_dir_entry& e = rep.entries.entries_val[i];
      if (offset == 0 && i < 2) {
        EXPECT_EQ(e.name, std::string(i == 0 ? "." : ".."));
        continue;
      }
      EXPECT_EQ(e.name, std::string("f").append(std::to_string(100 + seen)));
      EXPECT_TRUE(S_ISREG(e.attr.mode));
      ++seen;
    }
    offset = rep.next_offset;
    miFreeReply(MI_READ_DIR, &rep);
    if (offset == 0) break;
  }
  EXPECT_EQ(seen, kFiles);
}

TEST(MiDirectory, ServerThatAlwaysSaysBeyondTheEndGivesEio) {
  FakePeer peer(ip(57), [](int fd) {
    serve_mi(fd, [](uint32_t id, XDR* in, XDR* out) {
      int32_t st = 0;
      switch (id) {
        case MI_OPEN_DIR: {
          mi_open_dir_reply r{0, 1};
          return static_cast<bool>(xdr_mi_open_dir_reply(out, &r));
        }
        case MI_READ_DIR:
          st = 6;
          return static_cast<bool>(xdr_int(out, &st));
        case MI_CLOSE_DIR:
          return static_cast<bool>(xdr_int(out, &st));
        default:
          return session_handler(id, in, out);
      }
    });
  });
  auto ctx = make_context(ip(57));
  pgn::Directory d(*ctx, "/x");
  ASSERT_EQ(d.open(), 0);
  const char* name;
  off_t next;
  EXPECT_EQ(d.read(&name, nullptr, &next), EIO);
}

TEST(MiReconnect, RestartWhileTwoThreadsSend) {
  Share s(ip(58));
  mkdir(s.on_disk("/d").c_str(), 0755);
  auto ctx = make_context(ip(58));
  std::shared_ptr<pgn::MISession> old = ctx->currentSession();
  // A directory open on the old session reopens itself after the restart.
  pgn::Directory dir(*ctx, "/");
  ASSERT_EQ(dir.open(), 0);
  s.restart();
  std::atomic<int> results[2] = {-1, -1};
  std::thread t[2];
  for (int i = 0; i < 2; ++i) {
    t[i] = std::thread([&, i] {
      struct stat st {};
      results[i] = pgn_path_stat(*ctx, "/d", &st);
    });
  }
  for (auto& th : t) th.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(ctx->reconnects, 1);
  EXPECT_NE(ctx->currentSession(), old);
  EXPECT_FALSE(old->isConnected());
  EXPECT_TRUE(ctx->currentSession()->isConnected());
  const char* name;
  off_t next;
  dir.seek(2);  // past "." and ".."
  EXPECT_EQ(dir.read(&name, nullptr, &next), 0);
  EXPECT_STREQ(name, "d");
  EXPECT_EQ(ctx->reconnects, 1);  // the directory found the session replaced
}

// The first request after a restart may be a directory's open (a listing
// of a directory whose attributes the kernel still holds): it reconnects
// and is retried like every other request, and the handle is the new
// session's.
TEST(MiReconnect, ADirectoryOpenedFirstAfterARestartReconnects) {
  Share s(ip(60));
  mkdir(s.on_disk("/d").c_str(), 0755);
  auto ctx = make_context(ip(60));
  std::shared_ptr<pgn::MISession> old = ctx->currentSession();
  s.restart();
  pgn::Directory dir(*ctx, "/");
  ASSERT_EQ(dir.open(), 0);
  EXPECT_EQ(ctx->reconnects, 1);
  EXPECT_NE(ctx->currentSession(), old);
  const char* name;
  off_t next;
  dir.seek(2);  // past "." and ".."
  EXPECT_EQ(dir.read(&name, nullptr, &next), 0);
  EXPECT_STREQ(name, "d");
  EXPECT_EQ(ctx->reconnects, 1);  // the handle was already the new session's
}

TEST(MiReconnect, UnreachableServerRetriesOnceOnTheOldSession) {
  Share s(ip(59));
  auto ctx = make_context(ip(59));
  s.proc.kill_hard();
  struct stat st {};
  EXPECT_EQ(pgn_path_stat(*ctx, "/", &st), EIO);
  EXPECT_EQ(ctx->reconnects, 1);  // onReconnect ran, the rebuild failed
  EXPECT_EQ(pgn::mkdir(*ctx, "/x", 0755), -EIO);
}
