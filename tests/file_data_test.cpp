// End-to-end: file data through a real FUSE mount against the stand-in
// server's test build (see tests/file_data_support.h).
#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/file_data_support.h"

namespace fs = std::filesystem;

namespace {

using vvtest::FileDataTest;
using vvtest::counted_bytes;
using vvtest::random_bytes;
using vvtest::read_file;
using vvtest::sh;
using vvtest::write_file;

// What a process has read through system calls so far (its sockets, files
// and the FUSE device), from /proc.
uint64_t bytes_read_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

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
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  // The password itself never reaches the log.
  std::string log = log_text();
  EXPECT_NE(log.find("Failed to connect new session"), std::string::npos) << log;
  EXPECT_EQ(log.find("not-the-servers-password"), std::string::npos);
}

// New files of every size class written through the mount (by the system
// calls in pieces, and by cp), read back byte for byte in the same mount and
// after a remount.
TEST_F(FileDataTest, FilesReadBackByteForByteAlsoAfterARemount) {
  start_server(vvtest::ip(2));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  struct Case {
    const char* name;
    size_t size;
    size_t chunk;
  } cases[] = {
      {"empty", 0, 1},
      {"one-byte", 1, 1},
      {"small", 13, 5},
      {"page-and-one", 4097, 4096},
      {"window", 1 << 20, 1 << 20},
      {"several-mib", 5 * (1 << 20) + 123, 131072},
      {"odd-pieces", 3 * (1 << 20) + 7, 65537},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const std::string bytes = random_bytes(c.size, seed++);
    ASSERT_EQ(write_file(l(c.name), bytes, c.size ? c.size : 1), 0);
    EXPECT_EQ(write_file(m(c.name), bytes, c.chunk), 0) << c.name;
  }
  // cp and cat: tools of their own, with their own buffer sizes.
  const std::string big = random_bytes(7 * (1 << 20) + 1, 99);
  ASSERT_EQ(write_file(l("copied"), big, 1 << 20), 0);
  EXPECT_EQ(sh("cp " + l("copied") + " " + m("copied")), 0);
  for (const Case& c : cases) {
    EXPECT_TRUE(same(c.name)) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(m(c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.size) << c.name;
  }
  EXPECT_TRUE(same("copied"));
  EXPECT_EQ(sh("cat " + m("copied") + " | cmp - " + l("copied")), 0);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();

  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  for (const Case& c : cases) EXPECT_TRUE(same(c.name)) << c.name << " after the remount";
  EXPECT_TRUE(same("copied"));
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// One write() of several MiB reaches the daemon a MiB per request (the
// kernel's largest), not in libfuse's usual 128 KiB pieces, and arrives whole.
TEST_F(FileDataTest, ALargeWriteReachesTheDaemonAMebibyteAtATime) {
  start_server(vvtest::ip(15));
  configure("DEBUG_LEVEL=TRACE\n");
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  const std::string bytes = random_bytes(4 * (1 << 20) + 5, 15);
  ASSERT_EQ(write_file(l("big"), bytes, bytes.size()), 0);
  EXPECT_EQ(write_file(m("big"), bytes, bytes.size()), 0);
  EXPECT_TRUE(same("big"));
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  const std::string log = log_text();
  for (const char* offset : {"0", "1048576", "2097152", "3145728"}) {
    const std::string line = std::string("ENTER dlv_write_buf: path '/big', size 1048576, offset ") + offset + ",";
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_NE(log.find("ENTER dlv_write_buf: path '/big', size 5, offset 4194304,"), std::string::npos);
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_TRUE(same("big"));
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Holes, rewrites of earlier offsets, appends and truncates in both
// directions, each done alike on the mount and on a local file: cmp finds
// them equal after every step, and after a remount.
TEST_F(FileDataTest, SparseRewrittenAndTruncatedFilesMatchALocalFile) {
  start_server(vvtest::ip(3));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  const std::string a = random_bytes(1 << 20, 7), b = random_bytes(200000, 8);
  struct Step {
    const char* what;
    std::function<int(const std::string& path)> op;
  } steps[] = {
      {"a hole before the first bytes",
       [&](const std::string& p) { return write_file(p, a, 65536, O_CREAT); }},
      {"write past the end leaves a hole",
       [&](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY);
         if (fd < 0) return errno;
         int err = ::pwrite(fd, b.data(), b.size(), 3 * (1 << 20) + 5) < 0 ? errno : 0;
         return ::close(fd) != 0 && err == 0 ? errno : err;
       }},
      {"rewrite an earlier range",
       [&](const std::string& p) {
         int fd = ::open(p.c_str(), O_RDWR);
         if (fd < 0) return errno;
         int err = ::pwrite(fd, b.data(), 5000, 100000) < 0 ? errno : 0;
         if (err == 0 && ::pwrite(fd, "x", 1, 0) < 0) err = errno;
         return ::close(fd) != 0 && err == 0 ? errno : err;
       }},
      {"append", [&](const std::string& p) { return write_file(p, b.substr(0, 4321), 1000, O_APPEND); }},
      {"truncate shorter", [&](const std::string& p) { return ::truncate(p.c_str(), 700001) < 0 ? errno : 0; }},
      {"truncate longer", [&](const std::string& p) { return ::truncate(p.c_str(), 2 * (1 << 20)) < 0 ? errno : 0; }},
      {"truncate to zero and write again",
       [&](const std::string& p) { return write_file(p, b.substr(10, 3333), 3333, O_TRUNC); }},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(step.op(l("f")), 0) << step.what;
    EXPECT_EQ(step.op(m("f")), 0) << step.what;
    EXPECT_TRUE(same("f")) << step.what;
  }
  // The hole of a file that was only ever extended reads as zeros.
  EXPECT_EQ(write_file(m("h"), "end", 3, O_CREAT), 0);
  EXPECT_EQ(::truncate(m("h").c_str(), 1 << 20), 0);
  int err = 0;
  const std::string h = read_file(m("h"), &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(h, "end" + std::string((1 << 20) - 3, '\0'));
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_TRUE(same("f"));
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// A second file with the same bytes sends only a few blocklets and adds
// almost nothing to the pool: the rest is found by hash, by an index that
// works in memory. The pool's own counters say so (read with ombrind
// --stats after each unmount, when the data connections have ended their
// transactions).
TEST_F(FileDataTest, AnIdenticalCopySendsOnlyAFewBlocklets) {
  start_server(vvtest::ip(4));
  const uint64_t size = 8 * (1 << 20);
  const std::string bytes = random_bytes(size, 11);
  ASSERT_EQ(write_file(l("one"), bytes, 1 << 20), 0);
  const PoolCounters empty = pool_counters();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_EQ(sh("cp " + l("one") + " " + m("one")), 0);
  ASSERT_EQ(m_.unmount(), 0);
  const PoolCounters first = pool_counters();
  // Random bytes: all of them cross the wire and land in the pool.
  EXPECT_GE(first.received - empty.received, size);
  EXPECT_GE(first.disk - empty.disk, size);

  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_EQ(sh("cp " + l("one") + " " + m("two")), 0);
  ASSERT_EQ(m_.unmount(), 0);
  const PoolCounters second = pool_counters();
  EXPECT_LE(second.received - first.received, size / 100) << "bytes sent again";
  EXPECT_LE(second.disk - first.disk, first.disk / 100) << "pool growth from " << first.disk;
  // The server's index answered every lookup and took every new entry in
  // memory: no cycle bitmap consulted, no bucket read, no cycle rewritten.
  EXPECT_EQ(second.bitmap_tests, empty.bitmap_tests);
  EXPECT_EQ(second.bucket_reads, empty.bucket_reads);
  EXPECT_EQ(second.cycle_writes, empty.cycle_writes);

  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_TRUE(same("one"));
  EXPECT_EQ(sh("cmp " + m("two") + " " + l("one")), 0);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// A tar archive written straight into the mount equals the one written
// locally, and unpacks from the mount into the same tree.
TEST_F(FileDataTest, TarArchiveThroughTheMount) {
  start_server(vvtest::ip(7));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  const std::string tree = l("tree");
  fs::create_directories(tree + "/a/b");
  ASSERT_EQ(write_file(tree + "/a/b/big", random_bytes(3 * (1 << 20) + 11, 31), 1 << 20), 0);
  ASSERT_EQ(write_file(tree + "/a/small", random_bytes(700, 32), 700), 0);
  ASSERT_EQ(write_file(tree + "/empty", "", 1), 0);
  const std::string tar = "tar -C " + local_ + " --mtime=2020-01-01 --owner=0 --group=0 --sort=name -cf ";
  ASSERT_EQ(sh(tar + l("t.tar") + " tree"), 0);
  EXPECT_EQ(sh(tar + m("t.tar") + " tree"), 0);
  EXPECT_TRUE(same("t.tar"));
  fs::create_directories(l("out"));
  EXPECT_EQ(sh("tar -C " + l("out") + " -xf " + m("t.tar")), 0);
  EXPECT_EQ(sh("diff -r " + tree + " " + l("out") + "/tree"), 0);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Two opens of one file see each other's bytes at once: a reader opened
// beside a writer reads what the writer wrote, before and after the
// writer closes, and a rewrite through the second open reaches the first.
TEST_F(FileDataTest, TwoOpensOfOneFileNeverReadStaleBytes) {
  start_server(vvtest::ip(8));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  const std::string first = random_bytes(2 * (1 << 20), 41), patch = random_bytes(5000, 42);
  int writer = ::open(m("f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(writer, 0) << strerror(errno);
  ASSERT_EQ(::pwrite(writer, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  int reader = ::open(m("f").c_str(), O_RDWR);
  ASSERT_GE(reader, 0) << strerror(errno);
  std::string back(first.size(), '\0');
  EXPECT_EQ(::pread(reader, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(back == first);
  std::string expected = first;
  expected.replace(123456, patch.size(), patch);
  EXPECT_EQ(::pwrite(reader, patch.data(), patch.size(), 123456), static_cast<ssize_t>(patch.size()));
  std::string seen(patch.size(), '\0');
  EXPECT_EQ(::pread(writer, seen.data(), seen.size(), 123456), static_cast<ssize_t>(seen.size()));
  EXPECT_TRUE(seen == patch);
  EXPECT_EQ(::close(writer), 0);
  EXPECT_EQ(::pread(reader, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(back == expected);
  EXPECT_EQ(::close(reader), 0);
  ASSERT_EQ(write_file(l("f"), expected, 1 << 20), 0);
  EXPECT_TRUE(same("f"));
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_TRUE(same("f"));
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Everyday tools on the mount, checked against the same steps on a local
// copy: dd at odd offsets and sizes, a git clone of a local repository, a
// tar of a tree extracted into the mount and a sparse tar of the mount.
TEST_F(FileDataTest, EverydayToolsLeaveTheSameBytes) {
  start_server(vvtest::ip(9));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  const std::string noise = random_bytes(3 * (1 << 20) + 77, 31);
  ASSERT_EQ(write_file(home_.path() + "/noise", noise, 1 << 20), 0);
  for (const std::string& f : {m("dd"), l("dd")}) {
    const std::string in = "if=" + home_.path() + "/noise of=" + f + " status=none conv=notrunc ";
    EXPECT_EQ(sh("dd " + in + "bs=4093 count=301"), 0);
    EXPECT_EQ(sh("dd " + in + "bs=777 count=1001 skip=13 seek=5003"), 0);
    EXPECT_EQ(sh("dd " + in + "bs=1 count=9 skip=3 seek=1234567"), 0);
    EXPECT_EQ(sh("dd " + in + "bs=65537 count=7 seek=61"), 0);  // past the end: a hole before it
  }
  EXPECT_TRUE(same("dd"));

  // A small repository with history, cloned into the mount and out again.
  const std::string repo = home_.path() + "/repo";
  ASSERT_EQ(sh("git init -q " + repo + " && cd " + repo +
               " && git config user.email t@example.org && git config user.name t"
               " && cp " + home_.path() + "/noise blob.bin && printf 'one\\n' > a.txt && git add . && git commit -qm one"
               " && printf 'two\\n' >> a.txt && mkdir d && cp a.txt d/b.txt && git add . && git commit -qm two"),
            0);
  EXPECT_EQ(sh("git clone -q --no-local " + repo + " " + m("clone")), 0);
  EXPECT_EQ(sh("cd " + m("clone") + " && git fsck -q && git status --porcelain | grep -q . && exit 1 || true"), 0);
  EXPECT_EQ(sh("diff -r --exclude=.git " + repo + " " + m("clone")), 0);
  EXPECT_EQ(sh("git clone -q --no-local " + m("clone") + " " + l("back") + " && cmp " + l("back") + "/blob.bin " +
               repo + "/blob.bin"),
            0);

  // A tar of the repository, extracted in the mount.
  EXPECT_EQ(sh("tar -C " + home_.path() + " -cf " + l("repo.tar") + " repo"), 0);
  EXPECT_EQ(sh("mkdir " + m("x") + " && tar -C " + m("x") + " -xf " + l("repo.tar")), 0);
  EXPECT_EQ(sh("diff -r " + repo + " " + m("x") + "/repo"), 0);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_TRUE(same("dd"));
  EXPECT_EQ(sh("diff -r " + repo + " " + m("x") + "/repo"), 0);

  // An archiver that skips what the block count calls holes (tar --sparse)
  // keeps every byte, and a hole stays a hole.
  EXPECT_EQ(sh("truncate -s 5M " + m("holes") + " && printf end >> " + m("holes") + " && truncate -s 5M " +
               l("holes") + " && printf end >> " + l("holes")),
            0);
  EXPECT_EQ(sh("tar -C " + m("") + " -cSf " + l("sparse.tar") + " dd holes x && mkdir " + l("y") + " && tar -C " +
               l("y") + " -xf " + l("sparse.tar") + " && cmp " + l("y") + "/dd " + l("dd") + " && cmp " + l("y") +
               "/holes " + l("holes") + " && diff -r " + repo + " " + l("y") + "/x/repo"),
            0);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Modification times: one set before the close (cp -p, futimens on the open
// file) is the file's also after its buffered bytes were stored, and an
// overwrite in place moves it (make and rsync compare it).
TEST_F(FileDataTest, ModificationTimesFollowWritesAndSurviveARemount) {
  start_server(vvtest::ip(13));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  constexpr time_t kSet = 981173106;  // 2001-02-03 04:05:06 UTC
  ASSERT_EQ(write_file(l("kept"), random_bytes(3 * (1 << 20) + 5, 41), 1 << 20), 0);
  ASSERT_EQ(sh("touch -d @981173106 " + l("kept") + " && cp -p " + l("kept") + " " + m("kept")), 0);

  int fd = ::open(m("set").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string body = random_bytes(5 << 20, 43);
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  const struct timespec times[2] = {{kSet, 0}, {kSet, 0}};
  ASSERT_EQ(futimens(fd, times), 0);
  ASSERT_EQ(::close(fd), 0);

  ASSERT_EQ(write_file(m("over"), random_bytes(2 << 20, 47), 1 << 20), 0);
  ASSERT_EQ(sh("touch -d @981173106 " + m("over")), 0);
  const time_t before = time(nullptr);
  fd = ::open(m("over").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "changed", 7, 1000), 7);
  ASSERT_EQ(::close(fd), 0);

  // A file grown by its writes keeps the times and size it had at its
  // close after the server's next commit (every second here) lays the
  // growth on disk: tar compares the change time before and after reading
  // a file and calls a moved one "changed as we read it".
  ASSERT_EQ(sh("truncate -s 5M " + m("grown") + " && printf end >> " + m("grown")), 0);
  ASSERT_EQ(write_file(m("new"), random_bytes(70000, 49), 1 << 20), 0);
  for (const char* name : {"grown", "new"}) {
    struct stat closed {}, later {};
    ASSERT_EQ(stat(m(name).c_str(), &closed), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(stat(m(name).c_str(), &later), 0);
    EXPECT_EQ(later.st_size, closed.st_size) << name;
    EXPECT_EQ(later.st_mtim.tv_sec, closed.st_mtim.tv_sec) << name;
    EXPECT_EQ(later.st_mtim.tv_nsec, closed.st_mtim.tv_nsec) << name;
    EXPECT_EQ(later.st_ctim.tv_sec, closed.st_ctim.tv_sec) << name;
    EXPECT_EQ(later.st_ctim.tv_nsec, closed.st_ctim.tv_nsec) << name;
  }
  // A change after the growth moves it as always.
  ASSERT_EQ(sh("sleep 0.05 && chmod 600 " + m("grown")), 0);
  struct stat earlier {}, chmodded {};
  ASSERT_EQ(stat(m("new").c_str(), &earlier), 0);
  ASSERT_EQ(stat(m("grown").c_str(), &chmodded), 0);
  EXPECT_TRUE(chmodded.st_ctim.tv_sec > earlier.st_ctim.tv_sec ||
              (chmodded.st_ctim.tv_sec == earlier.st_ctim.tv_sec &&
               chmodded.st_ctim.tv_nsec > earlier.st_ctim.tv_nsec));

  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  struct stat st {};
  ASSERT_EQ(stat(m("kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, kSet);
  EXPECT_TRUE(same("kept"));
  ASSERT_EQ(stat(m("set").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, kSet);
  int err = 0;
  EXPECT_EQ(read_file(m("set"), &err), body);
  EXPECT_EQ(err, 0);
  ASSERT_EQ(stat(m("over").c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before);
  EXPECT_EQ(st.st_size, 2 << 20);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// A tar of a tree, then of the same tree after every file was touched and
// a few were edited: the second archive adds little beyond its 512-byte
// headers and the edits.
TEST_F(FileDataTest, ATarOfATouchedTreeAddsLittle) {
  start_server(vvtest::ip(10));
  const std::string tree = home_.path() + "/tree";
  std::filesystem::create_directories(tree);
  const int files = 64;
  for (int i = 0; i < files; ++i)
    ASSERT_EQ(write_file(tree + "/f" + std::to_string(i), random_bytes(20000 + 997 * i, 100 + i), 1 << 20), 0);
  const PoolCounters empty = pool_counters();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_EQ(sh("tar -C " + tree + " -cf " + m("one.tar") + " ."), 0);
  ASSERT_EQ(m_.unmount(), 0);
  const PoolCounters first = pool_counters();

  // Every file touched (new times in the headers), three edited in place.
  EXPECT_EQ(sh("touch -d '2030-01-02 03:04:05' " + tree + "/*"), 0);
  const std::string edit(3000, 'e');
  for (int i : {5, 30, 60}) {
    int fd = ::open((tree + "/f" + std::to_string(i)).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, edit.data(), edit.size(), 7000), static_cast<ssize_t>(edit.size()));
    ::close(fd);
  }
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_EQ(sh("tar -C " + tree + " -cf " + m("two.tar") + " ."), 0);
  EXPECT_EQ(sh("tar -C " + tree + " -cf " + l("two.tar") + " ."), 0);
  EXPECT_TRUE(same("two.tar"));
  ASSERT_EQ(m_.unmount(), 0);
  const PoolCounters second = pool_counters();
  const uint64_t archive = std::filesystem::file_size(l("two.tar"));
  // Headers (one per file and the directory, 512 bytes each), the edits,
  // and the blocklets around each: a small part of what the first took.
  EXPECT_LT(second.received - first.received, (first.received - empty.received) / 5) << archive;
  EXPECT_LT(second.disk - first.disk, (first.disk - empty.disk) / 5) << archive;
}

// With 1 MiB write-behind windows most of a 6 MiB write is stored in the
// background while the writer goes on: reads, a truncate into a window that
// may still be in flight, and a sync on the same descriptor, done alike on
// the mount and on a local file, leave the same bytes, also after a remount.
TEST_F(FileDataTest, ReadsTruncatesAndSyncsMeetBackgroundStores) {
  configure("WRITE_CACHE_SIZE=1\n");
  start_server(vvtest::ip(12));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  const std::string data = random_bytes(6 * (1 << 20) + 777, 51);
  const size_t piece = 128 * 1024;
  for (const std::string& path : {l("f"), m("f")}) {
    SCOPED_TRACE(path);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (size_t at = 0; at < 4 * (1 << 20); at += piece)
      ASSERT_EQ(::pwrite(fd, data.data() + at, piece, at), static_cast<ssize_t>(piece)) << strerror(errno);
    std::string back(3 * piece, '\0');
    ASSERT_EQ(::pread(fd, back.data(), back.size(), 3 * (1 << 20) - piece), static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == data.substr(3 * (1 << 20) - piece, back.size()));
    for (size_t at = 4 * (1 << 20); at < data.size(); at += piece) {
      const size_t n = std::min(piece, data.size() - at);
      ASSERT_EQ(::pwrite(fd, data.data() + at, n, at), static_cast<ssize_t>(n)) << strerror(errno);
    }
    ASSERT_EQ(::ftruncate(fd, 5 * (1 << 20) + 12345), 0) << strerror(errno);
    ASSERT_EQ(::pwrite(fd, data.data(), 2 * piece, 5 * (1 << 20) + 12345), static_cast<ssize_t>(2 * piece));
    EXPECT_EQ(::fsync(fd), 0) << strerror(errno);
    back.assign(4 * piece, '\0');
    ASSERT_EQ(::pread(fd, back.data(), back.size(), 5 * (1 << 20)), static_cast<ssize_t>(12345 + 2 * piece));
    EXPECT_EQ(::close(fd), 0) << strerror(errno);
  }
  EXPECT_TRUE(same("f"));
  EXPECT_EQ(m_.unmount(), 0);
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_TRUE(same("f"));
  EXPECT_EQ(m_.unmount(), 0);
}

// The server is killed (-9) while a file is being written: the writer gets
// an error, never success, and nothing hangs. After a restart the pool opens
// and the mount stores and reads new files again; every byte whose fsync
// returned 0 reads back, and no read returns bytes that were never written.
// The file's bytes compress, and are written once more after the restart:
// the server, whose index lost the newest entries with the kill, finds them
// in the cluster it adds to and compares the compressed blocklets' data.
TEST_F(FileDataTest, ServerKilledMidWriteKeepsWhatWasSynced) {
  start_server(vvtest::ip(6));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  const std::string before = random_bytes(300000, 21);
  {
    int fd = ::open(m("before").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    EXPECT_EQ(::fsync(fd), 0) << strerror(errno);
    EXPECT_EQ(::close(fd), 0);
  }

  // The same MiB written again and again, synced every 4 MiB.
  const std::string mib = counted_bytes(1 << 20, 22);
  std::atomic<int> written_mib{0};
  std::atomic<int> synced_mib{0};
  std::atomic<int> result{-1};
  std::thread writer([&] {
    int fd = ::open(m("during").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      result = errno;
      return;
    }
    int err = 0;
    // Far more than the test waits for: the kill ends it.
    for (int i = 0; i < 4096 && err == 0; ++i) {
      if (::write(fd, mib.data(), mib.size()) < 0) {
        err = errno;
      } else if (++written_mib % 4 == 0) {
        if (::fsync(fd) == 0)
          synced_mib = written_mib.load();
        else
          err = errno;
      }
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    result = err;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (synced_mib < 12 && result < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server_->proc.kill_hard();
  writer.join();
  EXPECT_EQ(result.load(), EIO) << strerror(result.load());
  EXPECT_GE(synced_mib.load(), 4) << "nothing was synced before the kill";

  ASSERT_TRUE(server_->proc.start(addr_, root_)) << server_->proc.output();
  const std::string after = random_bytes(2 * (1 << 20) + 5, 23);
  ASSERT_EQ(write_file(l("after"), after, 1 << 20), 0);
  // The first request may meet the dead connections; the mount reconnects.
  int err = write_file(m("after"), after, 65536);
  if (err != 0) err = write_file(m("after"), after, 65536);
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_TRUE(same("after"));
  const std::string again = mib + mib + mib;
  ASSERT_EQ(write_file(l("again"), again, 1 << 20), 0);
  err = write_file(m("again"), again, 1 << 20);
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_TRUE(same("again"));
  std::string back = read_file(m("before"), &err);
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_TRUE(back == before) << back.size();
  back = read_file(m("during"), &err);
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_GE(back.size(), static_cast<size_t>(synced_mib.load()) << 20);
  // Bytes that were not synced may be missing. A stretch of them may also
  // read as zeros: the kernel keeps the size its accepted writes gave the
  // file, and when two of its reads past the server's end are answered out
  // of order it takes the later one's offset for the end; libfuse 2's path
  // interface gives the daemon no way to make it ask for the size again.
  // Nothing else is read.
  EXPECT_LE(back.size(), static_cast<size_t>(written_mib.load()) << 20);
  size_t same = 0;
  while (same < back.size() && back[same] == mib[same % mib.size()]) ++same;
  size_t zeros = same;
  while (zeros < back.size() && back[zeros] == 0) ++zeros;
  EXPECT_GE(same, static_cast<size_t>(synced_mib.load()) << 20);
  EXPECT_EQ(zeros, back.size()) << "bytes that were never written at " << zeros << ", in " << back.size()
                                << " (written " << written_mib.load() << " MiB, synced " << synced_mib.load()
                                << " MiB)";
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  std::string out, errors;
  EXPECT_EQ(vvtest::run_ombrind({"--stats", "--root", root_}, &out, &errors), 0) << errors;
}

// The daemon is stopped (SIGTERM) while files are open with bytes written
// and not synced, some still in the write-behind buffer: it stores them
// before it leaves, so a new mount reads every byte; but it does not wait
// for ever on a server that does not answer.
TEST_F(FileDataTest, ADaemonStoppedWithFilesOpenStoresTheirBytes) {
  start_server(vvtest::ip(5));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  struct Open {
    std::string name, bytes;
    int fd = -1;
  };
  std::vector<Open> files = {{"small", random_bytes(3 * (1 << 20) + 5, 41)},
                             {"large", random_bytes(40 * (1 << 20) + 3, 42)}};
  for (Open& f : files) {
    ASSERT_EQ(write_file(l(f.name), f.bytes, 1 << 20), 0);
    f.fd = ::open(m(f.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(f.fd, 0) << strerror(errno);
    for (size_t at = 0; at < f.bytes.size(); at += 65536) {
      const size_t n = std::min<size_t>(65536, f.bytes.size() - at);
      ASSERT_EQ(::write(f.fd, f.bytes.data() + at, n), static_cast<ssize_t>(n)) << strerror(errno);
    }
  }
  ASSERT_EQ(::kill(m_.pid(), SIGTERM), 0);
  EXPECT_EQ(m_.wait_exit(), 0) << m_.err();
  for (Open& f : files) ::close(f.fd);  // the mount is gone: its error is expected
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  for (Open& f : files) EXPECT_TRUE(same(f.name)) << f.name;
  EXPECT_EQ(m_.unmount(), 0) << m_.err();

  // A server that does not answer holds the stop only EXIT_CLOSE_TIMEOUT
  // seconds (wait_exit would give up, -1, after 60), and the daemon says so.
  configure("EXIT_CLOSE_TIMEOUT=2\n");
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  const int fd = ::open(m("hung").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(::write(fd, files[0].bytes.data(), 1 << 20), 1 << 20);
  ASSERT_EQ(::kill(server_->proc.pid(), SIGSTOP), 0);
  ASSERT_EQ(::kill(m_.pid(), SIGTERM), 0);
  EXPECT_EQ(m_.wait_exit(), 1) << m_.err();
  ::kill(server_->proc.pid(), SIGCONT);
  ::close(fd);
  EXPECT_NE(log_text().find("did not store the files left open at exit within 2 s"), std::string::npos)
      << log_text();
}

// Small files one after another share their data connections: only the
// first files connect. After the server is killed and restarted the kept
// connection is found dead and replaced, so no file fails for it; the
// unmount closes every connection it kept.
TEST_F(FileDataTest, SmallFilesShareADataConnectionThatSurvivesARestart) {
  start_server(vvtest::ip(11));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  const std::string log_path = root_ + "/blobstore.log";
  // Lines of the blob-store log since the server's last start.
  auto count_since_start = [&](const std::string& text) {
    std::ifstream in(log_path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      if (line.find("Master Server Started") != std::string::npos) n = 0;
      n += line.find(text) != std::string::npos;
    }
    return n;
  };
  auto whole_log = [&] {
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  auto small_files = [&](const std::string& prefix, uint32_t seed) {
    for (int i = 0; i < 6; ++i) {
      const std::string name = prefix + std::to_string(i);
      const std::string bytes = random_bytes(16384 + i, seed + i);
      ASSERT_EQ(write_file(l(name), bytes, 1 << 20), 0);
      EXPECT_EQ(write_file(m(name), bytes, 4096), 0) << name;  // first try, no retry
      EXPECT_TRUE(same(name)) << name;
    }
  };
  // Twelve opens (a write and a cmp each). A release reaches the daemon
  // after close returned, so the next open may come before the connection
  // is kept, and on a loaded machine a release may lag more than one open:
  // a few at most, where no reuse would make twelve.
  constexpr int kMostConnections = 4;
  small_files("a", 100);
  EXPECT_LE(count_since_start(") connected."), kMostConnections) << whole_log();

  server_->proc.kill_hard();
  ASSERT_TRUE(server_->proc.start(addr_, root_)) << server_->proc.output();
  small_files("b", 200);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(same("a" + std::to_string(i)));
  EXPECT_LE(count_since_start(") connected."), kMostConnections) << whole_log();
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  // The server logs a connection's end as it sees it: wait briefly.
  for (int i = 0; i < 250 && count_since_start("] Disconnected.") < count_since_start(") connected."); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count_since_start("] Disconnected."), count_since_start(") connected.")) << whole_log();
}

// Small files read whole after their lookup (a reader's open follows it):
// the daemon asks the server for each file's one extent and for nothing
// past its end, whose place the lookup has just told (a page-rounded read
// of a 10000-byte file would ask at 10000 and meet the end); the bytes
// match the local copies. A file read to its end keeps its retrieve and
// session open until its release, which hands the connection on: after
// the server is killed and restarted the kept connections are found dead
// and replaced, and the files read whole again with no more lookups (the
// sizes seen before the restart are still within the time-out).
TEST_F(FileDataTest, SmallFileReadsLookUpNothingPastTheirEnd) {
  start_server(vvtest::ip(25));
  configure("DEBUG_LEVEL=DEBUG\n");
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  const size_t sizes[] = {1, 4095, 4096, 10000, 16384, 200000};
  uint32_t seed = 250;
  for (size_t n : sizes) {
    const std::string name = "s" + std::to_string(n);
    const std::string bytes = random_bytes(n, seed++);
    ASSERT_EQ(write_file(l(name), bytes, 1 << 20), 0);
    ASSERT_EQ(write_file(m(name), bytes, 1 << 20), 0) << name;
  }
  ASSERT_EQ(m_.unmount(), 0) << m_.err();
  // Sizes seen are kept for the attribute time-out: a long one, so that a
  // loaded machine's gap between a lookup and its open stays inside it.
  ASSERT_TRUE(m_.start({"-o", "credentials=" + home_.path() + "/c.creds,attr_timeout=30", addr_ + ":s1", mnt_}, mnt_,
                       home_.path()))
      << m_.out() << m_.err();
  auto lines_since = [&](size_t from, const std::string& text) {
    const std::string log = log_text();
    int n = 0;
    for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  auto read_all = [&] {
    for (size_t n : sizes) {
      const std::string name = "s" + std::to_string(n);
      struct stat st {};
      ASSERT_EQ(::stat(m(name).c_str(), &st), 0) << name << ": " << strerror(errno);
      EXPECT_EQ(st.st_size, static_cast<off_t>(n)) << name;
      EXPECT_TRUE(same(name)) << name;
    }
  };
  size_t mark = log_text().size();
  read_all();
  // One extent a file (each was stored in one BLOB); no lookup at an end.
  EXPECT_EQ(lines_since(mark, "Tag cache miss."), static_cast<int>(std::size(sizes))) << log_text().substr(mark);
  EXPECT_EQ(lines_since(mark, "Got zero length extent"), 0) << log_text().substr(mark);

  server_->proc.kill_hard();
  ASSERT_TRUE(server_->proc.start(addr_, root_)) << server_->proc.output();
  mark = log_text().size();
  read_all();
  EXPECT_EQ(lines_since(mark, "Tag cache miss."), static_cast<int>(std::size(sizes))) << log_text().substr(mark);
  EXPECT_EQ(lines_since(mark, "Got zero length extent"), 0) << log_text().substr(mark);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Readers of different parts of one file at once, their reads interleaved
// (a process per part, or threads), each reading on a turn what the
// kernel asks at once: up to four keep a read-ahead window of their own,
// so the file crosses the data connection about once, not a window per
// read as when they took one window from each other. More readers than
// windows read the rest without one rather than take the others' in turn.
// The daemon's reads (its socket input, from /proc) stay under twice the
// file with four readers, under three times with six (up to 2.3 times
// seen on a loaded machine; taking windows in turn read eight times the
// file).
TEST_F(FileDataTest, InterleavedReadersOfOneFileKeepWindowsOfTheirOwn) {
  start_server(vvtest::ip(14));
  configure("READ_CACHE_SIZE=2\n");  // MiB: windows small beside the parts
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  constexpr size_t kFile = size_t{24} << 20, kRead = 128 << 10, kTurn = 2;
  const std::string data = random_bytes(kFile, 61);
  ASSERT_EQ(write_file(m("f"), data, 1 << 20), 0);
  auto daemon_reads = [&] { return bytes_read_by(m_.pid()); };
  const struct {
    size_t readers;
    size_t most;  // bytes the daemon may read, in files
  } cases[] = {{4, 2}, {6, 3}};
  for (const auto& [readers, most] : cases) {
    SCOPED_TRACE(std::to_string(readers) + " readers");
    // A release reaches the daemon after close returned, so the case before
    // may still hold the file's image and its windows, and serve some of
    // this case's reads from them: each case starts on a fresh mount.
    ASSERT_EQ(m_.unmount(), 0) << m_.err();
    ASSERT_TRUE(mount()) << m_.out() << m_.err();
    const size_t part = kFile / readers;
    const uint64_t before = daemon_reads();
    std::vector<int> fds(readers);
    for (int& fd : fds) {
      fd = ::open(m("f").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << strerror(errno);
    }
    std::string got(kRead, '\0');
    for (size_t at = 0; at < part; at += kTurn * kRead) {
      for (size_t p = 0; p < readers; ++p) {
        for (size_t i = 0; i < kTurn; ++i) {
          const size_t offset = p * part + at + i * kRead;
          ASSERT_EQ(::pread(fds[p], got.data(), kRead, static_cast<off_t>(offset)), static_cast<ssize_t>(kRead));
          ASSERT_TRUE(got.compare(0, kRead, data, offset, kRead) == 0) << offset;
        }
      }
    }
    for (int fd : fds) EXPECT_EQ(::close(fd), 0);
    const uint64_t read = daemon_reads() - before;
    EXPECT_GT(read, kFile);
    EXPECT_LT(read, most * kFile);
  }
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Random small reads of a large file (a database's pages, an archive's
// index) fetch about what they ask for: a read-ahead window each would move
// 16 MiB through the daemon, and the server's read-ahead after each seek
// would decode 40 MiB of the pool's clusters. A reader going backwards (tac,
// a pager scrolling up) gets windows that end with its reads: one that
// starts with each read would be refilled at every read. Counted from
// /proc: what the daemon and the server read while 40 reads of 4 KiB at
// scattered offsets are served, then 8 KiB reads backwards over the last
// 8 MiB; every byte checked.
TEST_F(FileDataTest, RandomAndBackwardReadsFetchLittle) {
  start_server(vvtest::ip(16));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  constexpr size_t kFile = size_t{48} << 20;
  const std::string data = random_bytes(kFile, 67);
  ASSERT_NO_FATAL_FAILURE(write_and_remount("f", data));
  const pid_t server = server_->proc.pid();
  const int fd = ::open(m("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  auto read_at = [&](size_t offset, size_t length) {
    std::string got(length, '\0');
    ASSERT_EQ(::pread(fd, got.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    ASSERT_TRUE(got.compare(0, length, data, offset, length) == 0) << offset;
  };
  uint64_t daemon_before = bytes_read_by(m_.pid()), server_before = bytes_read_by(server);
  constexpr size_t kReads = 40;
  for (size_t i = 0; i < kReads; ++i) {
    // Scattered over the file past its first MiB (a reader near the start
    // may be one going on from it), none at a MiB's start.
    ASSERT_NO_FATAL_FAILURE(read_at(((1 + (i * 29) % ((kFile >> 20) - 1)) << 20) + 12288 + i * 8192, 4096));
  }
  uint64_t daemon_read = bytes_read_by(m_.pid()) - daemon_before;
  uint64_t server_read = bytes_read_by(server) - server_before;
  EXPECT_LT(daemon_read, kReads * (1u << 20)) << "the daemon read " << daemon_read;
  EXPECT_LT(server_read, kReads * (1u << 20)) << "the server read " << server_read;

  constexpr size_t kBack = size_t{8} << 20, kStep = 8192;
  daemon_before = bytes_read_by(m_.pid());
  for (size_t end = kFile; end > kFile - kBack; end -= kStep) ASSERT_NO_FATAL_FAILURE(read_at(end - kStep, kStep));
  daemon_read = bytes_read_by(m_.pid()) - daemon_before;
  EXPECT_LT(daemon_read, 4 * kBack) << "the daemon read " << daemon_read;
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Writes all over a file (a database's pages, a download's pieces in any
// order) share a BLOB per flush instead of paying one each: every range is
// recorded as an extent of that BLOB, a later write over an earlier one
// wins, and the file reads back as written, also after a remount.
TEST_F(FileDataTest, WritesAllOverAFileShareABlobPerFlush) {
  start_server(vvtest::ip(18));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  constexpr size_t kFile = size_t{8} << 20, kWrites = 300;
  const std::string first = random_bytes(kFile, 83);
  ASSERT_EQ(write_file(l("f"), first, 1 << 20), 0);
  ASSERT_EQ(write_file(m("f"), first, 1 << 20), 0);
  const size_t before = vvtest::journal_extent_tags(root_).size();
  std::mt19937_64 rng(17);
  for (const std::string& path : {l("f"), m("f")}) {
    SCOPED_TRACE(path);
    rng.seed(17);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    uint64_t last = 0;
    for (size_t i = 0; i < kWrites; ++i) {
      // Every tenth write goes over the one before it.
      const uint64_t at = i % 10 == 9 ? last + 100 : rng() % (kFile - 8192);
      const std::string bytes = random_bytes(1 + rng() % 8192, static_cast<int>(1000 + i));
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
      last = at;
    }
    EXPECT_EQ(::close(fd), 0) << strerror(errno);
  }
  const std::vector<std::string> recorded = vvtest::journal_extent_tags(root_);
  const std::set<std::string> tags(recorded.begin() + static_cast<ptrdiff_t>(before), recorded.end());
  EXPECT_GE(recorded.size() - before, kWrites * 9 / 10);
  EXPECT_LE(tags.size(), 2u) << "a BLOB per write would be " << kWrites;
  EXPECT_TRUE(same("f"));
  EXPECT_EQ(m_.unmount(), 0);
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  EXPECT_TRUE(same("f"));
  EXPECT_EQ(m_.unmount(), 0);
}

// The disk under the pool fills up (the pool on a mount of its own, a
// small tmpfs): a file that cannot be stored fails with ENOSPC at a write,
// fsync or close, never success, and reads as no bytes it was not given;
// every file stored before reads back while the disk is still full (reads
// write nothing there); once the disk has room again, files are stored as
// before without a restart.
TEST_F(FileDataTest, AFullPoolDiskRefusesNewDataAndKeepsServingReads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs mount";
  // Detached at the end (also when the server fails to start) while the
  // server may still hold files there; the kernel frees it once they close.
  struct PoolDisk {
    std::string path;
    ~PoolDisk() {
      if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
  } pool_disk;
  int mount_error = 0;
  start_server(vvtest::ip(20), "", [&](const std::string& root) {
    fs::create_directories(root + "/pool");
    if (::mount("tmpfs", (root + "/pool").c_str(), "tmpfs", 0, "size=40m") == 0) pool_disk.path = root + "/pool";
    else mount_error = errno;
  });
  ASSERT_FALSE(pool_disk.path.empty()) << strerror(mount_error);
  ASSERT_TRUE(mount()) << m_.out() << m_.err();

  constexpr size_t kFile = size_t{4} << 20;
  auto store = [&](const std::string& rel, const std::string& bytes) {
    return write_file(m(rel), bytes, 1 << 20, O_CREAT | O_TRUNC, true);
  };
  std::vector<int> stored;
  int refused = -1, err = 0;
  for (int i = 0; i < 30 && err == 0; ++i) {
    err = store("f" + std::to_string(i), random_bytes(kFile, 500 + i));
    if (err == 0) stored.push_back(i);
    else refused = i;
  }
  ASSERT_EQ(err, ENOSPC) << strerror(err);
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(store("late", random_bytes(kFile, 499)), ENOSPC)
      << "the disk is still full" << log_text() << read_file(root_ + "/blobstore.log", &err);
  {
    // Written through one descriptor, completed by a read through another
    // (or by the kernel's own read-ahead, whose failure no program sees):
    // the lost bytes still fail that read, the writer's sync and its close.
    const std::string bytes = random_bytes(kFile, 497);
    const int w = ::open(m("two").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const int r = ::open(m("two").c_str(), O_RDONLY);
    ASSERT_GE(w, 0) << strerror(errno);
    ASSERT_GE(r, 0) << strerror(errno);
    ASSERT_EQ(::write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The kernel keeps what was written; the read must reach the daemon.
    ASSERT_EQ(::posix_fadvise(r, 0, 0, POSIX_FADV_DONTNEED), 0);
    char head[10];
    EXPECT_EQ(::pread(r, head, sizeof head, 0), -1) << "a read gave what is not there";
    EXPECT_NE(::fsync(w), 0) << "a sync said the lost bytes were safe";
    EXPECT_NE(::close(w), 0);
    ::close(r);
  }

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int i : stored) {
      std::string back = read_file(m("f" + std::to_string(i)), &err);
      EXPECT_EQ(err, 0) << i << ": " << strerror(err);
      EXPECT_TRUE(back == random_bytes(kFile, 500 + i)) << i;
    }
    const std::string want = random_bytes(kFile, 500 + refused);
    std::string back = read_file(m("f" + std::to_string(refused)), &err);
    EXPECT_EQ(err, 0) << strerror(err);
    bool only_written = back.size() <= want.size();
    for (size_t at = 0; only_written && at < back.size(); ++at) only_written = back[at] == want[at] || back[at] == 0;
    EXPECT_TRUE(only_written) << "bytes that were never written, in " << back.size();
  };
  check("full");
  ASSERT_EQ(m_.unmount(), 0) << m_.err();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  check("full, after a remount");

  ASSERT_EQ(::mount("tmpfs", pool_disk.path.c_str(), "tmpfs", MS_REMOUNT, "size=200m"), 0) << strerror(errno);
  const std::string more = random_bytes(kFile + 12345, 498);
  EXPECT_EQ(store("more", more), 0);
  std::string back = read_file(m("more"), &err);
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_TRUE(back == more);
  check("with room again");
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// A database on the mount, as SQLite keeps one: pages rewritten in place and
// read back, a rollback journal or a write-ahead log created, synced and cut
// back at every commit, the log's index shared through a mapping of its
// file, the whole file rewritten by a VACUUM. After every few transactions,
// and after a remount, each database holds exactly the rows committed to
// it (rolled-back transactions leave nothing) and passes its own check.
TEST_F(FileDataTest, ADatabaseHoldsExactlyItsCommittedRows) {
  start_server(vvtest::ip(19));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  using Rows = std::map<int64_t, std::string>;
  auto exec = [](sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << text;
    return rc == SQLITE_OK;
  };
  auto one = [](sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      if (const unsigned char* text = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(text);
    sqlite3_finalize(st);
    return out;
  };
  auto rows_of = [](sqlite3* db) {
    Rows rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT k, v FROM t", -1, &st, nullptr), SQLITE_OK);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const auto* v = static_cast<const char*>(sqlite3_column_blob(st, 1));
      rows[sqlite3_column_int64(st, 0)].assign(v != nullptr ? v : "", static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return rows;
  };
  // Closed also when an assertion leaves the test early, so that the
  // unmount finds no file open (statements left go with the last close).
  using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
  using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;
  auto open_db = [](const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
    return Db(db, sqlite3_close_v2);
  };
  auto prepare = [](sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    return Statement(st, sqlite3_finalize);
  };
  struct Mode {
    std::string name;
    const char* reported;  // as the pragma answers
    uint64_t seed;
  };
  const Mode modes[] = {{"DELETE", "delete", 4}, {"WAL", "wal", 5}};
  std::map<std::string, Rows> committed;
  for (const Mode& c : modes) {
    const std::string& mode = c.name;
    SCOPED_TRACE(mode);
    Db owned = open_db(m("db-" + mode));
    sqlite3* db = owned.get();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(exec(db, "PRAGMA journal_mode=" + mode + "; PRAGMA synchronous=FULL;"
                         "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)"));
    EXPECT_EQ(one(db, "PRAGMA journal_mode"), c.reported);
    Statement put_owned = prepare(db, "INSERT OR REPLACE INTO t VALUES (?, ?)");
    Statement del_owned = prepare(db, "DELETE FROM t WHERE k = ?");
    sqlite3_stmt* put = put_owned.get();
    sqlite3_stmt* del = del_owned.get();
    ASSERT_TRUE(put != nullptr && del != nullptr);
    std::mt19937_64 rng(c.seed);
    Rows& rows = committed[mode];
    for (int txn = 0; txn < 120; ++txn) {
      ASSERT_TRUE(exec(db, "BEGIN"));
      Rows pending = rows;
      for (uint64_t op = 0, ops = 1 + rng() % 30; op < ops; ++op) {
        const int64_t k = static_cast<int64_t>(rng() % 2000);
        sqlite3_stmt* st = del;
        if (rng() % 4 != 0) {
          // Values from a few bytes to overflow pages.
          static const size_t kSizes[] = {9, 120, 1500, 6000, 20000};
          const std::string v = random_bytes(kSizes[rng() % 5], static_cast<uint32_t>(rng()));
          sqlite3_bind_blob(put, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          pending[k] = v;
          st = put;
        } else {
          pending.erase(k);
        }
        sqlite3_bind_int64(st, 1, k);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_reset(st);
      }
      if (rng() % 10 == 0) {
        ASSERT_TRUE(exec(db, "ROLLBACK"));
      } else {
        ASSERT_TRUE(exec(db, "COMMIT"));
        rows = pending;
      }
      if (txn == 60) {
        ASSERT_TRUE(exec(db, "VACUUM"));
      }
      if (txn % 20 == 19) {
        ASSERT_TRUE(rows_of(db) == rows) << "after transaction " << txn;
      }
    }
    put_owned.reset();
    del_owned.reset();
    EXPECT_EQ(one(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sqlite3_close(owned.release()), SQLITE_OK);
  }
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  for (const auto& [mode, rows] : committed) {
    SCOPED_TRACE(mode);
    Db owned = open_db(m("db-" + mode));
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(one(owned.get(), "PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(rows_of(owned.get()) == rows);
    EXPECT_EQ(sqlite3_close(owned.release()), SQLITE_OK);
  }
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

}  // namespace
