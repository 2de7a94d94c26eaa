// End-to-end: many files written and read at once through one mount
// against the stand-in server's test build (see
// tests/file_data_support.h); also run under ThreadSanitizer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/file_data_support.h"

namespace {

using vvtest::FileDataTest;
using vvtest::random_bytes;
using vvtest::read_file;
using vvtest::write_file;

// Many files written and read at once through one mount.
TEST_F(FileDataTest, ManyFilesInParallel) {
  start_server(vvtest::ip(5));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  constexpr int kThreads = 8, kFiles = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int f = 0; f < kFiles; ++f) {
        const std::string name = "p" + std::to_string(t) + "-" + std::to_string(f);
        const std::string bytes = random_bytes(static_cast<size_t>(f * 120000 + t * 17), t * 100 + f + 1);
        if (write_file(m(name), bytes, 65536) != 0) ++failures;
        int err = 0;
        if (read_file(m(name), &err) != bytes || err != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  for (int t = 0; t < kThreads; ++t) {
    for (int f = 0; f < kFiles; ++f) {
      const std::string name = "p" + std::to_string(t) + "-" + std::to_string(f);
      int err = 0;
      EXPECT_EQ(read_file(m(name), &err), random_bytes(static_cast<size_t>(f * 120000 + t * 17), t * 100 + f + 1))
          << name;
      EXPECT_EQ(err, 0) << name;
    }
  }
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// One file read in several places at once: a thread per part reads it in
// order through a descriptor of its own, another at random places, so the
// file's read-ahead windows are filled and fetched ahead side by side.
TEST_F(FileDataTest, OneFileReadInSeveralPlacesAtOnce) {
  start_server(vvtest::ip(15));
  configure("READ_CACHE_SIZE=2\n");  // MiB: each part spans several windows
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  constexpr size_t kFile = size_t{24} << 20, kParts = 5, kPart = kFile / kParts, kRead = 96 << 10;
  const std::string data = random_bytes(kFile, 71);
  ASSERT_NO_FATAL_FAILURE(write_and_remount("f", data));
  std::atomic<int> failures{0};
  auto check = [&](int fd, size_t offset, size_t length) {
    std::string got(length, '\0');
    const ssize_t n = ::pread(fd, got.data(), length, static_cast<off_t>(offset));
    const size_t want = std::min(length, kFile - offset);
    if (n != static_cast<ssize_t>(want) || got.compare(0, want, data, offset, want) != 0) ++failures;
  };
  std::vector<std::thread> threads;
  for (size_t p = 0; p < kParts; ++p) {
    threads.emplace_back([&, p] {
      const int fd = ::open(m("f").c_str(), O_RDONLY);
      if (fd < 0) {
        ++failures;
        return;
      }
      for (size_t at = p * kPart; at < (p + 1) * kPart; at += kRead) check(fd, at, kRead);
      ::close(fd);
    });
  }
  threads.emplace_back([&] {
    const int fd = ::open(m("f").c_str(), O_RDONLY);
    if (fd < 0) {
      ++failures;
      return;
    }
    uint64_t x = 12345;
    for (int i = 0; i < 200; ++i) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      check(fd, static_cast<size_t>(x >> 20) % kFile, 1 + static_cast<size_t>(x >> 8) % 70000);
    }
    ::close(fd);
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Random reads of one file from several threads at once (a database's
// pages): each is served while the others run, on a connection of its
// own, and gets its own bytes. Between rounds a writer overwrites blocks
// all over the file through a descriptor held open, so the file's open
// state, its reads' connections with what they looked up included, lasts
// from round to round; the readers open the file again each round (the
// kernel's cache then answers nothing) and must see the new bytes. Last,
// the whole file after a remount.
TEST_F(FileDataTest, RandomReadsOfOneFileAtOnceGetTheirOwnBytes) {
  start_server(vvtest::ip(21));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  constexpr size_t kFile = size_t{8} << 20, kBlock = 4096, kEvery = 16, kThreads = 8, kReads = 48, kRounds = 3;
  std::string data = random_bytes(kFile, 91);
  ASSERT_NO_FATAL_FAILURE(write_and_remount("f", data));
  const int held = ::open(m("f").c_str(), O_RDWR);
  ASSERT_GE(held, 0) << strerror(errno);
  for (size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Block round - 1 of every kEvery: what the readers read half the time.
    std::vector<size_t> written;
    if (round > 0) {
      const std::string fresh = random_bytes(kFile / kEvery, static_cast<uint32_t>(200 + round));
      for (size_t b = 0; b < kFile / (kEvery * kBlock); ++b) {
        const size_t at = (b * kEvery + round - 1) * kBlock;
        data.replace(at, kBlock, fresh, b * kBlock, kBlock);
        ASSERT_EQ(::pwrite(held, data.data() + at, kBlock, static_cast<off_t>(at)), static_cast<ssize_t>(kBlock));
        written.push_back(at);
      }
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const int fd = ::open(m("f").c_str(), O_RDONLY);
        if (fd < 0) {
          ++failures;
          return;
        }
        uint64_t x = 977 * (t + 1) + round;
        std::string got;
        for (size_t i = 0; i < kReads; ++i) {
          x = x * 6364136223846793005u + 1442695040888963407u;
          size_t offset = 1 + static_cast<size_t>(x >> 24) % (kFile - 1);
          size_t length = 1 + static_cast<size_t>(x >> 8) % (2 * kBlock);
          if (!written.empty() && i % 2 == 0) {
            offset = written[static_cast<size_t>(x >> 33) % written.size()];
            length = kBlock;
          }
          length = std::min(length, kFile - offset);
          got.assign(length, '\0');
          if (::pread(fd, got.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length) ||
              got.compare(0, length, data, offset, length) != 0)
            ++failures;
        }
        ::close(fd);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
  }
  EXPECT_EQ(::close(held), 0);
  ASSERT_EQ(m_.unmount(), 0) << m_.err();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  int err = 0;
  EXPECT_TRUE(read_file(m("f"), &err) == data);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Random 4 KiB writes from several threads over one file held open (a
// database, a disk image), enough for several BLOBs of gathered ranges:
// each full BLOB's extents are recorded while the writes go on. Every
// thread rewrites blocks of its own (so the last write of a block is
// known), and twice reads some of them back past the kernel's cache, each
// time about when a full BLOB is being recorded (a read completes the BLOB
// being filled, so reads are few): it must get the bytes it wrote last,
// whichever BLOB holds them. An fsync,
// then ombrind is killed at once: after its restart the file holds every
// block as last written (a later BLOB's range over an earlier one's).
TEST_F(FileDataTest, RandomWritesReadBackAndSurviveAKillAfterTheirFsync) {
  start_server(vvtest::ip(23));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  // A BLOB takes 4096 ranges: the first is full after about 1024 writes of each
  // thread, the next about 1024 after the reads that follow.
  constexpr size_t kBlock = 4096, kBlocks = 2048, kThreads = 4, kWrites = 2300, kReadAt = 1100, kReads = 16;
  std::string data = random_bytes(kBlocks * kBlock, 95);
  ASSERT_NO_FATAL_FAILURE(write_and_remount("f", data));
  const int fd = ::open(m("f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::atomic<int> write_failures{0}, read_failures{0};
  char* const expected = data.data();  // each thread changes only its own blocks
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Reads through a descriptor of its own that bypasses the page cache,
      // so that each reaches the daemon.
      const int direct = ::open(m("f").c_str(), O_RDONLY | O_DIRECT);
      void* got = std::aligned_alloc(kBlock, kBlock);
      if (direct < 0 || got == nullptr) ++read_failures;
      const std::string fresh = random_bytes(kWrites * kBlock, static_cast<uint32_t>(300 + t));
      uint64_t x = 7919 * (t + 1);
      size_t last = kBlocks;
      for (size_t i = 0; i < kWrites; ++i) {
        // Thread t's blocks are those with b % kThreads == t; never the one
        // after the last written, so that each write is a range of its own.
        size_t b;
        do {
          x = x * 6364136223846793005u + 1442695040888963407u;
          b = (static_cast<size_t>(x >> 33) % (kBlocks / kThreads)) * kThreads + t;
        } while (b == last + kThreads);
        last = b;
        const size_t at = b * kBlock;
        std::memcpy(expected + at, fresh.data() + i * kBlock, kBlock);
        if (::pwrite(fd, fresh.data() + i * kBlock, kBlock, static_cast<off_t>(at)) != static_cast<ssize_t>(kBlock))
          ++write_failures;
        if (i % kReadAt != kReadAt - 1 || direct < 0 || got == nullptr) continue;
        for (size_t k = 0; k < kReads; ++k) {
          x = x * 6364136223846793005u + 1442695040888963407u;
          const size_t r = (static_cast<size_t>(x >> 33) % (kBlocks / kThreads)) * kThreads + t;
          if (::pread(direct, got, kBlock, static_cast<off_t>(r * kBlock)) != static_cast<ssize_t>(kBlock) ||
              std::memcmp(got, expected + r * kBlock, kBlock) != 0)
            ++read_failures;
        }
      }
      std::free(got);
      if (direct >= 0) ::close(direct);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(write_failures.load(), 0);
  EXPECT_EQ(read_failures.load(), 0);
  EXPECT_EQ(::fsync(fd), 0) << strerror(errno);
  server_->proc.kill_hard();
  ::close(fd);  // fails: the server is gone
  ASSERT_TRUE(server_->proc.start(addr_, root_)) << server_->proc.output();
  m_.unmount();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  int err = 0;
  const std::string back = read_file(m("f"), &err);
  EXPECT_EQ(err, 0) << strerror(err);
  EXPECT_EQ(back.size(), data.size());
  size_t wrong = 0;
  for (size_t b = 0; b < kBlocks && back.size() == data.size(); ++b)
    wrong += back.compare(b * kBlock, kBlock, data, b * kBlock, kBlock) != 0 ? 1 : 0;
  EXPECT_EQ(wrong, 0u) << "blocks of " << kBlocks;
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

// Writers of different parts of one file at once (a download tool, a
// parallel copy), their writes interleaved: each fills windows of its own,
// so the file is stored in about a BLOB per window, not one per write (the
// server's extent journal gets a line per BLOB recorded). Read back after a
// remount, every byte as written.
TEST_F(FileDataTest, WritersOfSeveralPartsOfOneFileFillWindowsOfTheirOwn) {
  start_server(vvtest::ip(17));
  configure("WRITE_CACHE_SIZE=1\n");  // MiB: each part spans several windows
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  constexpr size_t kFile = size_t{16} << 20, kParts = 4, kPart = kFile / kParts, kWrite = 128 << 10;
  const std::string data = random_bytes(kFile, 73);
  const size_t before = vvtest::journal_extent_tags(root_).size();
  const int fd = ::open(m("f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::atomic<int> failures{0};
  std::atomic<size_t> turn{0};
  std::vector<std::thread> threads;
  for (size_t p = 0; p < kParts; ++p) {
    threads.emplace_back([&, p] {
      for (size_t i = 0; i < kPart / kWrite; ++i) {
        // Strict turns: part 0's write i, part 1's write i, ...
        while (turn.load() != i * kParts + p) std::this_thread::yield();
        const size_t at = p * kPart + i * kWrite;
        if (::pwrite(fd, data.data() + at, kWrite, static_cast<off_t>(at)) != static_cast<ssize_t>(kWrite))
          ++failures;
        ++turn;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(failures.load(), 0);
  const size_t extents = vvtest::journal_extent_tags(root_).size() - before;
  EXPECT_GE(extents, kFile / (1 << 20));
  EXPECT_LE(extents, 2 * kFile / (1 << 20)) << "a BLOB per write would be " << kFile / kWrite;
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  int err = 0;
  EXPECT_TRUE(read_file(m("f"), &err) == data);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

}  // namespace
