// Large reads spread over further data connections: the parts, their
// connections, a helper without one, a failed part and the end of a run;
// reads between a file's BLOBs, each kept open on a connection of its own.
#include <gtest/gtest.h>

#include <random>

#include "common/pgnbfst_test_util.h"

namespace {

using dptest::DataPathTest;

constexpr uint64_t MiB = 1048576;

class StripeTest : public DataPathTest {
 protected:
  void TearDown() override {
    DataPathTest::TearDown();
    pgnbfst_set_connection_reuse(0);
  }
  // An image holding `size` random bytes from offset 0 in one BLOB.
  dptest::FakeImage* stored(uint64_t size) {
    data_.resize(size);
    std::mt19937_64 random(size);
    for (char& c : data_) c = static_cast<char>(random());
    return DataPathTest::stored(data_, 0);
  }
  bool same(const std::string& got, uint64_t offset) const {
    return got == data_.substr(offset, got.size());
  }

  // An image of `blobs` BLOBs of 1 MiB each, random bytes.
  dptest::FakeImage* in_blobs(int blobs) {
    data_.resize(blobs * MiB);
    std::mt19937_64 random(blobs);
    for (char& c : data_) c = static_cast<char>(random());
    auto* im = image(dptest::kDaemonFlags, MiB);
    size_t n = 0;
    EXPECT_EQ(pgnbfst_write_gp(im, data_.data(), data_.size(), 0, &n), 0);
    // A BLOB that reached the limit is finished by the write itself.
    if (pgnbfst_store_in_progress(im->bfst_state)) {
      EXPECT_EQ(finish_blob_in_image_gp(im), 0);
    }
    clear_calls();
    return im;
  }
  // Reads 4 KiB inside each BLOB of `order` in turn (each at a new place)
  // and checks the bytes.
  void read_blobs(dptest::FakeImage* im, const std::vector<int>& order) {
    for (size_t i = 0; i < order.size(); ++i) {
      const uint64_t at = order[i] * MiB + (i * 40961) % (MiB - 4096);
      ASSERT_TRUE(same(read(im, at, 4096), at)) << "read " << i << " in BLOB " << order[i];
    }
  }

  std::string data_;
};

// Random reads going back and forth between a file's BLOBs keep up to four
// of them open (the image's own retrieve and three more connections): a
// BLOB is opened again only after the least recently read one gave its
// connection to a fifth.
TEST_F(StripeTest, ReadsBetweenBlobsKeepEachOpen) {
  struct Case {
    const char* name;
    int blobs;
    std::vector<int> order;
    int connects, starts;
  };
  const Case cases[] = {
      {"one BLOB", 1, {0, 0, 0, 0}, 0, 1},
      {"two in turn", 2, {0, 1, 0, 1, 0, 1}, 1, 2},
      {"four in turn", 4, {0, 1, 2, 3, 3, 2, 1, 0, 2, 0, 3, 1}, 3, 4},
      // 4 takes the reader of 1 (least recent), then 1 that of 2.
      {"five", 5, {0, 1, 2, 3, 4, 0, 3, 4, 1, 3}, 3, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* im = in_blobs(c.blobs);
    read_blobs(im, c.order);
    EXPECT_EQ(fakebfst::count("bfst2_connect"), c.connects);
    EXPECT_EQ(fakebfst::count("bfst2_retrieve_start"), c.starts);
    close(im);
  }
}

// A write ends every reader's retrieve (the file's BLOBs change), and the
// reads after it give the new bytes; the end of the data ends them too,
// all but the image's own, which the close ends.
TEST_F(StripeTest, WritesAndTheEndOfTheDataEndTheReadersRuns) {
  auto* im = in_blobs(3);
  read_blobs(im, {0, 1, 2});
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_start"), 3);
  const std::string fresh(8192, 'w');
  size_t n = 0;
  ASSERT_EQ(pgnbfst_write_gp(im, fresh.data(), fresh.size(), MiB + 100, &n), 0);
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_finish"), 3);
  EXPECT_EQ(fakebfst::count("bfst2_session_finish"), 2);  // the readers'; the image's own session now stores
  if (pgnbfst_store_in_progress(im->bfst_state)) {
    ASSERT_EQ(finish_blob_in_image_gp(im), 0);
  }
  data_.replace(MiB + 100, fresh.size(), fresh);
  clear_calls();
  read_blobs(im, {0, 1, 2, 1});
  EXPECT_TRUE(same(read(im, MiB, 16384), MiB));
  EXPECT_EQ(read(im, 3 * MiB - 100, 4096).size(), 100u);
  EXPECT_TRUE(pgnbfst_retrieve_in_progress(im->bfst_state));
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_start"), fakebfst::count("bfst2_retrieve_finish") + 1);
  EXPECT_EQ(fakebfst::count("bfst2_session_start"), fakebfst::count("bfst2_session_finish") + 1);
  close(im);
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_start"), fakebfst::count("bfst2_retrieve_finish"));
  EXPECT_EQ(fakebfst::count("bfst2_session_start"), fakebfst::count("bfst2_session_finish"));
}

// No further connection to be had: the image switches BLOBs itself and
// does not ask again. A reader whose read fails fails the read with its
// code and is dropped; the next read of that BLOB gets a new one.
TEST_F(StripeTest, ReadersThatCannotConnectOrFailLeaveTheReadToTheImage) {
  auto* im = in_blobs(3);
  fakebfst::fail_next("bfst2_connect", BFST2_ERROR_NETWORK_BUSY, 1);
  read_blobs(im, {0, 1, 2, 0, 1});
  EXPECT_EQ(fakebfst::count("bfst2_connect"), 1);
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_start"), 5);
  EXPECT_EQ(logged("No further BFST connection to keep a BLOB of '/f' open; switching BLOBs.\n", LOG_DEBUG), 1);
  close(im);

  clear_calls();
  im = in_blobs(2);
  read_blobs(im, {0, 1});
  fakebfst::fail_next("bfst2_retrieve_buffer", 129302778);
  pgn_error_t rc = 0;
  EXPECT_EQ(read(im, MiB + 5, 4096, &rc), "");
  EXPECT_EQ(rc, MI_STS_EPROTO);
  EXPECT_EQ(fakebfst::count("bfst2_connect"), 1);
  read_blobs(im, {0, 1, 0, 1});
  EXPECT_EQ(fakebfst::count("bfst2_connect"), 2);
}

// Reads inside one BLOB extent: parts of at least 2 MiB, one per
// connection up to READ_CONNECTIONS; every part of a split read is read
// unbuffered, a read that is not split keeps the configured buffering.
TEST_F(StripeTest, LargeReadsAreSplitOverFurtherConnections) {
  struct Case {
    int connections;
    uint64_t offset, length;
    int connects;              // connections made for the read (the image's own made before)
    bfst2_flags_t retrieve_flags;  // of the last retrieve started
  };
  const Case cases[] = {
      {4, 0, 9 * MiB + 123, 3, 0},              // four parts of ~2.25 MiB
      {4, 333, 5 * MiB, 1, 0},                  // room for two parts only
      {4, 0, 4 * MiB - 1, 0, 0x40000},          // too short to split
      {2, 7, 9 * MiB, 1, 0},                    // two connections at most
      {1, 0, 9 * MiB, 0, 0x40000},              // splitting off
      {16, 1000, 10 * MiB - 1000, 3, 0},        // four 2 MiB parts fit, not five
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.connections << " connections, " << c.length << " bytes at " << c.offset);
    pgn_config().read_connections = c.connections;
    auto* im = stored(10 * MiB);
    const int before = fakebfst::count("bfst2_connect");
    const std::string got = read(im, c.offset, c.length);
    ASSERT_EQ(got.size(), c.length);
    EXPECT_TRUE(same(got, c.offset));
    EXPECT_EQ(fakebfst::count("bfst2_connect") - before, c.connects);
    EXPECT_EQ(fakebfst::count("bfst2_retrieve_start"), c.connects + 1);
    EXPECT_EQ(fakebfst::state().retrieve_flags, c.retrieve_flags);
    // Read again from the start of the range: the same connections serve it.
    EXPECT_TRUE(same(read(im, c.offset, c.length), c.offset));
    EXPECT_EQ(fakebfst::count("bfst2_connect") - before, c.connects);
    close(im);
  }
}

// A server with no room for a further connection is not waited for: the
// image's own connection reads that part, and the helper is not asked
// again for this file.
TEST_F(StripeTest, AHelperWithoutAConnectionLeavesItsPartToTheImage) {
  auto* im = stored(12 * MiB);
  fakebfst::fail_next("bfst2_connect", BFST2_ERROR_NETWORK_BUSY, 2);
  EXPECT_TRUE(same(read(im, 0, 12 * MiB), 0));
  EXPECT_EQ(fakebfst::count("bfst2_connect"), 3);  // two refused, one made
  EXPECT_TRUE(fakebfst::state().sleeps.empty());
  EXPECT_EQ(logged("retrying", LOG_ERROR), 0);
  EXPECT_EQ(logged("No further BFST connection for reads of '/f'; reading over fewer.\n", LOG_DEBUG), 2);
  clear_calls();
  EXPECT_TRUE(same(read(im, 1 * MiB, 11 * MiB), 1 * MiB));
  EXPECT_EQ(fakebfst::count("bfst2_connect"), 0);
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_buffer"), 2);  // the image's own and the one helper's
}

// A part that fails fails the whole read with its code; the helper ends
// its retrieve, and the next read of the range gives the bytes.
TEST_F(StripeTest, AFailedPartFailsTheRead) {
  for (const char* fn : {"bfst2_retrieve_buffer", "bfst2_retrieve_seek"}) {
    SCOPED_TRACE(fn);
    auto* im = stored(9 * MiB);
    EXPECT_TRUE(same(read(im, 0, 9 * MiB), 0));  // every helper connected, each retrieve open
    pgnbfst_notify_truncate(im, 0);              // the next read starts with a lookup again
    fakebfst::fail_next(fn, 129302778);
    pgn_error_t rc = 0;
    EXPECT_EQ(read(im, 0, 9 * MiB, &rc), "");
    EXPECT_EQ(rc, MI_STS_EPROTO);
    EXPECT_FALSE(pgnbfst_retrieve_in_progress(im->bfst_state));
    EXPECT_TRUE(same(read(im, 0, 9 * MiB), 0));
    close(im);
  }
}

// The end of the data ends the retrieve and the session of every further
// connection; the image's own stay open (the second read goes on in its
// retrieve) until the close. At close the further connections are kept
// idle like the image's own.
TEST_F(StripeTest, TheEndOfTheDataEndsEveryFurtherConnectionsRun) {
  pgnbfst_set_connection_reuse(8);
  auto* im = stored(10 * MiB);
  EXPECT_TRUE(same(read(im, 0, 16 * MiB), 0));
  EXPECT_EQ(read(im, 0, 16 * MiB).size(), 10 * MiB);
  // Four connections read each time; the image's own starts once.
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_start"), 7);
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_finish"), 6);
  EXPECT_EQ(fakebfst::count("bfst2_session_start"), 7);
  EXPECT_EQ(fakebfst::count("bfst2_session_finish"), 6);
  close(im);
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_finish"), 7);
  EXPECT_EQ(fakebfst::count("bfst2_session_finish"), 7);
  EXPECT_EQ(pgnbfst_idle_connections(), 4u);
  // The next file's large read takes them instead of connecting.
  auto* next = DataPathTest::stored(data_, 0);
  EXPECT_TRUE(same(read(next, 0, 10 * MiB), 0));
  EXPECT_EQ(fakebfst::count("bfst2_connect"), 0);
  close(next);
  pgnbfst_drain_idle_connections();
}

// Which reads come in parts (and are then served part by part by the
// read-ahead cache): one BLOB range long enough for two parts of 2 MiB.
// The file: a hole of 6 MiB, then 10 MiB in one BLOB.
TEST_F(StripeTest, ReadsInPartsAreLongBlobRanges) {
  struct Case {
    const char* name;
    int connections;
    uint64_t offset, length;
    bool parts;
  } cases[] = {
      {"a window from the BLOB's start", 4, 6 * MiB, 16 * MiB, true},
      {"exactly two parts left", 4, 12 * MiB, 16 * MiB, true},
      {"less than two parts left", 4, 12 * MiB + 1, 16 * MiB, false},
      {"a short window", 4, 6 * MiB, 4 * MiB - 1, false},
      {"one connection", 1, 6 * MiB, 16 * MiB, false},
      {"in the hole", 4, 0, 16 * MiB, false},
      {"past the end", 4, 17 * MiB, 16 * MiB, false},
  };
  data_.assign(10 * MiB, 'x');
  auto* im = DataPathTest::stored(data_, 6 * MiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pgn_config().read_connections = c.connections;
    EXPECT_EQ(pgnbfst_read_in_parts_gp(im, c.offset, c.length), c.parts);
  }
  close(im);
}

// A file read in order through a read-ahead cache that serves parts: every
// byte as stored, across the hole before the BLOB and its end.
TEST_F(StripeTest, ACacheServingPartsReadsTheFileAsStored) {
  pgn_config().read_connections = 4;
  data_.resize(21 * MiB + 5);
  std::mt19937_64 random(7);
  for (char& c : data_) c = static_cast<char>(random());
  auto* im = DataPathTest::stored(data_.substr(3 * MiB), 3 * MiB);
  data_.replace(0, 3 * MiB, 3 * MiB, '\0');
  auto** cell = static_cast<pgnbfst_image**>(std::malloc(sizeof(pgnbfst_image*)));
  *cell = im;
  read_ahead_cache_t* cache = nullptr;
  auto read_cb = [](void* buf, uint64_t offset, size_t length, void* ctx, size_t* count) {
    return static_cast<int>(pgnbfst_read_gp(*static_cast<pgnbfst_image**>(ctx), buf, length, offset, count));
  };
  auto parts_cb = [](uint64_t offset, size_t length, void* ctx) {
    return pgnbfst_read_in_parts_gp(*static_cast<pgnbfst_image**>(ctx), offset, length);
  };
  ASSERT_EQ(read_ahead_cache_create_gp(8 * MiB, read_cb, cell, &cache), 0);
  ASSERT_EQ(read_ahead_cache_enable_prefetch_gp(cache), 0);
  ASSERT_EQ(read_ahead_cache_serve_parts_gp(cache, parts_cb), 0);
  std::string got;
  for (uint64_t off = 0;; off += 128 * 1024) {
    std::string b(128 * 1024, '?');
    size_t n = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(cache, b.data(), off, b.size(), &n), 0);
    got.append(b, 0, n);
    if (n < b.size()) break;
  }
  EXPECT_EQ(got.size(), data_.size());
  EXPECT_TRUE(got == data_);
  EXPECT_EQ(read_ahead_cache_free_gp(cache), 0);
  close(im);
}

}  // namespace
