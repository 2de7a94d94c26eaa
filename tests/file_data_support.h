// File data through a real FUSE mount of the daemon against the stand-in
// server ombrind and the deduplicating pool it serves from its data root:
// the fixture and helpers of the end-to-end tests. Files are written and
// read with the usual system calls and tools and compared byte for byte
// with the same operations on a local file system (cp, cmp); the pool's
// counters (ombrind --stats) show what crossed the wire and what the pool
// grew by. Each test has its own server address, data root, home and mount
// point.
#pragma once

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

namespace vvtest {

// Bytes that do not repeat within a file (so blocklets differ), from a seed.
inline std::string random_bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 32);
  }
  return out;
}

// Bytes that compress (so the daemon sends their blocklets compressed) yet
// do not repeat within a file: little-endian 8-byte words, the seed in the
// high bytes over a count.
inline std::string counted_bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const uint64_t word = (uint64_t{seed} << 40) | (i / 8);
    out[i] = static_cast<char>(word >> (8 * (i % 8)));
  }
  return out;
}

// Writes bytes in pieces of chunk bytes, then fsyncs them when sync is
// set; the first failing call's errno (close included), 0 on success.
inline int write_file(const std::string& path, const std::string& bytes, size_t chunk, int flags = O_CREAT | O_TRUNC,
                      bool sync = false) {
  int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) return errno;
  int err = 0;
  for (size_t at = 0; at < bytes.size() && err == 0;) {
    ssize_t n = ::write(fd, bytes.data() + at, std::min(chunk, bytes.size() - at));
    if (n < 0) err = errno;
    else at += static_cast<size_t>(n);
  }
  if (sync && err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// The file's bytes; *err gets the first failing call's errno.
inline std::string read_file(const std::string& path, int* err) {
  *err = 0;
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *err = errno;
    return out;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) *err = errno;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The tags of the extents the server's journal in data root `root` has
// recorded, in order (lines "E name stamp offset length tag-offset tag";
// the journal is folded only at start and every 1024 lines).
inline std::vector<std::string> journal_extent_tags(const std::string& root) {
  std::vector<std::string> tags;
  std::ifstream journal(root + "/extent-journal");
  for (std::string line; std::getline(journal, line);) {
    std::istringstream fields(line);
    std::string kind, name, stamp, offset, length, tag_offset, tag;
    if (fields >> kind >> name >> stamp >> offset >> length >> tag_offset >> tag && kind == "E") tags.push_back(tag);
  }
  return tags;
}

class FileDataTest : public ::testing::Test {
 protected:
  void start_server(const std::string& addr, const std::string& extra = "",
                    const std::function<void(const std::string& root)>& prepare = {}) {
    addr_ = addr;
    // The pool's counters reach its files at each pool commit, one commit
    // interval apart: a short interval keeps pool_counters() quick. A test's
    // own interval comes later in the arguments and wins.
    server_ = std::make_unique<vvtest::Server>(addr, "--commit-interval 1 " + extra, prepare);
    root_ = server_->dir.path();
    std::filesystem::create_directories(root_ + "/shares/s1");
    mnt_ = home_.path() + "/mnt";
    local_ = home_.path() + "/local";
    std::filesystem::create_directories(mnt_);
    std::filesystem::create_directories(local_);
  }
  // more_creds: further credentials lines (e.g. tls_certificates=DIR).
  bool mount(const std::string& more_creds = "") {
    std::string creds = home_.path() + "/c.creds";
    std::ofstream(creds) << "username=alice\npassword=secret\n" << more_creds;
    chmod(creds.c_str(), 0600);
    return m_.start({"-o", "credentials=" + creds, addr_ + ":s1", mnt_}, mnt_, home_.path());
  }
  void configure(const std::string& lines) {
    std::filesystem::create_directories(home_.path() + "/.config/veverezu");
    std::ofstream(home_.path() + "/.config/veverezu/OrvantaPlugin.conf") << lines;
  }
  // Writes bytes as a file of the mount and mounts the share anew, so that
  // reads of it start without cached windows.
  void write_and_remount(const std::string& rel, const std::string& bytes) {
    ASSERT_EQ(write_file(m(rel), bytes, 1 << 20), 0);
    ASSERT_EQ(m_.unmount(), 0) << m_.err();
    ASSERT_TRUE(mount()) << m_.out() << m_.err();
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
  // The pool's counters as ombrind --stats prints them: bytes on disk,
  // blocklet bytes received from clients, and the index's disk work (cycle
  // bitmap tests, bucket reads, cycle writes).
  struct PoolCounters {
    uint64_t disk = 0;
    uint64_t received = 0;
    uint64_t bitmap_tests = 0;
    uint64_t bucket_reads = 0;
    uint64_t cycle_writes = 0;
  };
  // Read after the next pool commit, which writes the counters of what has
  // been done so far (the fixture's ombrind commits every second).
  PoolCounters pool_counters() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::string out, err;
    EXPECT_EQ(vvtest::run_ombrind({"--stats", "--root", root_}, &out, &err), 0) << err;
    out.insert(0, "\n");
    auto value = [&](const std::string& name) -> uint64_t {
      const size_t at = out.find("\n" + name + " ");
      EXPECT_NE(at, std::string::npos) << name << " in " << out;
      return at == std::string::npos ? 0 : std::stoull(out.substr(at + name.size() + 2));
    };
    return {value("BP_STAT_DISK"), value("BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE"),
            value("BP_STAT_BITMAP_TEST_COUNT"), value("BP_STAT_BUCKET_READ_COUNT"), value("BP_STAT_CYCLE_WRITE_COUNT")};
  }

  vvtest::TempDir home_;
  std::unique_ptr<vvtest::Server> server_;
  vvtest::Mount m_;
  std::string addr_, root_, mnt_, local_;
};

}  // namespace vvtest
