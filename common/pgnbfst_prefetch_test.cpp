// Prefetch of the read-ahead cache: which readers get the next window
// fetched ahead, what a write, truncate, failure or close in the meantime
// leaves, the second window under DATA_CACHE_LIMIT, and the data path's own
// read running on the worker. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/log_capture_test_util.h"
#include "common/pgnbfst.h"
#include "common/pgnbfst_test_util.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(20);

std::string pattern(size_t n, char first = 'A') {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + (i * 7) % 26);
  return s;
}

// The file behind the cache. Every callback call is recorded with whether it
// ran on the reader's thread; a call at a held offset waits for its release
// (with the bytes as they were when it began), and a failure can be armed
// for the next call at an offset. In parts (set_parts): a call fills its
// buffer in that many equal parts, each reported ready before the next; a
// part can be held, and a failure armed after a number of parts.
class Source {
 public:
  explicit Source(std::string data) : data_(std::move(data)), reader_(std::this_thread::get_id()) {}

  int read(void* buf, uint64_t offset, size_t length, size_t* count) {
    std::unique_lock<std::mutex> g(m_);
    calls_.push_back(Call{offset, length, std::this_thread::get_id() != reader_});
    const std::string bytes = offset < data_.size() ? data_.substr(offset, length) : "";
    int rc = 0;
    if (auto f = fail_.find(offset); f != fail_.end()) {
      rc = f->second;
      fail_.erase(f);
    }
    size_t fail_after = SIZE_MAX;
    if (auto f = fail_after_.find(offset); f != fail_after_.end()) {
      fail_after = f->second.first;
      rc = f->second.second;
      fail_after_.erase(f);
    }
    ++entered_[offset];
    cv_.notify_all();
    *count = 0;
    const size_t parts = std::max<size_t>(parts_, 1), part = (length + parts - 1) / parts;
    for (size_t k = 0; k < parts; ++k) {
      cv_.wait(g, [&] { return held_.count({offset, k}) == 0; });
      if (k == fail_after || (rc != 0 && fail_after == SIZE_MAX)) return rc;
      const size_t from = std::min(k * part, bytes.size()), to = std::min(from + part, bytes.size());
      std::memcpy(static_cast<char*>(buf) + from, bytes.data() + from, to - from);
      *count = to;
      g.unlock();
      read_ahead_cache_ready_gp(static_cast<char*>(buf) + to);
      g.lock();
      ++parts_done_[offset];
      cv_.notify_all();
    }
    if (fail_after != SIZE_MAX) return rc;
    return 0;
  }

  void hold(uint64_t offset, size_t part = 0) {
    std::lock_guard<std::mutex> g(m_);
    held_.insert({offset, part});
  }
  void release(uint64_t offset, size_t part = 0) {
    std::lock_guard<std::mutex> g(m_);
    held_.erase({offset, part});
    cv_.notify_all();
  }
  void set_parts(size_t n) {
    std::lock_guard<std::mutex> g(m_);
    parts_ = n;
  }
  size_t parts() {
    std::lock_guard<std::mutex> g(m_);
    return parts_;
  }
  // The next call at offset fails with rc once `parts` parts were filled.
  void fail_after(uint64_t offset, size_t parts, int rc) {
    std::lock_guard<std::mutex> g(m_);
    fail_after_[offset] = {parts, rc};
  }
  // True once calls at offset have filled n parts in all.
  bool wait_parts(uint64_t offset, int n) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, kPatience, [&] { return parts_done_[offset] >= n; });
  }
  // True once a call at offset has begun.
  bool wait_entered(uint64_t offset) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, kPatience, [&] { return entered_[offset] > 0; });
  }
  void fail_next(uint64_t offset, int rc) {
    std::lock_guard<std::mutex> g(m_);
    fail_[offset] = rc;
  }
  void write(uint64_t offset, const std::string& bytes) {
    std::lock_guard<std::mutex> g(m_);
    if (data_.size() < offset + bytes.size()) data_.resize(offset + bytes.size(), '\0');
    data_.replace(offset, bytes.size(), bytes);
  }
  void truncate(size_t n) {
    std::lock_guard<std::mutex> g(m_);
    data_.resize(n, '\0');
  }
  std::string data() {
    std::lock_guard<std::mutex> g(m_);
    return data_;
  }
  // Offsets of the calls made on the reader's thread, or ahead of it.
  std::vector<uint64_t> offsets(bool ahead) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<uint64_t> v;
    for (const Call& c : calls_)
      if (c.ahead == ahead) v.push_back(c.offset);
    return v;
  }

 private:
  struct Call {
    uint64_t offset;
    size_t length;
    bool ahead;
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::string data_;
  std::thread::id reader_;
  std::vector<Call> calls_;
  std::set<std::pair<uint64_t, size_t>> held_;
  std::map<uint64_t, int> fail_;
  std::map<uint64_t, std::pair<size_t, int>> fail_after_;
  std::map<uint64_t, int> entered_;
  std::map<uint64_t, int> parts_done_;
  size_t parts_ = 1;
};

int source_cb(void* buf, uint64_t offset, size_t length, void* ctx, size_t* count) {
  return (*static_cast<Source**>(ctx))->read(buf, offset, length, count);
}

bool source_parts_cb(uint64_t, size_t, void* ctx) { return (*static_cast<Source**>(ctx))->parts() > 1; }

void* cell(Source* s) {
  auto** c = static_cast<Source**>(std::malloc(sizeof(Source*)));
  *c = s;
  return c;
}

using Offsets = std::vector<uint64_t>;

// A 1000-byte file behind a 100-byte cache with prefetch on.
class Prefetch : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = capture_global_log();
    fresh();
  }
  void TearDown() override {
    drop();
    LogClose(&log_);
  }
  void drop() {
    if (cache_ != nullptr) {
      EXPECT_EQ(read_ahead_cache_free_gp(cache_), 0);
    }
    cache_ = nullptr;
  }
  // A new file and cache (each case of a table starts with one).
  void fresh() {
    drop();
    src_ = std::make_unique<Source>(pattern(1000));
    ASSERT_EQ(read_ahead_cache_create_gp(100, source_cb, cell(src_.get()), &cache_), 0);
    ASSERT_EQ(read_ahead_cache_enable_prefetch_gp(cache_), 0);
  }
  // Reads and checks against the file as it is now.
  int read(uint64_t offset, size_t length, std::string* out = nullptr) {
    std::string b(length, '?');
    size_t n = 0;
    int rc = read_ahead_cache_read_gp(cache_, b.data(), offset, length, &n);
    b.resize(n);
    if (rc == 0) {
      const std::string want = offset < src_->data().size() ? src_->data().substr(offset, length) : "";
      EXPECT_EQ(b, want) << "at " << offset;
    }
    if (out != nullptr) *out = b;
    return rc;
  }
  void read_in_order(uint64_t from, uint64_t to, size_t step) {
    for (uint64_t off = from; off < to; off += step) ASSERT_EQ(read(off, step), 0);
  }
  int logged(const std::string& text) const {
    int n = 0;
    for (const auto& [level, line] : captured_log_lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  Log_t* log_ = nullptr;
  std::unique_ptr<Source> src_;
  read_ahead_cache_t* cache_ = nullptr;
};

// What a read at an offset is to a cache (a file read in several places at
// once picks among its windows by it): 2 inside the window or the window
// being fetched ahead, 1 where the last read ended, 0 elsewhere.
TEST_F(Prefetch, TellsWhichReadsFollowItsWindow) {
  struct Step {
    const char* name;
    uint64_t read_at;
    size_t read_length;  // 0: nothing read
    std::vector<std::pair<uint64_t, int>> follows;
  } steps[] = {
      {"never read", 0, 0, {{0, 1}, {1, 0}, {500, 0}}},
      {"window [300, 400), too little read for a fetch ahead", 300, 5,
       {{300, 2}, {305, 2}, {399, 2}, {400, 0}, {299, 0}, {0, 0}}},
      {"an eighth in order: [400, 500) fetched ahead", 305, 20, {{325, 2}, {400, 2}, {499, 2}, {500, 0}}},
      {"a read longer than the window", 700, 150, {{850, 1}, {851, 0}, {699, 0}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.read_length != 0) {
      ASSERT_EQ(read(s.read_at, s.read_length), 0);
    }
    for (const auto& [offset, want] : s.follows) {
      EXPECT_EQ(read_ahead_cache_follows_gp(cache_, offset, 1), want) << offset;
    }
  }
  EXPECT_EQ(read_ahead_cache_follows_gp(nullptr, 0, 1), 0);
}

// Which windows are fetched on the reader's thread and which ahead of it,
// by access pattern. Counted after the free, which lets a job in flight end.
TEST_F(Prefetch, OnlyInOrderReadersGetWindowsAhead) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, size_t>> reads;
    Offsets foreground, ahead;
  } cases[] = {
      // An eighth of the first window (12 of 100 bytes) read in order asks
      // for the second; each window reached that way asks for the next at
      // once, up to the end.
      {"in order to the end",
       [] {
         std::vector<std::pair<uint64_t, size_t>> r;
         for (uint64_t o = 0; o < 1000; o += 10) r.emplace_back(o, 10);
         r.emplace_back(1000, 10);
         return r;
       }(),
       {0},
       {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}},
      {"in order, less than an eighth", {{0, 10}, {10, 1}}, {0}, {}},
      {"in order, exactly an eighth", {{0, 10}, {10, 2}}, {0}, {100}},
      {"one read of an eighth", {{0, 12}}, {0}, {100}},
      {"forward with gaps", {{0, 10}, {20, 10}, {40, 10}, {60, 10}, {80, 10}, {100, 10}}, {0, 100}, {}},
      {"random", {{500, 10}, {530, 10}, {510, 30}, {590, 10}, {20, 10}, {950, 10}, {300, 60}, {365, 10}},
       {500, 20, 950, 300}, {}},
      {"backwards", {{900, 50}, {850, 50}, {800, 50}}, {900, 850, 800}, {}},
      // A read longer than the window bypasses it and asks for nothing.
      {"long reads", {{0, 150}, {150, 150}, {300, 150}}, {0, 150, 300}, {}},
      // The file ends inside the first window: nothing to fetch ahead.
      {"window not full", {{960, 10}, {970, 10}, {980, 10}, {990, 10}}, {960}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const auto& [off, len] : c.reads) ASSERT_EQ(read(off, len), 0);
    drop();
    EXPECT_EQ(src_->offsets(false), c.foreground);
    EXPECT_EQ(src_->offsets(true), c.ahead);
  }
}

// With the file's end known, no window is fetched ahead past it: the last
// job stops there, and none follows. A known end short of the file (it
// grew since) ends the jobs there too; reads past it in its page each ask
// for their own bytes.
TEST_F(Prefetch, NoWindowIsFetchedAheadPastTheKnownEnd) {
  struct Case {
    const char* name;
    uint64_t known_end, read_to;
    Offsets foreground, ahead;
  } cases[] = {
      {"the file's size", 1000, 1000, {0}, {100, 200, 300, 400, 500, 600, 700, 800, 900}},
      {"an older size", 450, 500, {0, 450, 460, 470, 480, 490}, {100, 200, 300, 400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_EQ(read_ahead_cache_known_end_gp(cache_, c.known_end), 0);
    read_in_order(0, c.read_to, 10);
    drop();
    EXPECT_EQ(src_->offsets(false), c.foreground);
    EXPECT_EQ(src_->offsets(true), c.ahead);
  }
}

// The kernel's requests for an in-order reader may overtake each other: the
// first read of the window fetched ahead (at 100) comes before the last one
// of the window it leaves (at 90). That straggler is served from the window
// left behind while no job has been queued into its buffer since; a write,
// or the next window asked for meanwhile, sends it to the file.
TEST_F(Prefetch, AStragglerBehindTheWindowReachedIsServedFromTheOneLeft) {
  const std::vector<std::pair<uint64_t, size_t>> to_80 = {{0, 10},  {10, 10}, {20, 10}, {30, 10}, {40, 10},
                                                          {50, 10}, {60, 10}, {70, 10}, {80, 10}};
  struct Case {
    const char* name;
    uint64_t short_jumps;  // 0: off
    bool write_at_95;      // after the read at 100
    std::vector<std::pair<uint64_t, size_t>> then;  // after the reads to 80 and the one at 100
    Offsets foreground, ahead;
    int follows_90;  // read_ahead_cache_follows_gp at 90 before the reads of `then`
  } cases[] = {
      {"straggler", 0, false, {{90, 10}, {110, 10}, {120, 10}}, {0}, {100, 200}, 2},
      {"straggler, short jumps on", 20, false, {{90, 10}, {110, 10}, {120, 10}}, {0}, {100, 200}, 2},
      {"straggler of two reads", 20, false, {{85, 5}, {90, 10}, {110, 10}}, {0}, {100, 200}, 2},
      {"straggler after a write", 0, true, {{90, 10}, {110, 10}}, {0, 90}, {100}, 0},
      {"straggler after the next window was asked", 0, false, {{110, 10}, {90, 10}}, {0, 90}, {100, 200}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.short_jumps != 0) {
      ASSERT_EQ(read_ahead_cache_short_jumps_gp(cache_, c.short_jumps), 0);
    }
    for (const auto& [off, len] : to_80) ASSERT_EQ(read(off, len), 0);
    ASSERT_EQ(read(100, 10), 0);
    if (c.write_at_95) {
      src_->write(95, "!");
      read_ahead_cache_invalidate_gp(cache_, 95, 1);
    }
    EXPECT_EQ(read_ahead_cache_follows_gp(cache_, 90, 10), c.follows_90);
    for (const auto& [off, len] : c.then) ASSERT_EQ(read(off, len), 0);
    drop();
    EXPECT_EQ(src_->offsets(false), c.foreground);
    EXPECT_EQ(src_->offsets(true), c.ahead);
  }
}

// The next window is asked for while the reader is still served from the
// current one: the reader reaches the end of the first window while the
// fetch of the second is held.
TEST_F(Prefetch, ReaderIsServedWhileTheNextWindowIsFetched) {
  src_->hold(100);
  read_in_order(0, 50, 10);
  ASSERT_TRUE(src_->wait_entered(100));
  read_in_order(50, 100, 10);
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    std::string b(10, '?');
    size_t n = 0;
    EXPECT_EQ(read_ahead_cache_read_gp(cache_, b.data(), 100, 10, &n), 0);
    EXPECT_EQ(b, pattern(1000).substr(100, 10));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load()) << "the read of the next window must wait for its fetch";
  src_->release(100);
  reader.join();
  EXPECT_EQ(src_->offsets(false), (Offsets{0}));
}

// A write or truncate while a window is being fetched ahead waits for the
// fetch, and the fetched bytes (from before the change) are never served.
TEST_F(Prefetch, ChangesDuringAFetchAreNeverAnsweredWithOldBytes) {
  struct Case {
    const char* name;
    bool held;  // the change arrives while the fetch runs (else after it ended)
    uint64_t offset, length;
    std::string bytes;  // written; empty: truncate at offset
  } cases[] = {
      {"write inside the next window, fetch running", true, 150, 10, "0123456789"},
      {"write inside the next window, fetch done", false, 150, 10, "0123456789"},
      {"write over both windows", true, 90, 20, "abcdefghijklmnopqrst"},
      {"write before the windows", true, 5, 3, "xyz"},
      {"truncate in the next window", true, 120, UINT64_MAX - 120, ""},
      {"truncate then grow", true, 110, UINT64_MAX - 110, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.held) src_->hold(100);
    // The reader is at the end of the first window when the change comes:
    // its next read would take the fetched window.
    read_in_order(0, 100, 10);
    ASSERT_TRUE(src_->wait_entered(100));
    std::atomic<bool> changed{false};
    std::thread writer([&] {
      // The image's order: invalidate first, then change the bytes.
      read_ahead_cache_invalidate_gp(cache_, c.offset, c.length);
      changed = true;
      if (c.bytes.empty()) {
        src_->truncate(c.offset);
      } else {
        src_->write(c.offset, c.bytes);
      }
    });
    if (c.held) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(changed.load()) << "the invalidation must wait for the fetch";
      src_->release(100);
    }
    writer.join();
    if (std::string(c.name) == "truncate then grow") src_->write(300, "grown");
    read_in_order(100, 400, 10);
  }
}

// A failed fetch ahead is reported only by the read that needs its bytes,
// as that read's own failure; the next read fetches again.
TEST_F(Prefetch, AFailedFetchFailsOnlyAReadThatNeedsIt) {
  struct Case {
    const char* name;
    uint64_t next_read;  // after the reader was at 60 and the fetch of 100 failed
    bool fails;
  } cases[] = {
      {"reads on into the window", 95, true},
      {"reads the failed window's middle", 150, true},
      {"stays in the current window", 60, false},
      {"seeks back", 10, false},
      {"jumps past the failed window", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    src_->fail_next(100, EIO);
    read_in_order(0, 60, 10);
    ASSERT_TRUE(src_->wait_entered(100));
    captured_log_lines().clear();
    std::string got;
    EXPECT_EQ(read(c.next_read, 10, &got), c.fails ? EIO : 0);
    EXPECT_EQ(logged("read_cb offset=100, len=100, failed, retval=5"), c.fails ? 1 : 0);
    if (c.fails) {
      // Nothing of the failed window was handed out, then a retry reads it.
      EXPECT_EQ(got, c.next_read < 100 ? pattern(1000).substr(c.next_read, 100 - c.next_read) : "");
      EXPECT_EQ(read(c.next_read, 10), 0);
    }
  }
}

// Closing the file while a fetch runs waits for it; nothing it fetched is
// reported.
TEST_F(Prefetch, FreeWaitsForTheFetchInFlight) {
  src_->hold(100);
  src_->fail_next(100, EIO);
  read_in_order(0, 50, 10);
  ASSERT_TRUE(src_->wait_entered(100));
  std::atomic<bool> freed{false};
  std::thread closer([&] {
    EXPECT_EQ(read_ahead_cache_free_gp(cache_), 0);
    freed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(freed.load()) << "the free must wait for the fetch";
  src_->release(100);
  closer.join();
  cache_ = nullptr;
  EXPECT_EQ(logged("failed"), 0);
}

// ---- serving windows part by part ----

// Windows that come in four parts of 25 bytes: the reader is served from
// the first part on, while later parts are still held.
class PrefetchParts : public Prefetch {
 protected:
  void SetUp() override {
    Prefetch::SetUp();
    in_parts();
  }
  void in_parts() {
    src_->set_parts(4);
    ASSERT_EQ(read_ahead_cache_serve_parts_gp(cache_, source_parts_cb), 0);
  }
  // A read on a thread of its own, to see whether it waits.
  struct Pending {
    std::thread t;
    std::atomic<bool> done{false};
    int rc = -1;
    ~Pending() {
      if (t.joinable()) t.join();
    }
  };
  void start(Pending* r, uint64_t offset, size_t length) {
    r->t = std::thread([this, r, offset, length] {
      r->rc = read(offset, length);
      r->done = true;
    });
  }
  static bool stays_waiting(const Pending& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !r.done.load();
  }
};

// The first window is fetched on the worker and its first part served while
// the second is held; a read in the held part waits for it.
TEST_F(PrefetchParts, TheFirstPartIsServedWhileTheRestArrives) {
  src_->hold(0, 1);
  ASSERT_EQ(read(0, 10), 0);
  ASSERT_EQ(read(10, 15), 0);
  Pending r;
  start(&r, 25, 10);
  EXPECT_TRUE(stays_waiting(r)) << "bytes of a held part must not be served";
  src_->release(0, 1);
  r.t.join();
  EXPECT_EQ(r.rc, 0);
  read_in_order(35, 300, 5);
  drop();
  EXPECT_EQ(src_->offsets(false), Offsets{}) << "refills in parts run on the worker";
  EXPECT_EQ(src_->offsets(true), (Offsets{0, 100, 200, 300}));
}

// Fills that do not come in parts stay on the reader's thread, and windows
// fetched ahead are taken whole, as without serving parts.
TEST_F(PrefetchParts, FillsInOnePieceAreNotServedEarly) {
  src_->set_parts(1);
  src_->hold(100);
  read_in_order(0, 100, 10);
  ASSERT_TRUE(src_->wait_entered(100));
  Pending r;
  start(&r, 100, 10);
  EXPECT_TRUE(stays_waiting(r));
  src_->release(100);
  r.t.join();
  EXPECT_EQ(r.rc, 0);
  drop();
  EXPECT_EQ(src_->offsets(false), (Offsets{0}));
  EXPECT_EQ(src_->offsets(true), (Offsets{100, 200}));
}

// An in-order reader of a window still arriving asks for the next one,
// which starts as soon as the window's job ends, with no further read.
TEST_F(PrefetchParts, TheNextWindowFollowsTheJobOfAGrowingOne) {
  src_->hold(0, 2);
  read_in_order(0, 20, 10);  // an eighth and more of the first window, in order
  EXPECT_EQ(src_->offsets(true), (Offsets{0}));
  src_->release(0, 2);
  EXPECT_TRUE(src_->wait_entered(100)) << "the next window was not fetched when the first ended";
  read_in_order(20, 250, 10);
  drop();
  EXPECT_EQ(src_->offsets(false), Offsets{});
  EXPECT_EQ(src_->offsets(true), (Offsets{0, 100, 200, 300}));
}

// A straggler behind a window still arriving (taken from its job) is served
// from the window left behind, and the reader goes on in the growing one.
TEST_F(PrefetchParts, AStragglerBehindAGrowingWindowIsServedFromTheOneLeft) {
  src_->hold(100, 1);  // before its job starts: the window at 100 stays growing
  read_in_order(0, 90, 10);
  ASSERT_TRUE(src_->wait_entered(100));
  ASSERT_EQ(read(100, 10), 0);  // in the first part of the window at 100
  Pending r;
  start(&r, 90, 10);
  EXPECT_FALSE(stays_waiting(r)) << "the straggler must not wait for the growing window's job";
  src_->release(100, 1);
  r.t.join();
  EXPECT_EQ(r.rc, 0);
  read_in_order(110, 250, 10);
  drop();
  EXPECT_EQ(src_->offsets(false), Offsets{});
  EXPECT_EQ(src_->offsets(true), (Offsets{0, 100, 200, 300}));
}

// A fill that fails after some parts: its finished parts are served, a read
// past them fails (logged once), and a retry reads the bytes afresh.
TEST_F(PrefetchParts, AFailureAfterSomePartsFailsOnlyReadsPastThem) {
  struct Case {
    const char* name;
    uint64_t window;      // 0: the refill; 100: the window fetched ahead
    size_t parts_before;  // parts filled before the failure
    uint64_t served;      // a read in a finished part (none without one)
    uint64_t past;        // a read past the finished parts
  } cases[] = {
      {"refill", 0, 2, 40, 55},
      {"refill, first part failed", 0, 0, 0, 0},
      {"fetched ahead", 100, 3, 170, 180},
      {"fetched ahead, first part failed", 100, 0, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    in_parts();
    src_->fail_after(c.window, c.parts_before, EIO);
    // The failure waits until the finished parts were read.
    if (c.parts_before > 0) src_->hold(c.window, c.parts_before);
    if (c.window != 0) read_in_order(0, 100, 10);
    if (c.parts_before > 0) {
      ASSERT_EQ(read(c.window, 5), 0);
      ASSERT_EQ(read(c.served, 5), 0);
      src_->release(c.window, c.parts_before);
    }
    captured_log_lines().clear();
    EXPECT_EQ(read(c.past, 5), EIO);
    EXPECT_EQ(logged("read_cb offset=" + std::to_string(c.window) + ", len=100, failed, retval=5"), 1);
    EXPECT_EQ(read(c.past, 5), 0) << "a retry reads afresh";
    read_in_order(c.past + 5, 300, 5);
  }
}

// A write, truncate, resize or close while a window is still arriving
// waits for its job, and no byte from before a change is served after it.
TEST_F(PrefetchParts, ChangesWaitForAGrowingWindowsJob) {
  enum class Change { write, truncate, resize, close };
  const Change changes[] = {Change::write, Change::truncate, Change::resize, Change::close};
  for (Change change : changes) {
    SCOPED_TRACE(static_cast<int>(change));
    fresh();
    in_parts();
    src_->hold(0, 3);
    ASSERT_EQ(read(0, 10), 0);  // the window [0, 100) is growing
    std::atomic<bool> changed{false};
    std::thread other([&] {
      switch (change) {
        case Change::write:
          read_ahead_cache_invalidate_gp(cache_, 60, 30);
          src_->write(60, std::string(30, '#'));
          break;
        case Change::truncate:
          read_ahead_cache_invalidate_gp(cache_, 50, UINT64_MAX - 50);
          src_->truncate(50);
          break;
        case Change::resize:
          EXPECT_EQ(read_ahead_cache_resize_gp(cache_, 200), 0);
          break;
        case Change::close:
          EXPECT_EQ(read_ahead_cache_free_gp(cache_), 0);
          break;
      }
      changed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(changed.load()) << "the change must wait for the window's job";
    src_->release(0, 3);
    other.join();
    if (change == Change::close) {
      cache_ = nullptr;
      continue;
    }
    read_in_order(10, 300, 10);
  }
}

// The second window counts against DATA_CACHE_LIMIT while it exists; with
// no room for it the reader goes on without fetches ahead.
TEST(PrefetchBudget, TheSecondWindowCountsAgainstTheLimit) {
  struct Case {
    uint64_t limit;
    bool ahead;
  } cases[] = {{200, true}, {199, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    data_cache_set_limit(c.limit);
    ASSERT_EQ(data_cache_take(100, 100), 100u);  // the first window, as the opener takes it
    Source src(pattern(1000));
    read_ahead_cache_t* cache = nullptr;
    ASSERT_EQ(read_ahead_cache_create_gp(100, source_cb, cell(&src), &cache), 0);
    ASSERT_EQ(read_ahead_cache_enable_prefetch_gp(cache), 0);
    for (uint64_t off = 0; off < 300; off += 10) {
      std::string b(10, '?');
      size_t n = 0;
      ASSERT_EQ(read_ahead_cache_read_gp(cache, b.data(), off, 10, &n), 0);
      EXPECT_EQ(b, src.data().substr(off, 10));
    }
    EXPECT_EQ(data_cache_in_use(), c.ahead ? 200u : 100u);
    EXPECT_EQ(read_ahead_cache_free_gp(cache), 0);
    EXPECT_EQ(data_cache_in_use(), 100u);
    data_cache_give(100);
    EXPECT_EQ(src.offsets(true), c.ahead ? (Offsets{100, 200, 300}) : Offsets{});
    EXPECT_EQ(src.offsets(false), c.ahead ? (Offsets{0}) : (Offsets{0, 100, 200}));
  }
  data_cache_set_limit(data_cache_default_limit());
}

// ---- over the data path ----

// The image's own read behind the cache, as the opener installs it: the
// retrieve runs on the worker, and a store made after an invalidation (as
// a write does) is read back, never the bytes fetched before it.
class PrefetchOverImage : public dptest::DataPathTest {
 protected:
  static int image_read_cb(void* buf, uint64_t offset, size_t length, void* ctx, size_t* count) {
    auto* im = *static_cast<pgnbfst_image**>(ctx);
    return pgnbfst_read_gp(im, buf, length, offset, count);
  }
  read_ahead_cache_t* cache_for(pgnbfst_image* im, uint64_t capacity) {
    auto** c = static_cast<pgnbfst_image**>(std::malloc(sizeof(pgnbfst_image*)));
    *c = im;
    read_ahead_cache_t* cache = nullptr;
    EXPECT_EQ(read_ahead_cache_create_gp(capacity, image_read_cb, c, &cache), 0);
    EXPECT_EQ(read_ahead_cache_enable_prefetch_gp(cache), 0);
    return cache;
  }
  void store(pgnbfst_image* im, uint64_t offset, const std::string& bytes) {
    size_t n = 0;
    ASSERT_EQ(pgnbfst_write_gp(im, bytes.data(), bytes.size(), offset, &n), 0);
    ASSERT_EQ(finish_blob_in_image_gp(im), 0);
  }
  std::string read(read_ahead_cache_t* cache, uint64_t offset, size_t length, int* rc = nullptr) {
    std::string b(length, '?');
    size_t n = 0;
    int r = read_ahead_cache_read_gp(cache, b.data(), offset, length, &n);
    if (rc != nullptr) *rc = r;
    else EXPECT_EQ(r, 0) << "at " << offset;
    b.resize(n);
    return b;
  }
};

TEST_F(PrefetchOverImage, SequentialReadThenAStoreInTheWindowAhead) {
  auto* im = image();
  std::string want = pattern(5000);
  store(im, 0, want);
  read_ahead_cache_t* cache = cache_for(im, 1024);
  for (uint64_t off = 0; off < 1536; off += 256) EXPECT_EQ(read(cache, off, 256), want.substr(off, 256));
  // The window [1024, 2048) was asked for ahead; a write into it now.
  const std::string fresh = pattern(300, 'a');
  read_ahead_cache_invalidate_gp(cache, 1800, fresh.size());
  store(im, 1800, fresh);
  want.replace(1800, fresh.size(), fresh);
  for (uint64_t off = 1536; off < 5000; off += 256) EXPECT_EQ(read(cache, off, 256), want.substr(off, 256));
  EXPECT_EQ(read(cache, 5000, 256), "");
  EXPECT_EQ(read_ahead_cache_free_gp(cache), 0);
}

TEST_F(PrefetchOverImage, ARetrieveFailureAheadFailsTheReadThatNeedsIt) {
  auto* im = image();
  const std::string want = pattern(3000);
  store(im, 0, want);
  read_ahead_cache_t* cache = cache_for(im, 1024);
  // The first window, on this thread; less than an eighth of it read, so
  // nothing is asked for ahead yet.
  EXPECT_EQ(read(cache, 0, 64), want.substr(0, 64));
  clear_calls();
  // The next buffer retrieve is the fetch of [1024, 2048) ahead.
  fakebfst::fail_next("bfst2_retrieve_buffer", 129302778);
  for (uint64_t off = 64; off < 1024; off += 64) EXPECT_EQ(read(cache, off, 64), want.substr(off, 64));
  int rc = 0;
  EXPECT_EQ(read(cache, 1024, 256, &rc), "");
  EXPECT_EQ(rc, MI_STS_EPROTO);  // what the same failure gives a read on this thread
  EXPECT_EQ(logged("BFST buffer retrieve failed.: 0x", LOG_ERROR), 1);
  // The failure ended the retrieve and the session; the next read starts
  // them afresh.
  EXPECT_EQ(fakebfst::count("bfst2_session_finish"), 1);
  for (uint64_t off = 1024; off < 3000; off += 256) EXPECT_EQ(read(cache, off, 256), want.substr(off, 256));
  EXPECT_EQ(read_ahead_cache_free_gp(cache), 0);
}

}  // namespace
