// The write-behind worker over the real data path (on the interface and MI
// doubles): background stores reach the server in order, their failures
// stick to the image, and a reader of the image sees every byte written
// before its read. Also run under ThreadSanitizer.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "common/pgn_mi.h"
#include "common/pgnbfst_test_util.h"

namespace dptest {
namespace {

constexpr size_t kWindow = 64 * 1024;
constexpr size_t kPiece = 4096;  // a kernel write

std::string pattern(size_t offset, size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((offset + i) * 131 / 7 % 251);
  return s;
}

int store_cb(const void* data, uint64_t offset, size_t length, void* ctx) {
  auto* im = *static_cast<pgnbfst_image**>(ctx);
  size_t written = 0;
  pgn_error_t rc = pgnbfst_write_gp(im, data, length, offset, &written);
  if (rc == 0 && written < length) return EIO;
  return map_mi_error(rc);
}

// One open file as the file system drives it: every operation under the
// image's mutex, the write-behind buffer flushed and the BLOB completed
// before a read, a flush or a sync, a lost store answered with EIO.
struct OpenFile {
  pgnbfst_image* im;
  write_behind_cache_t* cache = nullptr;
  std::mutex mutex;

  explicit OpenFile(pgnbfst_image* image) : im(image) {
    auto** cell = static_cast<pgnbfst_image**>(std::malloc(sizeof(pgnbfst_image*)));
    *cell = im;
    EXPECT_EQ(write_behind_cache_create_gp(kWindow, store_cb, cell, &cache), 0);
    EXPECT_EQ(write_behind_cache_background_gp(cache), 0);
  }
  int flush_step() {
    int b = write_behind_cache_flush_gp(cache);
    if (pgnbfst_store_in_progress(im->bfst_state)) {
      int c = finish_blob_in_image_gp(im);
      if (c != 0) return map_mi_error(b != 0 ? b : c);
    }
    return map_mi_error(b);
  }
  int write(uint64_t offset, const std::string& s) {
    std::lock_guard<std::mutex> g(mutex);
    if (int lost = pgnbfst_write_error(im->bfst_state); lost != 0) return lost;
    return write_behind_cache_write_gp(cache, s.data(), offset, s.size());
  }
  int sync() {
    std::lock_guard<std::mutex> g(mutex);
    int e = flush_step();
    return e != 0 ? e : pgnbfst_write_error(im->bfst_state);
  }
  int read(uint64_t offset, size_t n, std::string* out) {
    std::lock_guard<std::mutex> g(mutex);
    int e = flush_step();
    if (e != 0) return e;
    if (int lost = pgnbfst_write_error(im->bfst_state); lost != 0) return lost;
    out->assign(n, '\0');
    size_t count = 0;
    pgn_error_t rc = pgnbfst_read_gp(im, out->data(), n, offset, &count);
    out->resize(count);
    return map_mi_error(rc);
  }
  // The close: what is buffered is stored, then the buffers go.
  int close() {
    std::lock_guard<std::mutex> g(mutex);
    int e = flush_step();
    write_behind_cache_free_gp(cache);
    cache = nullptr;
    return e != 0 ? e : pgnbfst_write_error(im->bfst_state);
  }
  ~OpenFile() {
    if (cache != nullptr) write_behind_cache_free_gp(cache);
  }
};

class WriteBehindWorker : public DataPathTest {};

// A writer streams windows through the worker while a reader reads back
// what was written; every read sees exactly the written bytes.
TEST_F(WriteBehindWorker, AReaderSeesEveryByteWrittenBeforeItsRead) {
  OpenFile f(image());
  constexpr size_t kTotal = 6 * kWindow + 1000;
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    for (uint64_t at = 0; at < kTotal; at += kPiece) {
      const size_t n = std::min<uint64_t>(kPiece, kTotal - at);
      ASSERT_EQ(f.write(at, pattern(at, n)), 0);
      written.store(at + n);
    }
  });
  std::thread reader([&] {
    uint64_t seed = 7;
    for (int i = 0; i < 40; ++i) {
      uint64_t upto = written.load();
      if (upto < 3 * kPiece) {
        std::this_thread::yield();
        --i;
        continue;
      }
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      const uint64_t at = (seed >> 33) % (upto - 2 * kPiece);
      std::string got;
      ASSERT_EQ(f.read(at, 2 * kPiece, &got), 0);
      ASSERT_EQ(got, pattern(at, 2 * kPiece)) << "read at " << at << " with " << upto << " written";
    }
  });
  writer.join();
  reader.join();
  std::string all;
  ASSERT_EQ(f.read(0, kTotal, &all), 0);
  EXPECT_EQ(all, pattern(0, kTotal));
  EXPECT_EQ(f.close(), 0);
}

// A store that fails on the worker loses the window's bytes: whatever comes
// next (a write, a flush or sync) says EIO, and so does everything after it
// until the close, which reports it too.
TEST_F(WriteBehindWorker, ABackgroundFailureSticksAsEio) {
  for (bool next_is_write : {true, false}) {
    SCOPED_TRACE(next_is_write ? "write" : "flush or sync");
    OpenFile f(image());
    ASSERT_EQ(f.write(0, pattern(0, kWindow)), 0);
    ASSERT_EQ(f.sync(), 0);
    fakebfst::fail_next("bfst2_store_buffer", 119553621);
    ASSERT_EQ(f.write(kWindow, pattern(kWindow, kWindow)), 0) << "passed on, not yet stored";
    {
      std::lock_guard<std::mutex> g(f.mutex);
      write_behind_cache_wait_gp(f.cache);
    }
    EXPECT_EQ(next_is_write ? f.write(2 * kWindow, "more") : f.sync(), EIO);
    EXPECT_EQ(f.write(2 * kWindow, "more"), EIO);
    EXPECT_EQ(f.sync(), EIO);
    EXPECT_EQ(f.close(), EIO);
    EXPECT_EQ(logged("was lost by a failed store", LOG_ERROR), 1);
    clear_calls();
    // The first window, stored before the failure, stays readable.
    std::string got;
    OpenFile again(image());
    ASSERT_EQ(again.read(0, kWindow, &got), 0);
    EXPECT_EQ(got, pattern(0, kWindow));
    EXPECT_EQ(again.close(), 0);
  }
}

// A close stores what the worker and the buffer hold before it returns.
TEST_F(WriteBehindWorker, CloseWaitsForTheWorker) {
  OpenFile f(image());
  constexpr size_t kTotal = 3 * kWindow + 10;
  for (uint64_t at = 0; at < kTotal; at += kPiece)
    ASSERT_EQ(f.write(at, pattern(at, std::min<uint64_t>(kPiece, kTotal - at))), 0);
  ASSERT_EQ(f.close(), 0);
  ASSERT_EQ(server_.size, kTotal) << "every extent recorded";
  OpenFile again(image());
  std::string got;
  ASSERT_EQ(again.read(0, kTotal, &got), 0);
  EXPECT_EQ(got, pattern(0, kTotal));
  EXPECT_EQ(again.close(), 0);
}

}  // namespace
}  // namespace dptest
