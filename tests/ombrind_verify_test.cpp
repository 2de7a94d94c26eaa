// End-to-end: verification of a real ombrind's pool with ombrind-admin.
// Files are written through a real mount; the pool's files are then
// damaged by hand while the server is stopped (a flipped byte in a cluster
// body, a zeroed counter with its MD5 resealed) or the server is killed in
// the middle of a verification, and ombrind-admin verify reports what it
// found with its exit status while every file reads back as written or
// fails with EIO, never with other bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/file_data_support.h"
#include "revireraz/lib/verify/bp_verify_test_util.h"
#include "tests/mount_file_util.h"
#include "tests/ombrind_admin_run.h"

namespace fs = std::filesystem;

namespace {

using vvtest::Outcome;

class VerifyTest : public vvtest::FileDataTest {
 protected:
  void TearDown() override {
    if (m_.mounted()) m_.unmount();
  }
  Outcome admin(const std::vector<std::string>& args) { return vvtest::admin_at(root_, args); }
  std::string f(size_t i) const { return m("f" + std::to_string(i)); }
  void write_files(size_t n, size_t size) {
    for (size_t i = 0; i < n; ++i) {
      files_.push_back(vvtest::content(i + 11, size));
      ASSERT_TRUE(vvtest::write_file(f(i), files_.back())) << i;
    }
  }
  // Stops the server cleanly (the mount first), lets damage run, starts it
  // again and mounts anew.
  void restart(const std::function<void()>& damage = {}) {
    ASSERT_EQ(m_.unmount(), 0) << m_.err();
    ASSERT_EQ(server_->proc.stop(), 0) << server_->proc.output();
    if (damage) damage();
    ASSERT_TRUE(server_->proc.start(addr_, root_)) << server_->proc.output();
    ASSERT_TRUE(mount()) << m_.out() << m_.err();
  }
  // 0 when the file reads back whole and identical, EIO when it cannot be
  // read, -1 for any other outcome (wrong bytes among them).
  int read_back(size_t i) {
    const int fd = open(f(i).c_str(), O_RDONLY);
    if (fd < 0) return -1;
    std::vector<char> got(files_[i].size() + 1);
    size_t at = 0;
    int result = 0;
    for (;;) {
      const ssize_t n = read(fd, got.data() + at, got.size() - at);
      if (n < 0) {
        result = errno == EIO ? EIO : -1;
        break;
      }
      if (n == 0) break;
      at += static_cast<size_t>(n);
    }
    close(fd);
    if (result != 0) return result;
    got.resize(at);
    return got == files_[i] ? 0 : -1;
  }
  std::vector<std::vector<char>> files_;
};

TEST_F(VerifyTest, ASoundPoolVerifiesAndTheRequestsAreChecked) {
  start_server(vvtest::ip(181));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  write_files(6, 700000);
  Outcome r = admin({"verify"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Verdict: OK"), std::string::npos) << r.out;
  r = admin({"verify", "--depth", "index"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  r = admin({"verify", "--depth", "full"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  r = admin({"verify", "--check", "statistics"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  // Checks that would be skipped in such company are refused (code 8).
  r = admin({"verify", "--check", "clusters,index-cluster-references"});
  EXPECT_EQ(r.rc, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("code: 8"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Verdict: Error"), std::string::npos) << r.out;
  r = admin({"verify", "--check", "no-such-check"});
  EXPECT_EQ(r.rc, 2) << r.err;
  r = admin({"verify", "cluster", "1"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  r = admin({"verify", "cluster", "1", "--fast", "--no-wait"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Verdict: Requested"), std::string::npos) << r.out;
  r = admin({"verify", "cluster", "999999"});
  EXPECT_EQ(r.rc, 1) << r.out << r.err;
  r = admin({"verify", "blob", "0011"});
  EXPECT_EQ(r.rc, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("code: 10018"), std::string::npos) << r.err;
  r = admin({"status"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("Background jobs:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("RCVOL phase: Idle"), std::string::npos) << r.out;
  for (size_t i = 0; i < files_.size(); ++i) EXPECT_EQ(read_back(i), 0) << i;
}

// Without a second copy the damage stays: the verdict is Corrupt (exit 3)
// and the damaged file reads as EIO, never as other bytes.
TEST_F(VerifyTest, AFlippedBodyByteWithoutACopyIsReportedAndReadsFail) {
  start_server(vvtest::ip(182));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  write_files(3, 900000);
  restart([&] {
    const std::string body = verifytest::BiggestBody(root_ + "/pool/clusters");
    ASSERT_FALSE(body.empty());
    verifytest::FlipByte(body, fs::file_size(body) / 2);
  });
  Outcome r = admin({"verify"});
  EXPECT_EQ(r.rc, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Verdict: Corrupt"), std::string::npos) << r.out;
  int eio = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    const int outcome = read_back(i);
    EXPECT_NE(outcome, -1) << "file " << i << " read wrong bytes";
    eio += outcome == EIO;
  }
  EXPECT_GE(eio, 1);
}

// A counter zeroed in the statistics file (its MD5 sealed again, so the
// file loads) is recounted.
TEST_F(VerifyTest, AZeroedCounterIsRestored) {
  start_server(vvtest::ip(183));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  write_files(4, 300000);
  ASSERT_EQ(m_.unmount(), 0);
  ASSERT_TRUE(mount()) << m_.err();
  auto input_bytes = [&] {
    std::string out, err;
    EXPECT_EQ(vvtest::run_ombrind({"--stats", "--root", root_}, &out, &err), 0) << err;
    const size_t at = ("\n" + out).find("\nBP_STAT_INPUT_BYTES ");
    return at == std::string::npos ? std::string("?") : out.substr(at + 20, out.find('\n', at) - at - 20);
  };
  restart();  // the counters reach the file at the close
  const std::string before = input_bytes();
  restart([&] {
    const std::string path = root_ + "/pool/admin/statistics.dat";
    std::vector<unsigned char> bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 36u);
    std::memset(bytes.data() + 4, 0, 8);  // counter 0, BP_STAT_INPUT_BYTES
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size() - 16, bytes.data() + bytes.size() - 16, &length, EVP_md5(), nullptr);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
  });
  Outcome r = admin({"verify", "--check", "statistics"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  restart();
  EXPECT_EQ(input_bytes(), before);
}

// kill -9 of the server in the middle of a verification: the next start
// checks the pool before it serves, and every file reads back.
TEST_F(VerifyTest, AKillDuringAVerificationIsRecoveredAtTheNextStart) {
  start_server(vvtest::ip(184));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  write_files(12, 1500000);
  // A verification of the whole pool in a child ombrind-admin, once the
  // status shows it running (or it has already ended).
  auto start_verify = [&](int* exited) {
    const pid_t child = fork();
    if (child == 0) {
      const std::string bin = OMBRIND_ADMIN_BIN;
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(bin.c_str(), bin.c_str(), "--root", root_.c_str(), "verify", "--depth", "index", nullptr);
      _exit(127);
    }
    *exited = -1;
    for (int i = 0; i < 200 && child > 0; ++i) {
      Outcome s = admin({"status"});
      if (s.out.find("verify:") != std::string::npos) break;
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) {
        *exited = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return child;
  };
  // Ctrl-C: the cancel byte goes, the server stops the run, exit 130.
  int exited = -1;
  pid_t child = start_verify(&exited);
  ASSERT_GT(child, 0);
  if (exited == -1) {
    kill(child, SIGINT);
    int status = 0;
    waitpid(child, &status, 0);
    exited = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    // 0 when the run ended between the status and the signal.
    EXPECT_TRUE(exited == 130 || exited == 0) << exited;
  }
  // kill -9 of the server while the next one runs.
  child = start_verify(&exited);
  ASSERT_GT(child, 0);
  server_->proc.kill_hard();
  int status = 0;
  waitpid(child, &status, 0);
  m_.unmount();
  ASSERT_TRUE(server_->proc.start(addr_, root_)) << server_->proc.output();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  // The check ran at the open, which the mount's first read waited for.
  for (size_t i = 0; i < files_.size(); ++i) EXPECT_EQ(read_back(i), 0) << i;
  std::string logs;
  for (const auto& e : fs::recursive_directory_iterator(root_))
    if (e.is_regular_file() && e.path().extension() == ".log") {
      std::ifstream in(e.path());
      logs.append(std::istreambuf_iterator<char>(in), {});
    }
  EXPECT_NE(logs.find("Verify after an unclean shutdown complete."), std::string::npos);
  Outcome r = admin({"verify"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
}

}  // namespace
