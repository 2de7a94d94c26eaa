// End-to-end: what close and fsync promise when the server or the daemon
// is killed. Files written through a real mount, the server killed with
// SIGKILL and started again on the same data root, the share mounted anew
// and every file read back. The server's syncs are counted by strace, an
// observer outside the code: an fsynced small file costs its journals'
// commit and the file's own sync beside the pool's transaction, and closed
// files wait for the commit interval, after which a crash loses none.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/file_data_support.h"

namespace {

using vvtest::FileDataTest;
using vvtest::random_bytes;
using vvtest::read_file;
using vvtest::write_file;

class DurabilityTest : public FileDataTest {
 protected:
  // Kills the server (and the daemon when asked), starts the server again on
  // the same root and mounts the share anew.
  void crash_and_restart(bool daemon_too, const std::string& extra) {
    if (daemon_too && m_.pid() > 0) ::kill(m_.pid(), SIGKILL);
    server_->proc.kill_hard();
    if (daemon_too) {
      m_.wait_exit();
      vvtest::sh("fusermount -u -z " + mnt_);
    } else {
      m_.unmount();
    }
    ASSERT_FALSE(vvtest::is_mounted(mnt_));
    ASSERT_TRUE(server_->proc.start(addr_, root_, extra)) << server_->proc.output();
    ASSERT_TRUE(mount()) << m_.out() << m_.err();
  }
};

// A file only closed before the crash holds what its writer wrote or is
// absent: never bytes from elsewhere, never zeros in the range it reports.
void expect_whole_or_absent(const std::string& path, const std::string& want) {
  int err = 0;
  const std::string got = read_file(path, &err);
  if (err == ENOENT) return;
  ASSERT_EQ(err, 0) << path;
  ASSERT_LE(got.size(), want.size()) << path;
  EXPECT_TRUE(want.compare(0, got.size(), got) == 0) << path << ": " << got.size() << " bytes not the writer's";
  EXPECT_EQ(got.size(), want.size()) << path << " lost its tail";
}

// Several writers, each file fsynced in the middle of its stream and at its
// end, or only closed; the server killed (and in the second round the
// daemon with it) before any commit interval ran out.
TEST_F(DurabilityTest, FsyncedFilesSurviveAKillOfTheServerAndClosedOnesAreWholeOrAbsent) {
  // A long interval: the closed files' extents are still only in the
  // journal's unsynced tail when the server dies.
  const std::string extra = "--commit-interval 600";
  start_server(vvtest::ip(200), extra);
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  constexpr int kWriters = 4, kFiles = 5;
  for (bool daemon_too : {false, true}) {
    SCOPED_TRACE(daemon_too ? "server and daemon killed" : "server killed");
    const std::string round = daemon_too ? "b" : "a";
    auto bytes_of = [](int w, int f, bool synced) {
      return random_bytes(static_cast<size_t>(16384 + w * 5000 + f * 70001), static_cast<uint32_t>(w * 97 + f * 7 + synced));
    };
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int f = 0; f < kFiles; ++f) {
          // Synced: half, fsync, the rest, fsync.
          const std::string data = bytes_of(w, f, true);
          const std::string path = m(round + "s" + std::to_string(w) + "-" + std::to_string(f));
          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          const size_t half = data.size() / 2;
          bool ok = fd >= 0 && ::write(fd, data.data(), half) == static_cast<ssize_t>(half) && ::fsync(fd) == 0 &&
                    ::write(fd, data.data() + half, data.size() - half) == static_cast<ssize_t>(data.size() - half) &&
                    ::fsync(fd) == 0;
          if (fd >= 0) ok = ::close(fd) == 0 && ok;
          if (!ok) ++failures;
          // Closed only.
          if (write_file(m(round + "c" + std::to_string(w) + "-" + std::to_string(f)), bytes_of(w, f, false),
                         8192) != 0) {
            ++failures;
          }
        }
      });
    }
    for (auto& t : writers) t.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_NO_FATAL_FAILURE(crash_and_restart(daemon_too, extra));
    for (int w = 0; w < kWriters; ++w) {
      for (int f = 0; f < kFiles; ++f) {
        const std::string suffix = std::to_string(w) + "-" + std::to_string(f);
        int err = 0;
        EXPECT_EQ(read_file(m(round + "s" + suffix), &err), bytes_of(w, f, true)) << round << "s" << suffix;
        EXPECT_EQ(err, 0);
        expect_whole_or_absent(m(round + "c" + suffix), bytes_of(w, f, false));
      }
    }
  }
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Files only closed are on the server's disk once a commit interval has
// passed: a crash after that loses none of them.
TEST_F(DurabilityTest, ClosedFilesSurviveACrashAfterTheCommitInterval) {
  const std::string extra = "--commit-interval 1";
  start_server(vvtest::ip(203), extra);
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  constexpr int kWriters = 4, kFiles = 3;
  auto bytes_of = [](int w, int f) { return random_bytes(static_cast<size_t>(9000 + w * 40000 + f * 3001), 500 + w * 10 + f); };
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int f = 0; f < kFiles; ++f) {
        if (write_file(m("k" + std::to_string(w) + "-" + std::to_string(f)), bytes_of(w, f), 4096) != 0) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(failures.load(), 0);
  // Several intervals: a commit thread slowed by a loaded machine still ran.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_NO_FATAL_FAILURE(crash_and_restart(false, extra));
  for (int w = 0; w < kWriters; ++w) {
    for (int f = 0; f < kFiles; ++f) {
      const std::string name = "k" + std::to_string(w) + "-" + std::to_string(f);
      int err = 0;
      EXPECT_EQ(read_file(m(name), &err), bytes_of(w, f)) << name;
      EXPECT_EQ(err, 0) << name;
    }
  }
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// strace attached to a running server: its sync calls, each with the path
// of the descriptor synced.
class SyncTrace {
 public:
  // False when strace is missing or cannot attach.
  bool attach(pid_t pid, const std::string& dir) {
    out_ = dir + "/strace.out";
    const std::string err = dir + "/strace.err";
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) dup2(fd, 2);
      execlp("strace", "strace", "-f", "-y", "-qq", "-e", "trace=fsync,fdatasync,syncfs,sync,sync_file_range,msync",
             "-o", out_.c_str(), "-p", std::to_string(pid).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    // Attached once every thread of the server is traced.
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      bool all = true;
      for (const auto& t : std::filesystem::directory_iterator(task)) {
        std::ifstream st(t.path().string() + "/status");
        std::string line;
        bool traced = false;
        while (std::getline(st, line)) {
          if (line.rfind("TracerPid:", 0) == 0) traced = std::stoi(line.substr(10)) != 0;
        }
        all = all && traced;
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Detaches; the number of syncs per file synced.
  std::map<std::string, int> detach() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::map<std::string, int> counts;
    std::ifstream in(out_);
    // Lines "PID fdatasync(7</root/holds>) = 0": the path between the
    // first '<' and its '>'.
    for (std::string line; std::getline(in, line);) {
      const size_t open = line.find("(");
      const size_t from = line.find('<', open);
      const size_t to = line.find('>', from);
      if (open == std::string::npos || from == std::string::npos || to == std::string::npos) continue;
      ++counts[line.substr(from + 1, to - from - 1)];
    }
    return counts;
  }
  ~SyncTrace() { detach(); }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// The syncs of files outside the pool (whose transactions sync their own
// files), and of all.
struct SyncCount {
  int server = 0;
  int all = 0;
  std::string shown;
};
SyncCount count_syncs(const std::map<std::string, int>& counts, const std::string& root) {
  SyncCount c;
  for (const auto& [path, n] : counts) {
    c.all += n;
    if (path.rfind(root + "/pool/", 0) != 0) c.server += n;
    c.shown += path + " " + std::to_string(n) + "\n";
  }
  return c;
}

// Syncs of pool journal files NNNN.dat (the sessions' journals, each
// written over its file in place while it fits), and of anything under the
// journal directory else (files written under a temporary name, the
// directory after a rename).
std::pair<int, int> journal_syncs(const std::map<std::string, int>& counts, const std::string& root) {
  const std::string dir = root + "/pool/journal";
  int in_place = 0, other = 0;
  for (const auto& [path, n] : counts) {
    if (path.rfind(dir, 0) != 0) continue;
    const std::string name = path.substr(std::min(path.size(), dir.size() + 1));
    const bool numbered =
        name.size() == 8 && name.compare(4, 4, ".dat") == 0 && name.find_first_not_of("0123456789") == 4;
    (numbered ? in_place : other) += n;
  }
  return {in_place, other};
}

// No periodic commit here, so the window holds only what the fsync costs.
// The pool shares its commits from its first stores on all the same: its
// stores leave the cluster headers and the states to the pool's commit.
TEST_F(DurabilityTest, SyncsOfAnFsyncedSmallFile) {
  if (vvtest::sh("strace -V") != 0) GTEST_SKIP() << "strace is not installed";
  start_server(vvtest::ip(202), "--commit-interval 600");
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  // The first files open the data connection, the pool session and its
  // cluster, and grow the session journals' files to hold a store's names.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(write_file(m("warm" + std::to_string(i)), random_bytes(16384, 1 + i), 16384, O_CREAT | O_TRUNC, true), 0);
  SyncTrace trace;
  ASSERT_TRUE(trace.attach(server_->proc.pid(), home_.path()));
  ASSERT_EQ(write_file(m("one"), random_bytes(16384, 9), 16384, O_CREAT | O_TRUNC, true), 0);
  const std::map<std::string, int> counts = trace.detach();
  const SyncCount c = count_syncs(counts, root_);
  // The extent journal, the holds and the file: one commit and one sync.
  EXPECT_EQ(c.server, 3) << c.shown;
  // The pool's transaction of a 16 KiB BLOB: its journal's two records of
  // what it opens, one sync each, written in place (no other file and no
  // directory synced for them); the cluster body; the BLOB's record (heap,
  // index journal, index twice): 7, and the body's writeback started ahead
  // of its sync (sync_file_range). Closing records and the ends of
  // transactions cost none; so do the header and the states, which wait
  // for the pool's commit (unshared, 4 more: the header, written to its
  // file and the body, and the states, file and directory).
  const auto [in_place, other] = journal_syncs(counts, root_);
  EXPECT_EQ(in_place, 2) << c.shown;
  EXPECT_EQ(other, 0) << c.shown;
  EXPECT_LE(c.all, 3 + 7 + 1) << c.shown;
  std::printf("syncs for one fsynced 16 KiB file: %d by the server, %d in all\n%s", c.server, c.all, c.shown.c_str());
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

TEST_F(DurabilityTest, SyncsOfClosedFiles) {
  if (vvtest::sh("strace -V") != 0) GTEST_SKIP() << "strace is not installed";
  start_server(vvtest::ip(201), "--commit-interval 2");
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  // The first file opens the data connection and the pool session.
  ASSERT_EQ(write_file(m("warm"), random_bytes(16384, 1), 16384, O_CREAT | O_TRUNC, true), 0);
  {
    SyncTrace trace;
    ASSERT_TRUE(trace.attach(server_->proc.pid(), home_.path()));
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(write_file(m("c" + std::to_string(i)), random_bytes(16384, 10 + i), 16384), 0);
    // Two intervals and some: the closed files' changes are on disk.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const SyncCount c = count_syncs(trace.detach(), root_);
    const std::string journal = root_ + "/extent-journal";
    EXPECT_NE(c.shown.find(journal + " "), std::string::npos) << "no commit within the interval\n" << c.shown;
    // Two journals a commit, at most one commit an interval: not one a file.
    const int commits = static_cast<int>(secs / 2) + 1;
    EXPECT_LE(c.server, 2 * commits) << c.shown;
    // The pool still syncs each store: seven a file as above (none of them
    // a rename's) and the body's writeback started ahead (sync_file_range);
    // each commit, the server's and the pool's, a few more (the pool's:
    // headers, retained journals, states; about five).
    EXPECT_LE(c.all, 8 * 20 + 8 * commits) << c.shown;
    std::printf("syncs for 20 closed 16 KiB files over %.1f s: %d by the server, %d in all\n%s", secs, c.server, c.all,
                c.shown.c_str());
  }
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

}  // namespace
