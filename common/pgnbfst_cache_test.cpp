// Read-ahead cache, write-behind buffer and the limit over all of them.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/log_capture_test_util.h"
#include "common/pgnbfst.h"
#include "common/pgnconfig.h"
#include "lib_brisvane_c/bv_idle_trim.h"
#include "lib_brisvane_c/mem_map_test_util.h"

namespace {

// The file behind a read-ahead cache: a byte string; every callback call
// is recorded as (offset, length).
struct File {
  std::string data;
  std::vector<std::pair<uint64_t, size_t>> reads;
  int fail = 0;
  size_t max_reads = 0;  // when set, calls beyond it fail (ELOOP): a caller asking again and again
};

int read_cb(void* buf, uint64_t offset, size_t length, void* ctx, size_t* count) {
  File* f = *static_cast<File**>(ctx);
  f->reads.emplace_back(offset, length);
  *count = 0;
  if (f->fail != 0) return f->fail;
  if (f->max_reads != 0 && f->reads.size() > f->max_reads) return ELOOP;
  if (offset < f->data.size()) {
    *count = std::min(length, f->data.size() - static_cast<size_t>(offset));
    std::memcpy(buf, f->data.data() + offset, *count);
  }
  return 0;
}

// A context cell the cache owns (and frees).
void* cell(File* f) {
  auto** c = static_cast<File**>(std::malloc(sizeof(File*)));
  *c = f;
  return c;
}

std::string pattern(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7) % 26);
  return s;
}

class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    file_.data = pattern(1000);
    ASSERT_EQ(read_ahead_cache_create_gp(100, read_cb, cell(&file_), &cache_), 0);
  }
  void TearDown() override { EXPECT_EQ(read_ahead_cache_free_gp(cache_), 0); }
  std::string read(uint64_t offset, size_t length) {
    std::string b(length, '?');
    size_t n = 0;
    EXPECT_EQ(read_ahead_cache_read_gp(cache_, b.data(), offset, length, &n), 0);
    b.resize(n);
    return b;
  }
  File file_;
  read_ahead_cache_t* cache_ = nullptr;
};

TEST_F(ReadAhead, RefillsAWholeWindowAndServesFromIt) {
  EXPECT_EQ(read(0, 10), file_.data.substr(0, 10));
  EXPECT_EQ(file_.reads, (std::vector<std::pair<uint64_t, size_t>>{{0, 100}}));
  for (uint64_t off = 10; off < 100; off += 30) EXPECT_EQ(read(off, 30), file_.data.substr(off, 30));
  EXPECT_EQ(file_.reads.size(), 1u);
  // Across the window's end: the rest comes from the next refill.
  EXPECT_EQ(read(90, 20), file_.data.substr(90, 20));
  EXPECT_EQ(file_.reads.back(), (std::pair<uint64_t, size_t>{100, 100}));
}

TEST_F(ReadAhead, LongReadsBypassTheWindow) {
  read(0, 10);
  EXPECT_EQ(read(300, 150), file_.data.substr(300, 150));
  EXPECT_EQ(file_.reads.back(), (std::pair<uint64_t, size_t>{300, 150}));
  EXPECT_EQ(read(20, 10), file_.data.substr(20, 10));  // the window is still [0, 100)
  EXPECT_EQ(file_.reads.size(), 2u);
}

TEST_F(ReadAhead, EndOfDataIsRememberedUntilAWrite) {
  EXPECT_EQ(read(960, 100), file_.data.substr(960));  // refills at 960, then at 1000 (nothing)
  size_t calls = file_.reads.size();
  EXPECT_EQ(read(1000, 10), "");
  EXPECT_EQ(read(5000, 10), "");
  EXPECT_EQ(file_.reads.size(), calls);
  file_.data += "xyz";
  read_ahead_cache_invalidate_gp(cache_, 1000, 3);  // the write that grew the file
  EXPECT_EQ(read(1000, 10), "xyz");
}

TEST_F(ReadAhead, BackwardSeekEmptiesTheWindow) {
  read(500, 10);
  read(400, 10);
  EXPECT_EQ(file_.reads, (std::vector<std::pair<uint64_t, size_t>>{{500, 100}, {400, 100}}));
}

// The known end of the file (window 100, pages of 4096): refills ask for
// nothing past it that a read did not ask for, and the rest of a read that
// runs over it inside its last page (a kernel read of whole pages) is the
// end of the data. A read that begins past it asks (the file grew since),
// one past its page forgets it, and so does a write. Each case: the file's
// length, the known end, the reads, the refills they make.
TEST_F(ReadAhead, RefillsStopAtTheKnownEnd) {
  using Calls = std::vector<std::pair<uint64_t, size_t>>;
  struct Case {
    const char* name;
    size_t file;
    uint64_t known_end;
    std::vector<std::pair<uint64_t, size_t>> reads;
    bool write_first;  // a write (an invalidation) after the end is set
    Calls refills;
  } cases[] = {
      {"the end inside the first window", 30, 30, {{0, 10}, {10, 20}}, false, {{0, 30}}},
      // The second read is longer than the window: it bypasses it.
      {"a read over the end in its last page", 30, 30, {{0, 40}, {20, 4076}}, false, {{0, 30}, {20, 10}}},
      {"the end beyond the window", 250, 250, {{0, 10}, {100, 10}, {200, 10}}, false,
       {{0, 100}, {100, 100}, {200, 50}}},
      {"reads from past it: the file grew", 5000, 30, {{0, 10}, {30, 10}, {40, 10}}, false,
       {{0, 30}, {30, 10}, {40, 10}}},
      {"a read past its page forgets it", 5000, 30, {{4090, 10}, {0, 10}}, false, {{4090, 100}, {0, 100}}},
      {"a write forgets it", 5000, 30, {{0, 10}}, true, {{0, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_.data = pattern(c.file);
    ASSERT_EQ(read_ahead_cache_free_gp(cache_), 0);
    ASSERT_EQ(read_ahead_cache_create_gp(100, read_cb, cell(&file_), &cache_), 0);
    file_.reads.clear();
    ASSERT_EQ(read_ahead_cache_known_end_gp(cache_, c.known_end), 0);
    if (c.write_first) read_ahead_cache_invalidate_gp(cache_, 5000, 1);
    for (const auto& [off, len] : c.reads) {
      const std::string want = off < c.file ? file_.data.substr(off, len) : "";
      EXPECT_EQ(read(off, len), want) << off;
    }
    EXPECT_EQ(file_.reads, c.refills);
  }
  EXPECT_EQ(read_ahead_cache_known_end_gp(nullptr, 1), EINVAL);
}

// Short windows after jumps (window 100, in-order slack 10): each read of
// the table in turn, with the refill it makes (none: {0, 0}). A read away
// from the last read's end fetches its own bytes only; the next read where
// that one ended (a sequential run seen), one at offset 0, or one within 10
// bytes of the last read's end a whole window, so a reader going on in
// order gets whole windows; one that ends within 10 bytes before where the
// last began (a reader going backwards) a whole window ending with it.
TEST_F(ReadAhead, AJumpFetchesWhatItAsksAndASequentialRunAWholeWindow) {
  ASSERT_EQ(read_ahead_cache_short_jumps_gp(cache_, 10), 0);
  struct Step {
    uint64_t offset;
    size_t length;
    std::pair<uint64_t, size_t> refill;
  };
  const Step steps[] = {
      {500, 4, {500, 4}},     // a jump: its 4 bytes
      {504, 6, {504, 100}},   // on where it ended: a run, a whole window
      {510, 5, {0, 0}},       // in that window
      {700, 30, {700, 30}},   // a jump
      {738, 3, {738, 100}},   // 8 bytes past the last read's end: whole
      {300, 5, {300, 5}},     // a jump backwards
      {0, 5, {0, 100}},       // the file's start
      {950, 60, {950, 60}},   // a jump over the end of the data: what there is
      {940, 8, {848, 100}},   // backwards, 2 bytes before the last read: ends with it
      {930, 8, {0, 0}},       // inside that window
      {600, 8, {600, 8}},     // far back: a jump
      {590, 10, {500, 100}},  // backwards again, ending where the last began
      {40, 10, {40, 10}},     // a jump
      {35, 5, {0, 100}},      // backwards near the start: from 0
      {800, 1, {800, 1}},     // a jump of one byte
      {801, 1, {801, 100}},   // and on
  };
  for (const Step& st : steps) {
    const size_t before = file_.reads.size();
    EXPECT_EQ(read(st.offset, st.length), file_.data.substr(std::min<size_t>(st.offset, 1000), st.length))
        << st.offset;
    const std::pair<uint64_t, size_t> made = file_.reads.size() > before ? file_.reads[before]
                                                                          : std::pair<uint64_t, size_t>{0, 0};
    EXPECT_EQ(made, st.refill) << st.offset;
  }
  // A reader going on in order, or backwards, follows its window.
  EXPECT_EQ(read_ahead_cache_follows_gp(cache_, 200, 1), 0);
  ASSERT_EQ(read(400, 10), file_.data.substr(400, 10));
  EXPECT_EQ(read_ahead_cache_follows_gp(cache_, 410, 1), 1);   // in order
  EXPECT_EQ(read_ahead_cache_follows_gp(cache_, 380, 20), 1);  // ends where the last began
  EXPECT_EQ(read_ahead_cache_follows_gp(cache_, 385, 5), 1);    // 10 bytes before it
  EXPECT_EQ(read_ahead_cache_follows_gp(cache_, 384, 5), 0);    // 11 bytes before it
  EXPECT_EQ(read_ahead_cache_short_jumps_gp(cache_, 0), EINVAL);
  EXPECT_EQ(read_ahead_cache_short_jumps_gp(nullptr, 10), EINVAL);
}

// A backward read whose place another descriptor's truncate cut off while
// the read was on its way: the window that ends with it ends short of it,
// and the data's end is the answer (once; it is remembered), not a refill
// of that window again and again.
TEST_F(ReadAhead, DataEndingBeforeABackwardReadIsTheEnd) {
  ASSERT_EQ(read_ahead_cache_short_jumps_gp(cache_, 10), 0);
  ASSERT_EQ(read(400, 10), file_.data.substr(400, 10));
  file_.data.resize(350);
  read_ahead_cache_invalidate_gp(cache_, 350, 650);
  file_.reads.clear();
  file_.max_reads = 5;
  EXPECT_EQ(read(385, 5), "");
  EXPECT_EQ(file_.reads, (std::vector<std::pair<uint64_t, size_t>>{{290, 100}}));
  EXPECT_EQ(read(380, 5), "");
  EXPECT_EQ(file_.reads.size(), 1u);
  EXPECT_EQ(read(300, 10), file_.data.substr(300, 10));
}

// A write covering the window's tail shortens it; one inside it, or over
// its start, empties it (a write over the start once left its end before
// its start).
TEST_F(ReadAhead, WritesInvalidateWhatTheyCover) {
  struct Case {
    const char* name;
    uint64_t offset, length;
    bool refill;          // the next read at 200 needs the callback
    uint64_t refill_at;   // a read at 260 refills from here (when it must)
  } cases[] = {
      {"before the window", 0, 50, false, 0},
      {"the tail", 250, 100, false, 260},
      {"inside", 220, 10, true, 0},
      {"over the start", 150, 150, true, 0},
      {"over all of it", 100, 400, true, 0},
      {"after the window", 400, 10, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_.reads.clear();
    read(200, 10);  // window [200, 300)
    file_.reads.clear();
    read_ahead_cache_invalidate_gp(cache_, c.offset, c.length);
    EXPECT_EQ(read(200, 10), file_.data.substr(200, 10));
    EXPECT_EQ(!file_.reads.empty(), c.refill);
    if (c.refill_at != 0) {
      file_.reads.clear();
      read(260, 10);
      EXPECT_EQ(file_.reads, (std::vector<std::pair<uint64_t, size_t>>{{c.refill_at, 100}}));
    }
  }
  read_ahead_cache_invalidate_gp(nullptr, 0, 10);  // no cache: nothing
}

TEST_F(ReadAhead, FailuresAndBadArguments) {
  file_.fail = EIO;
  size_t n = 7;
  char b[200];
  EXPECT_EQ(read_ahead_cache_read_gp(cache_, b, 0, 10, &n), EIO);
  EXPECT_EQ(read_ahead_cache_read_gp(cache_, b, 0, 200, &n), EIO);
  file_.fail = 0;
  EXPECT_EQ(read_ahead_cache_read_gp(cache_, b, 0, 0, &n), EINVAL);
  EXPECT_EQ(read_ahead_cache_read_gp(nullptr, b, 0, 10, &n), EINVAL);
  EXPECT_EQ(read_ahead_cache_free_gp(nullptr), EINVAL);
  read_ahead_cache_t* c = nullptr;
  File f;
  EXPECT_EQ(read_ahead_cache_create_gp(0, read_cb, cell(&f), &c), EINVAL);  // the cell is freed
  EXPECT_EQ(read_ahead_cache_create_gp(10, nullptr, cell(&f), &c), EINVAL);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(read_ahead_cache_resize_gp(cache_, 200), 0);
  EXPECT_EQ(read(0, 150), file_.data.substr(0, 150));
}

// ---- write-behind ----

struct Sink {
  std::vector<std::pair<uint64_t, std::string>> writes;
  int fail = 0;
};

int write_cb(const void* data, uint64_t offset, size_t length, void* ctx) {
  Sink* s = *static_cast<Sink**>(ctx);
  if (s->fail != 0) return s->fail;
  s->writes.emplace_back(offset, std::string(static_cast<const char*>(data), length));
  return 0;
}

// A write's bytes come in memory or, as the daemon gets large writes, in a
// pipe.
enum class Source { kMemory, kPipe };

// Writes `length` bytes at `offset` from a pipe holding `s` (shorter than
// `length` for a request cut short).
int write_from_pipe(write_behind_cache_t* c, uint64_t offset, const std::string& s, size_t length) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  EXPECT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  close(fds[1]);
  write_source_t source;
  source.fd = fds[0];
  int rc = write_behind_cache_write_from_gp(c, &source, offset, length);
  if (rc == 0) {
    EXPECT_EQ(source.taken, length);
  }
  close(fds[0]);
  return rc;
}

class WriteBehind : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    auto** c = static_cast<Sink**>(std::malloc(sizeof(Sink*)));
    *c = &sink_;
    ASSERT_EQ(write_behind_cache_create_gp(256, write_cb, c, &cache_), 0);
  }
  void TearDown() override { EXPECT_EQ(write_behind_cache_free_gp(cache_), 0); }
  int write(uint64_t offset, const std::string& s) {
    if (GetParam() == Source::kPipe) return write_from_pipe(cache_, offset, s, s.size());
    return write_behind_cache_write_gp(cache_, s.data(), offset, s.size());
  }
  Sink sink_;
  write_behind_cache_t* cache_ = nullptr;
};

std::string source_name(const ::testing::TestParamInfo<Source>& info) {
  return info.param == Source::kPipe ? "Pipe" : "Memory";
}

INSTANTIATE_TEST_SUITE_P(Sources, WriteBehind, ::testing::Values(Source::kMemory, Source::kPipe), source_name);

TEST_P(WriteBehind, ContiguousWritesGoOutInOnePiece) {
  const std::string a = pattern(64), b = pattern(64);
  ASSERT_EQ(write(0, a), 0);
  ASSERT_EQ(write(64, b), 0);
  EXPECT_TRUE(sink_.writes.empty());
  ASSERT_EQ(write(1000, "z"), 0);  // elsewhere: what is buffered goes first
  ASSERT_EQ(sink_.writes.size(), 1u);
  EXPECT_EQ(sink_.writes[0], (std::pair<uint64_t, std::string>{0, a + b}));
  ASSERT_EQ(write_behind_cache_flush_gp(cache_), 0);
  EXPECT_EQ(sink_.writes[1], (std::pair<uint64_t, std::string>{1000, "z"}));
  EXPECT_EQ(write_behind_cache_flush_gp(cache_), 0);  // nothing left
  EXPECT_EQ(sink_.writes.size(), 2u);
}

TEST_P(WriteBehind, AFullBufferIsWrittenAtOnce) {
  ASSERT_EQ(write(0, pattern(200)), 0);
  ASSERT_EQ(write(200, pattern(56)), 0);  // exactly the free space
  ASSERT_EQ(sink_.writes.size(), 1u);
  EXPECT_EQ(sink_.writes[0].second.size(), 256u);
  // A write larger than the free space fills the buffer, writes it and
  // keeps the rest.
  ASSERT_EQ(write(256, pattern(200)), 0);
  ASSERT_EQ(write(456, pattern(100)), 0);
  ASSERT_EQ(sink_.writes.size(), 2u);
  EXPECT_EQ(sink_.writes[1].first, 256u);
  EXPECT_EQ(sink_.writes[1].second, pattern(200) + pattern(100).substr(0, 56));
  ASSERT_EQ(write_behind_cache_flush_gp(cache_), 0);
  EXPECT_EQ(sink_.writes[2], (std::pair<uint64_t, std::string>{512, pattern(100).substr(56)}));
}

TEST_P(WriteBehind, OversizedWritesGoStraightThrough) {
  ASSERT_EQ(write(0, "head"), 0);
  ASSERT_EQ(write(4, pattern(300)), 0);
  ASSERT_EQ(sink_.writes.size(), 2u);
  EXPECT_EQ(sink_.writes[0], (std::pair<uint64_t, std::string>{0, "head"}));
  EXPECT_EQ(sink_.writes[1].first, 4u);
  ASSERT_EQ(write(304, "tail"), 0);  // continues where the big one ended
  ASSERT_EQ(write_behind_cache_flush_gp(cache_), 0);
  EXPECT_EQ(sink_.writes[2], (std::pair<uint64_t, std::string>{304, "tail"}));
}

// A closed file's window is handed to the next file's cache of that size,
// already faulted in; the next file still sees only its own bytes.
TEST(WarmWindows, AClosedFilesWindowServesTheNext) {
  constexpr uint64_t kWindow = 2 << 20;
  struct Seen {
    const void* data = nullptr;
    std::string bytes;
  };
  auto cb = [](const void* data, uint64_t, size_t length, void* ctx) {
    auto* seen = *static_cast<Seen**>(ctx);
    seen->data = data;
    seen->bytes.assign(static_cast<const char*>(data), length);
    return 0;
  };
  auto store = [&](uint64_t capacity, const std::string& bytes) {
    Seen seen;
    auto** ctx = static_cast<Seen**>(std::malloc(sizeof(Seen*)));
    *ctx = &seen;
    write_behind_cache_t* c = nullptr;
    EXPECT_EQ(write_behind_cache_create_gp(capacity, cb, ctx, &c), 0);
    EXPECT_EQ(write_behind_cache_write_gp(c, bytes.data(), 0, bytes.size()), 0);
    EXPECT_EQ(write_behind_cache_flush_gp(c), 0);
    EXPECT_EQ(write_behind_cache_free_gp(c), 0);
    return seen;
  };
  const Seen first = store(kWindow, pattern(kWindow));  // a used window
  const Seen second = store(kWindow, "hello");
  EXPECT_EQ(second.data, first.data);
  EXPECT_EQ(second.bytes, "hello");
  // Small buffers are not kept; a kept window serves only its own size.
  const Seen small = store(4096, pattern(100));
  EXPECT_EQ(small.bytes, pattern(100));
  const Seen other = store(kWindow + 4096, pattern(7));
  EXPECT_NE(other.data, first.data);
  EXPECT_EQ(store(kWindow, "again").data, first.data);
}

// A window is written end to end, and on a virtual machine each 4 KiB
// fault of a fresh one costs more than the writing: large windows ask for
// huge pages. Not for their first 2 MiB, all a small file touches: a huge
// page there is zeroed whole on the first touch.
TEST(WarmWindows, LargeWindowsAskForHugePagesPastTheirFirst2MiB) {
  constexpr uint64_t kMiB = 1 << 20;
  uint8_t* b = data_cache_buffer_take(16 * kMiB);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(vvtest::marked_huge(b));
  EXPECT_FALSE(vvtest::marked_huge(b + 2 * kMiB - 1));
  EXPECT_TRUE(vvtest::marked_huge(b + 2 * kMiB));
  EXPECT_TRUE(vvtest::marked_huge(b + 16 * kMiB - 1));
  std::memset(b, 7, 16 * kMiB);
  data_cache_buffer_give(b, 16 * kMiB);
}

// Windows that are not kept go back to the kernel: from the heap they
// stayed with the daemon, and after a few rounds of a few hundred open
// files it held several times the budget while idle. A stray access just
// past either end of a window faults.
TEST(WarmWindows, AWindowNotKeptIsUnmappedAndGuarded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the cache's workers and trimmer may be running
  constexpr uint64_t kMiB = 1 << 20;
  const long page = sysconf(_SC_PAGESIZE);
  unsigned char in = 0;
  data_cache_set_limit(0);  // no room to keep anything
  for (uint64_t capacity : {kMiB, 3 * kMiB + 4096, 16 * kMiB}) {
    SCOPED_TRACE(capacity);
    uint8_t* b = data_cache_buffer_take(capacity);
    ASSERT_NE(b, nullptr);
    std::memset(b, 5, capacity);
    EXPECT_DEATH(b[capacity] = 1, "");
    EXPECT_DEATH(b[-1] = 1, "");
    data_cache_buffer_give(b, capacity);
    // An unmapped page: mincore refuses it with ENOMEM.
    errno = 0;
    EXPECT_EQ(mincore(b, static_cast<size_t>(page), &in), -1);
    EXPECT_EQ(errno, ENOMEM);
  }
  // Moved to another size, the first bytes go along.
  uint8_t* b = data_cache_buffer_take(2 * kMiB);
  ASSERT_NE(b, nullptr);
  for (uint64_t i = 0; i < 2 * kMiB; ++i) b[i] = static_cast<uint8_t>(i * 7);
  for (uint64_t to : {5 * kMiB, kMiB}) {
    uint8_t* moved = data_cache_buffer_resize(b, to == kMiB ? 5 * kMiB : 2 * kMiB, to);
    ASSERT_NE(moved, nullptr);
    b = moved;
    for (uint64_t i = 0; i < kMiB; i += 4093) ASSERT_EQ(b[i], static_cast<uint8_t>(i * 7)) << i;
  }
  data_cache_buffer_give(b, kMiB);
  data_cache_set_limit(data_cache_default_limit());
}

// What the heap kept of the buffers of closed files goes back once no open
// file holds a cache for a quiet spell: once per spell, never while a file
// still holds one, and a kept window does not count as a file's.
TEST(WarmWindows, TheHeapIsTrimmedOnceAfterTheLastCacheGoes) {
  constexpr uint64_t kMiB = 1 << 20;
  std::mutex m;
  std::condition_variable cv;
  int trims = 0;
  bv_idle_trim_configure(
      [&] {
        std::lock_guard<std::mutex> g(m);
        ++trims;
        cv.notify_all();
      },
      std::chrono::milliseconds(200));
  // The count once it reaches `n` (or after 10 s); after `settle`, to see
  // that it stays.
  auto trims_reach = [&](int n, std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return trims >= n; });
    l.unlock();
    std::this_thread::sleep_for(settle);
    l.lock();
    return trims;
  };
  data_cache_set_limit(64 * kMiB);
  data_cache_give(data_cache_take(64 * kMiB, 0));  // drops what earlier tests kept
  ASSERT_EQ(trims_reach(1, std::chrono::milliseconds(600)), 1);
  const uint64_t one = data_cache_take(4 * kMiB, 0), two = data_cache_take(4 * kMiB, 0);
  data_cache_give(one);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(trims_reach(0), 1) << "a file still holds a cache";
  // Its window is kept when the file closes: idle nonetheless.
  uint8_t* window = data_cache_buffer_take(2 * kMiB);
  ASSERT_NE(window, nullptr);
  std::memset(window, 3, 2 * kMiB);
  data_cache_give(two);
  data_cache_buffer_give(window, 2 * kMiB);
  ASSERT_EQ(data_cache_in_use(), 2 * kMiB) << "the window was kept";
  EXPECT_EQ(trims_reach(2, std::chrono::milliseconds(600)), 2) << "once per quiet spell";
  data_cache_give(data_cache_take(kMiB, 0));
  EXPECT_EQ(trims_reach(3, std::chrono::milliseconds(600)), 3);
  bv_idle_trim_configure(nullptr, std::chrono::milliseconds(2000));
  data_cache_set_limit(data_cache_default_limit());
}

// Kept windows hold their bytes of DATA_CACHE_LIMIT: one is kept only while
// the budget has room, and it is the first to go when an open needs bytes.
TEST(WarmWindows, KeptWindowsCountInTheBudget) {
  constexpr uint64_t kMiB = 1 << 20;
  data_cache_set_limit(4 * kMiB);
  data_cache_give(data_cache_take(4 * kMiB, 0));  // drops what earlier tests kept
  ASSERT_EQ(data_cache_in_use(), 0u);
  uint8_t* b = data_cache_buffer_take(2 * kMiB);
  ASSERT_NE(b, nullptr);
  std::memset(b, 1, 2 * kMiB);
  data_cache_buffer_give(b, 2 * kMiB);
  EXPECT_EQ(data_cache_in_use(), 2 * kMiB);
  EXPECT_EQ(data_cache_buffer_take(2 * kMiB), b);
  EXPECT_EQ(data_cache_in_use(), 0u);
  data_cache_buffer_give(b, 2 * kMiB);
  EXPECT_EQ(data_cache_take(4 * kMiB, 0), 4 * kMiB);  // the kept one made room
  EXPECT_EQ(data_cache_in_use(), 4 * kMiB);
  uint8_t* c = data_cache_buffer_take(2 * kMiB);
  ASSERT_NE(c, nullptr);
  std::memset(c, 1, 2 * kMiB);
  data_cache_buffer_give(c, 2 * kMiB);  // no room: freed, not kept
  EXPECT_EQ(data_cache_in_use(), 4 * kMiB);
  data_cache_give(4 * kMiB);
  EXPECT_EQ(data_cache_in_use(), 0u);
  data_cache_set_limit(data_cache_default_limit());
}

// A small file's window, hardly touched, is kept while a place is free (its
// next small file finds its pages there and maps nothing), but a warm one
// takes its place, and is taken first.
TEST(WarmWindows, ColdWindowsAreKeptUntilWarmOnesNeedTheirPlaces) {
  constexpr uint64_t kWindow = 2 << 20;
  const long page = sysconf(_SC_PAGESIZE);
  data_cache_set_limit(64 * kWindow);
  data_cache_give(data_cache_take(64 * kWindow, 0));  // drops what earlier tests kept
  ASSERT_EQ(data_cache_in_use(), 0u);
  auto unmapped = [page](uint8_t* b) {
    unsigned char in = 0;
    errno = 0;
    return mincore(b, static_cast<size_t>(page), &in) == -1 && errno == ENOMEM;
  };
  uint8_t* w[4] = {};
  for (uint8_t*& b : w) {
    b = data_cache_buffer_take(kWindow);
    ASSERT_NE(b, nullptr);
  }
  std::memset(w[0], 1, kWindow);
  std::memset(w[1], 2, kWindow);
  std::memset(w[2], 3, 4096);  // a small file's
  std::memset(w[3], 4, 4096);
  data_cache_buffer_give(w[2], kWindow);
  data_cache_buffer_give(w[3], kWindow);
  data_cache_buffer_give(w[0], kWindow);
  EXPECT_EQ(data_cache_in_use(), 3 * kWindow) << "cold ones kept while places are free";
  data_cache_buffer_give(w[1], kWindow);
  EXPECT_EQ(data_cache_in_use(), 3 * kWindow);
  EXPECT_TRUE(unmapped(w[3])) << "the last cold one gave its place to the warm one";
  EXPECT_FALSE(unmapped(w[2]));
  EXPECT_EQ(data_cache_buffer_take(kWindow), w[1]);
  EXPECT_EQ(data_cache_buffer_take(kWindow), w[0]);
  EXPECT_EQ(data_cache_buffer_take(kWindow), w[2]);
  EXPECT_EQ(data_cache_in_use(), 0u);
  // Full of warm ones, a cold one goes.
  uint8_t* fresh = data_cache_buffer_take(kWindow);
  ASSERT_NE(fresh, nullptr);
  std::memset(fresh, 5, kWindow);
  for (uint8_t* b : {w[1], w[0], fresh}) data_cache_buffer_give(b, kWindow);
  data_cache_buffer_give(w[2], kWindow);
  EXPECT_TRUE(unmapped(w[2]));
  EXPECT_EQ(data_cache_in_use(), 3 * kWindow);
  data_cache_give(data_cache_take(64 * kWindow, 0));
  data_cache_set_limit(data_cache_default_limit());
}

// A large file holds three windows: its write window, the worker's second
// one and its read-ahead window. All three are kept when it closes, so the
// next large file starts with none of them cold.
TEST(WarmWindows, AllThreeWindowsOfAFileAreKept) {
  constexpr uint64_t kWindow = 2 << 20;
  data_cache_set_limit(64 * kWindow);
  data_cache_give(data_cache_take(64 * kWindow, 0));  // drops what earlier tests kept
  ASSERT_EQ(data_cache_in_use(), 0u);
  auto stored = [](const void*, uint64_t, size_t, void*) { return 0; };
  auto zeros = [](void* buf, uint64_t, size_t length, void*, size_t* count) {
    std::memset(buf, 0, length);
    *count = length;
    return 0;
  };
  const std::string window(kWindow, 'w');
  for (int file = 0; file < 2; ++file) {
    write_behind_cache_t* w = nullptr;
    read_ahead_cache_t* r = nullptr;
    ASSERT_EQ(write_behind_cache_create_gp(kWindow, stored, std::malloc(1), &w), 0);
    ASSERT_EQ(write_behind_cache_background_gp(w), 0);
    ASSERT_EQ(read_ahead_cache_create_gp(kWindow, zeros, std::malloc(1), &r), 0);
    // Two windows: the second is filled while the worker stores the first.
    for (uint64_t at = 0; at < 2 * kWindow; at += kWindow)
      ASSERT_EQ(write_behind_cache_write_gp(w, window.data(), at, window.size()), 0);
    ASSERT_EQ(write_behind_cache_flush_gp(w), 0);
    char byte = 1;
    size_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r, &byte, 0, 1, &got), 0);
    ASSERT_EQ(write_behind_cache_free_gp(w), 0);
    ASSERT_EQ(read_ahead_cache_free_gp(r), 0);
    EXPECT_EQ(data_cache_in_use(), 3 * kWindow) << "file " << file;
  }
  data_cache_give(data_cache_take(64 * kWindow, 0));
  data_cache_set_limit(data_cache_default_limit());
}

// A reader in order holds two read windows: the one it reads and the one
// fetched ahead. Both are kept when it closes, so the next large file reads
// into warm memory instead of faulting a fresh window in.
TEST(WarmWindows, BothReadWindowsOfAReaderAreKept) {
  constexpr uint64_t kWindow = 2 << 20;
  data_cache_set_limit(64 * kWindow);
  data_cache_give(data_cache_take(64 * kWindow, 0));  // drops what earlier tests kept
  ASSERT_EQ(data_cache_in_use(), 0u);
  auto zeros = [](void* buf, uint64_t, size_t length, void*, size_t* count) {
    std::memset(buf, 0, length);
    *count = length;
    return 0;
  };
  std::vector<char> chunk(kWindow / 2);
  for (int file = 0; file < 2; ++file) {
    read_ahead_cache_t* r = nullptr;
    ASSERT_EQ(read_ahead_cache_create_gp(kWindow, zeros, std::malloc(1), &r), 0);
    ASSERT_EQ(read_ahead_cache_enable_prefetch_gp(r), 0);
    // Half a window (the next one is then fetched ahead), the rest, then
    // into the next one.
    for (uint64_t at = 0; at <= kWindow; at += chunk.size()) {
      size_t got = 0;
      ASSERT_EQ(read_ahead_cache_read_gp(r, chunk.data(), at, chunk.size(), &got), 0);
      ASSERT_EQ(got, chunk.size());
    }
    ASSERT_EQ(read_ahead_cache_free_gp(r), 0);
    EXPECT_EQ(data_cache_in_use(), 2 * kWindow) << "file " << file;
  }
  data_cache_give(data_cache_take(64 * kWindow, 0));
  data_cache_set_limit(data_cache_default_limit());
}

// The kernel releases a closed file after its close returned, so the next
// file may be opened before or after the last one gave its windows back.
// Either way both of its write windows are the last file's (warm), never a
// read window that no file read (not faulted in, so not kept), and its
// unused read window takes none of them.
TEST(WarmWindows, TheNextFileWritesIntoTheLastFilesWriteWindows) {
  constexpr uint64_t kWindow = 2 << 20;
  struct Seen {
    std::mutex m;
    std::set<const void*> windows;
  };
  auto cb = [](const void* data, uint64_t, size_t, void* ctx) {
    auto* seen = *static_cast<Seen**>(ctx);
    std::lock_guard<std::mutex> g(seen->m);
    seen->windows.insert(data);
    return 0;
  };
  auto no_read = [](void*, uint64_t, size_t, void*, size_t*) { return EIO; };
  struct File {
    Seen seen;
    write_behind_cache_t* w = nullptr;
    read_ahead_cache_t* r = nullptr;
  };
  auto open = [&](File* f) {
    auto** ctx = static_cast<Seen**>(std::malloc(sizeof(Seen*)));
    *ctx = &f->seen;
    ASSERT_EQ(write_behind_cache_create_gp(kWindow, cb, ctx, &f->w), 0);
    ASSERT_EQ(write_behind_cache_background_gp(f->w), 0);
    ASSERT_EQ(read_ahead_cache_create_gp(kWindow, no_read, std::malloc(1), &f->r), 0);
  };
  const std::string window(kWindow, 'w');
  auto write_two_windows = [&](File* f) {
    for (uint64_t at = 0; at < 2 * kWindow; at += kWindow)
      ASSERT_EQ(write_behind_cache_write_gp(f->w, window.data(), at, window.size()), 0);
    ASSERT_EQ(write_behind_cache_flush_gp(f->w), 0);
  };
  auto release = [](File* f) {
    ASSERT_EQ(write_behind_cache_free_gp(f->w), 0);
    ASSERT_EQ(read_ahead_cache_free_gp(f->r), 0);
  };
  for (bool opened_before_release : {true, false}) {
    SCOPED_TRACE(opened_before_release ? "opened before the release" : "opened after the release");
    data_cache_set_limit(64 * kWindow);
    data_cache_give(data_cache_take(64 * kWindow, 0));  // drops what was kept before
    File first, second;
    open(&first);
    write_two_windows(&first);
    ASSERT_EQ(first.seen.windows.size(), 2u);
    if (opened_before_release) open(&second);
    release(&first);
    EXPECT_EQ(data_cache_in_use(), 2 * kWindow);  // its two write windows
    if (!opened_before_release) open(&second);
    write_two_windows(&second);
    EXPECT_EQ(second.seen.windows, first.seen.windows);
    release(&second);
  }
  data_cache_give(data_cache_take(64 * kWindow, 0));
  data_cache_set_limit(data_cache_default_limit());
}

TEST_P(WriteBehind, FailedFlushKeepsTheBytes) {
  ASSERT_EQ(write(0, "keep"), 0);
  sink_.fail = ENOSPC;
  EXPECT_EQ(write_behind_cache_flush_gp(cache_), ENOSPC);
  EXPECT_EQ(write(100, "x"), ENOSPC);  // the flush before it fails too
  sink_.fail = 0;
  ASSERT_EQ(write_behind_cache_flush_gp(cache_), 0);
  EXPECT_EQ(sink_.writes[0], (std::pair<uint64_t, std::string>{0, "keep"}));
}

TEST_P(WriteBehind, EmptyWritesAndBadArguments) {
  ASSERT_EQ(write(0, "ab"), 0);
  EXPECT_EQ(write(2, ""), EINVAL);
  EXPECT_TRUE(sink_.writes.empty());
  EXPECT_EQ(write(50, ""), EINVAL);  // elsewhere: flushed first, then refused
  EXPECT_EQ(sink_.writes.size(), 1u);
  EXPECT_EQ(write_behind_cache_append_gp(cache_, "x", 0), EINVAL);
  EXPECT_EQ(write_behind_cache_append_gp(cache_, nullptr, 1), EINVAL);
  EXPECT_EQ(write_behind_cache_append_gp(cache_, pattern(257).data(), 257), EINVAL);
  EXPECT_EQ(write_behind_cache_flush_gp(nullptr), EINVAL);
  EXPECT_EQ(write_behind_cache_write_gp(nullptr, "x", 0, 1), EINVAL);
  EXPECT_EQ(write_behind_cache_free_gp(nullptr), EINVAL);
  write_behind_cache_t* c = nullptr;
  Sink s;
  auto** cell = static_cast<Sink**>(std::malloc(sizeof(Sink*)));
  *cell = &s;
  EXPECT_EQ(write_behind_cache_create_gp(0, write_cb, cell, &c), EINVAL);
  EXPECT_EQ(c, nullptr);
}

TEST_P(WriteBehind, AFullBufferLeftByAFailedFlushIsTriedAgain) {
  sink_.fail = EIO;
  EXPECT_EQ(write(0, pattern(256)), EIO);  // kept, the buffer is full
  sink_.fail = 0;
  ASSERT_EQ(write(256, "next"), 0);
  ASSERT_EQ(write_behind_cache_flush_gp(cache_), 0);
  ASSERT_EQ(sink_.writes.size(), 2u);
  EXPECT_EQ(sink_.writes[0], (std::pair<uint64_t, std::string>{0, pattern(256)}));
  EXPECT_EQ(sink_.writes[1], (std::pair<uint64_t, std::string>{256, "next"}));
}

using Stores = std::vector<std::pair<uint64_t, std::string>>;

// A pipe that ends before the write's length (a request cut short) fails
// the write with EIO and none of the missing write's bytes is stored; what
// was buffered before, and the part of a write a full window took, is.
TEST(WriteBehindPipe, APipeEndingShortFailsTheWriteOnly) {
  struct Case {
    const char* what;
    std::string before;  // written at 0 first
    size_t length;       // the write at before.size()
    size_t held;         // bytes in its pipe
    Stores stored;       // after the write and a flush
  };
  const std::string p = pattern(300);
  const Case cases[] = {
      {"within the window", "ab", 20, 10, {{0, "ab"}}},
      {"longer than the window", "ab", 300, 100, {{0, "ab"}}},
      {"across the window's end", p.substr(0, 200), 100, 80, {{0, p.substr(0, 200) + pattern(56)}}},
      {"an empty pipe", "ab", 5, 0, {{0, "ab"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sink sink;
    auto** cell = static_cast<Sink**>(std::malloc(sizeof(Sink*)));
    *cell = &sink;
    write_behind_cache_t* cache = nullptr;
    ASSERT_EQ(write_behind_cache_create_gp(256, write_cb, cell, &cache), 0);
    ASSERT_EQ(write_behind_cache_write_gp(cache, c.before.data(), 0, c.before.size()), 0);
    EXPECT_EQ(write_from_pipe(cache, c.before.size(), pattern(c.held), c.length), EIO);
    EXPECT_EQ(write_behind_cache_flush_gp(cache), 0);
    EXPECT_EQ(sink.writes, c.stored);
    EXPECT_EQ(write_behind_cache_free_gp(cache), 0);
  }
}

// ---- write-behind runs: writers of several parts at once ----

class WriteBehindRuns : public WriteBehind {
 protected:
  void SetUp() override {
    data_cache_set_limit(1 << 20);
    WriteBehind::SetUp();
    ASSERT_EQ(write_behind_cache_runs_gp(cache_, 3), 0);
  }
  void TearDown() override {
    WriteBehind::TearDown();
    EXPECT_EQ(data_cache_in_use(), 0u) << "the runs' buffers are given back";
    data_cache_set_limit(data_cache_default_limit());
  }
};

INSTANTIATE_TEST_SUITE_P(Sources, WriteBehindRuns, ::testing::Values(Source::kMemory, Source::kPipe), source_name);

// Two writers taking turns each fill a window: nothing is stored until one
// is full, then that one alone, and a flush stores the other.
TEST_P(WriteBehindRuns, InterleavedWritersEachFillAWindow) {
  const std::string a = pattern(256), b = pattern(200).substr(10);
  for (size_t at = 0; at < 256; at += 64) {
    ASSERT_EQ(write(at, a.substr(at, 64)), 0);
    if (at < b.size()) {
      ASSERT_EQ(write(5000 + at, b.substr(at, std::min<size_t>(64, b.size() - at))), 0);
    }
  }
  EXPECT_EQ(sink_.writes, (Stores{{0, a}})) << "only the full window";
  EXPECT_EQ(data_cache_in_use(), 256u) << "one run kept aside";
  ASSERT_EQ(write_behind_cache_flush_gp(cache_), 0);
  EXPECT_EQ(sink_.writes, (Stores{{0, a}, {5000, b}}));
  EXPECT_EQ(write_behind_cache_runs_gp(cache_, 3), EINVAL) << "called twice";
}

// A write over bytes a run holds aside passes that run on first, and only
// that one; a fifth writer passes on the least recently written of four.
TEST_P(WriteBehindRuns, OverlapsAndMoreWritersThanRunsPassRunsOn) {
  ASSERT_EQ(write(0, "old-old-old"), 0);
  ASSERT_EQ(write(1000, "x"), 0);
  ASSERT_EQ(write(2000, "y"), 0);
  ASSERT_EQ(write(4, "NEW"), 0);  // inside the first run
  EXPECT_EQ(sink_.writes, (Stores{{0, "old-old-old"}}));
  ASSERT_EQ(write(1001, "x"), 0);  // the run at 1000 goes on
  ASSERT_EQ(write(3000, "z"), 0);  // four windows now
  ASSERT_EQ(write(4000, "w"), 0);  // a fifth: 2000 was written least recently
  EXPECT_EQ(sink_.writes, (Stores{{0, "old-old-old"}, {2000, "y"}}));
  ASSERT_EQ(write(7, "-NEW"), 0);  // goes on after "NEW"
  EXPECT_EQ(write_behind_cache_resize_gp(cache_, 512), EBUSY) << "runs hold bytes";
  ASSERT_EQ(write_behind_cache_flush_gp(cache_), 0);
  EXPECT_EQ(write_behind_cache_resize_gp(cache_, 512), 0);
  EXPECT_EQ(data_cache_in_use(), 0u) << "the runs' buffers go until next needed";
  ASSERT_EQ(sink_.writes.size(), 6u);
  const Stores rest(sink_.writes.begin() + 2, sink_.writes.end());
  using StoreSet = std::set<std::pair<uint64_t, std::string>>;
  EXPECT_EQ(StoreSet(rest.begin(), rest.end()), (StoreSet{{4, "NEW-NEW"}, {1000, "xx"}, {3000, "z"}, {4000, "w"}}));
}

// Without room under DATA_CACHE_LIMIT for a run the window is passed on at
// a write elsewhere, as without runs.
TEST_P(WriteBehindRuns, NoRoomForARunPassesTheWindowOn) {
  data_cache_set_limit(255);
  ASSERT_EQ(write(0, "a"), 0);
  ASSERT_EQ(write(1000, "b"), 0);
  EXPECT_EQ(sink_.writes, (Stores{{0, "a"}}));
  EXPECT_EQ(data_cache_in_use(), 0u);
}

// Whatever the writes, the stores replayed in their order give the bytes
// the writes give in theirs: random writers, some going on, some over
// others' bytes, some longer than a window, with flushes between.
TEST_P(WriteBehindRuns, StoresReplayedGiveTheWrittenFile) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    sink_.writes.clear();
    std::string want(4096, '.');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull, ends[6] = {0, 700, 1400, 2100, 2800, 3500};
    auto next = [&x](uint64_t n) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      return x % n;
    };
    for (int i = 0; i < 300; ++i) {
      const uint64_t k = next(6), len = 1 + (next(10) == 0 ? next(400) : next(40));
      uint64_t at = next(4) == 0 ? next(4096 - len) : std::min<uint64_t>(ends[k], 4096 - len);
      std::string bytes(len, static_cast<char>('a' + i % 26));
      ASSERT_EQ(write(at, bytes), 0);
      want.replace(at, len, bytes);
      ends[k] = at + len;
      if (next(50) == 0) {
        ASSERT_EQ(write_behind_cache_flush_gp(cache_), 0);
      }
    }
    ASSERT_EQ(write_behind_cache_flush_gp(cache_), 0);
    std::string got(4096, '.');
    for (const auto& [at, bytes] : sink_.writes) got.replace(at, bytes.size(), bytes);
    EXPECT_EQ(got, want);
  }
}

// ---- write-behind with a worker ----

// A sink whose stores can be held at their start; it records the thread
// each store ran on.
struct GatedSink {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  int running = 0;
  std::vector<int> fail;  // results of the next stores, popped from the front
  std::vector<std::pair<uint64_t, std::string>> writes;
  std::vector<std::thread::id> threads;
  std::vector<bool> term_blocked;  // per store: SIGTERM blocked in its thread

  void hold() {
    std::lock_guard<std::mutex> g(m);
    held = true;
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    held = false;
    cv.notify_all();
  }
  // Waits until a store is running (held at its start).
  void wait_running() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [this] { return running > 0; });
  }
  std::vector<std::pair<uint64_t, std::string>> stored() {
    std::lock_guard<std::mutex> g(m);
    return writes;
  }
};

int gated_cb(const void* data, uint64_t offset, size_t length, void* ctx) {
  GatedSink* s = *static_cast<GatedSink**>(ctx);
  std::unique_lock<std::mutex> l(s->m);
  s->running++;
  s->cv.notify_all();
  s->cv.wait(l, [s] { return !s->held; });
  s->running--;
  s->threads.push_back(std::this_thread::get_id());
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  s->term_blocked.push_back(sigismember(&mask, SIGTERM) == 1);
  if (!s->fail.empty()) {
    int rc = s->fail.front();
    s->fail.erase(s->fail.begin());
    if (rc != 0) return rc;
  }
  s->writes.emplace_back(offset, std::string(static_cast<const char*>(data), length));
  return 0;
}

class BackgroundWriteBehind : public ::testing::Test {
 protected:
  void SetUp() override {
    data_cache_set_limit(1 << 20);
    auto** c = static_cast<GatedSink**>(std::malloc(sizeof(GatedSink*)));
    *c = &sink_;
    ASSERT_EQ(write_behind_cache_create_gp(256, gated_cb, c, &cache_), 0);
    ASSERT_EQ(write_behind_cache_background_gp(cache_), 0);
  }
  void TearDown() override {
    sink_.release();
    EXPECT_EQ(write_behind_cache_free_gp(cache_), 0);
    EXPECT_EQ(data_cache_in_use(), 0u) << "the second buffer's share is given back";
    data_cache_set_limit(data_cache_default_limit());
  }
  int write(uint64_t offset, const std::string& s) {
    return write_behind_cache_write_gp(cache_, s.data(), offset, s.size());
  }
  GatedSink sink_;
  write_behind_cache_t* cache_ = nullptr;
};

// A full window is stored by the worker while the writer fills the next;
// a flush waits for it and keeps the file order.
TEST_F(BackgroundWriteBehind, WindowsAreStoredWhileTheNextFills) {
  const std::string a = pattern(256), b = pattern(300).substr(100);
  sink_.hold();
  ASSERT_EQ(write(0, a), 0);  // full: passed on, the writer goes on
  sink_.wait_running();
  EXPECT_EQ(data_cache_in_use(), 256u) << "the worker's buffer counts";
  ASSERT_EQ(write(256, b.substr(0, 100)), 0);
  ASSERT_EQ(write(356, b.substr(100)), 0);
  EXPECT_TRUE(sink_.stored().empty());
  std::thread releaser([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sink_.release();
  });
  ASSERT_EQ(write_behind_cache_flush_gp(cache_), 0);  // waits for the worker
  releaser.join();
  EXPECT_EQ(sink_.stored(), (std::vector<std::pair<uint64_t, std::string>>{{0, a}, {256, b}}));
  ASSERT_EQ(sink_.threads.size(), 2u);
  EXPECT_NE(sink_.threads[0], std::this_thread::get_id());
  EXPECT_EQ(sink_.threads[1], std::this_thread::get_id()) << "a flush stores in the caller's thread";
  // Signals for the process reach the writer's thread, never the worker.
  EXPECT_EQ(sink_.term_blocked, (std::vector<bool>{true, false}));
}

// A window passed on by a write elsewhere goes to the worker too; the next
// window waits for it, so windows are stored one at a time, in order.
TEST_F(BackgroundWriteBehind, JumpsPassWindowsOnInOrder) {
  ASSERT_EQ(write(0, "first"), 0);
  ASSERT_EQ(write(1000, "second"), 0);
  ASSERT_EQ(write(5000, "third"), 0);
  write_behind_cache_wait_gp(cache_);
  EXPECT_EQ(sink_.stored(), (std::vector<std::pair<uint64_t, std::string>>{{0, "first"}, {1000, "second"}}));
  ASSERT_EQ(write_behind_cache_flush_gp(cache_), 0);
  EXPECT_EQ(sink_.stored().back(), (std::pair<uint64_t, std::string>{5000, "third"}));
}

// A background failure is told by whatever waits for the worker next (a
// write that passes a window on, or a flush), once; its window is kept and
// stored again before any later byte.
TEST_F(BackgroundWriteBehind, AFailureIsToldOnceAndItsWindowKept) {
  struct Case {
    const char* name;
    bool by_flush;
  } cases[] = {{"next window", false}, {"flush", true}};
  uint64_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.fail = {EIO};
    const std::string lost = pattern(256), after = pattern(256).substr(0, 256);
    ASSERT_EQ(write(at, lost), 0);  // passed on; the worker's store fails
    write_behind_cache_wait_gp(cache_);
    if (c.by_flush) {
      EXPECT_EQ(write_behind_cache_flush_gp(cache_), EIO);
      ASSERT_EQ(write(at + 256, "tail"), 0);
      EXPECT_EQ(write_behind_cache_flush_gp(cache_), 0);
      EXPECT_EQ(sink_.stored().back(), (std::pair<uint64_t, std::string>{at + 256, "tail"}));
      at += 260;
    } else {
      EXPECT_EQ(write(at + 256, after), EIO);  // told, never hidden
      EXPECT_EQ(write_behind_cache_flush_gp(cache_), 0);
      EXPECT_EQ(sink_.stored().back(), (std::pair<uint64_t, std::string>{at + 256, after}));
      at += 512;
    }
    auto w = sink_.stored();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[w.size() - 2].first, at - (c.by_flush ? 260 : 512)) << "the kept window goes first";
    EXPECT_EQ(w[w.size() - 2].second, lost);
  }
  // A window that keeps failing keeps its failure.
  sink_.fail = {ENOSPC, ENOSPC, ENOSPC};
  ASSERT_EQ(write(at, pattern(256)), 0);
  EXPECT_EQ(write_behind_cache_flush_gp(cache_), ENOSPC);
  EXPECT_EQ(write_behind_cache_flush_gp(cache_), ENOSPC);
  EXPECT_EQ(write_behind_cache_flush_gp(cache_), ENOSPC);
  EXPECT_EQ(write_behind_cache_flush_gp(cache_), 0);
  EXPECT_EQ(sink_.stored().back(), (std::pair<uint64_t, std::string>{at, pattern(256)}));
}

// Without room under DATA_CACHE_LIMIT for a second buffer the writer
// stores its windows itself.
TEST_F(BackgroundWriteBehind, NoRoomForASecondBufferStoresInTheForeground) {
  data_cache_set_limit(255);
  ASSERT_EQ(write(0, pattern(256)), 0);
  ASSERT_EQ(sink_.stored().size(), 1u) << "stored before the write returned";
  EXPECT_EQ(sink_.threads[0], std::this_thread::get_id());
  EXPECT_EQ(data_cache_in_use(), 0u);
  data_cache_set_limit(1 << 20);
  ASSERT_EQ(write(256, pattern(256)), 0);
  write_behind_cache_wait_gp(cache_);
  ASSERT_EQ(sink_.stored().size(), 2u);
  EXPECT_NE(sink_.threads[1], std::this_thread::get_id());
}

// An oversized write goes straight through from the caller's memory, after
// the worker's window and the buffered bytes.
TEST_F(BackgroundWriteBehind, OversizedWritesWaitForTheWorker) {
  sink_.hold();
  ASSERT_EQ(write(0, pattern(256)), 0);
  ASSERT_EQ(write(256, "ab"), 0);
  std::thread releaser([this] {
    sink_.wait_running();
    sink_.release();
  });
  ASSERT_EQ(write(258, pattern(400)), 0);
  releaser.join();
  auto w = sink_.stored();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].first, 0u);
  EXPECT_EQ(w[1], (std::pair<uint64_t, std::string>{256, "ab"}));
  EXPECT_EQ(w[2], (std::pair<uint64_t, std::string>{258, pattern(400)}));
}

// ---- DATA_CACHE_LIMIT ----

TEST(DataCacheLimit, OpensPastTheLimitGetSmallerWindows) {
  constexpr uint64_t MiB = 1 << 20;
  data_cache_set_limit(40 * MiB);
  const uint64_t before = data_cache_in_use();
  ASSERT_EQ(before, 0u);
  EXPECT_EQ(data_cache_take(16 * MiB, MiB), 16 * MiB);
  EXPECT_EQ(data_cache_take(16 * MiB, MiB), 16 * MiB);
  EXPECT_EQ(data_cache_take(16 * MiB, MiB), 8 * MiB);  // what is left
  EXPECT_EQ(data_cache_take(16 * MiB, MiB), MiB);      // never below the floor
  EXPECT_EQ(data_cache_take(MiB / 2, MiB), MiB / 2);   // nor above what is wanted
  EXPECT_EQ(data_cache_in_use(), 41 * MiB + MiB / 2);
  data_cache_give(41 * MiB + MiB / 2);
  EXPECT_EQ(data_cache_in_use(), 0u);
  EXPECT_EQ(data_cache_take(16 * MiB, MiB), 16 * MiB);
  data_cache_give(16 * MiB);
}

TEST(DataCacheLimit, DefaultAndConfiguration) {
  Log_t* log = capture_global_log();
  pgn_config_reset();
  const uint64_t d = data_cache_default_limit();
  EXPECT_GT(d, 0u);
  EXPECT_LE(d, 1ull << 30);
  EXPECT_EQ(data_cache_limit(), d);
  struct Case {
    const char* line;
    uint64_t limit;
    bool complains;
  } cases[] = {
      {"DATA_CACHE_LIMIT=512", 512ull << 20, false},
      {"DATA_CACHE_LIMIT=0", 0, false},
      {"DATA_CACHE_LIMIT=-5", 0, true},
      {"DATA_CACHE_LIMIT=many", 0, true},
      {"DATA_CACHE_LIMIT=64", 64ull << 20, false},
  };
  for (const Case& c : cases) {
    captured_log_lines().clear();
    char line[128];
    snprintf(line, sizeof line, "%s\n", c.line);
    ost_parse_line(log, line);
    EXPECT_EQ(data_cache_limit(), c.limit) << c.line;
    EXPECT_EQ(captured_log_lines().size(), c.complains ? 1u : 0u) << c.line;
  }
  pgn_config_reset();
  EXPECT_EQ(data_cache_limit(), d);
  LogClose(&log);
}

}  // namespace
