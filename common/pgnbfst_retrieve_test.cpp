// Retrieve of file data: sparse and stored extents, the extent cache, the
// open retrieve kept between reads, the end of the data and the failures.
#include <gtest/gtest.h>

#include "common/pgnbfst_test_util.h"

namespace {

using dptest::DataPathTest;

using ReadTest = DataPathTest;

TEST_F(ReadTest, SparseRangesReadAsZerosWithoutTheBlobStore) {
  auto* im = stored("HELLO", 100);  // [0,100) was never written
  EXPECT_EQ(read(im, 10, 50), std::string(50, '\0'));
  EXPECT_TRUE(calls(true).empty());
  EXPECT_EQ(fakemi::of(MI_BFST_GET_EXTENT).size(), 1u);
  // Across the sparse range into the BLOB: two lookups, zeros then bytes.
  clear_calls();
  pgnbfst_notify_truncate(im, 0);  // forget the cached extent
  EXPECT_EQ(read(im, 98, 7), std::string(2, '\0') + "HELLO");
  EXPECT_EQ(fakemi::of(MI_BFST_GET_EXTENT).size(), 2u);
}

TEST_F(ReadTest, BlobThenSparseThenTheEnd) {
  auto* im = stored("ABCDEFGH", 0);
  server_.size = 12;  // grown by a truncate: four sparse bytes follow
  pgnbfst_notify_truncate(im, 12);
  EXPECT_EQ(read(im, 4, 100), std::string("EFGH") + std::string(4, '\0'));
  EXPECT_EQ(logged("Got zero length extent, bailing out.\n", LOG_DEBUG), 1);
  // The end of the data leaves the retrieve and the session open: the
  // read's caller does not wait for their ends, the close pays them.
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_finish"), 0);
  EXPECT_EQ(fakebfst::count("bfst2_session_finish"), 0);
  EXPECT_TRUE(pgnbfst_retrieve_in_progress(im->bfst_state));
  clear_calls();
  EXPECT_EQ(read(im, 50, 10), "");
  // Read again from the start: the same retrieve, no new one.
  EXPECT_EQ(read(im, 0, 4), "ABCD");
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_create"), 0);
  EXPECT_EQ(fakebfst::count("bfst2_session_start"), 0);
  close(im);
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_finish"), 1);
  EXPECT_EQ(fakebfst::count("bfst2_session_finish"), 1);
}

// A write after a read that reached the end ends the retrieve left open
// before it stores, and the bytes read afterwards are the new ones.
TEST_F(ReadTest, AWriteAfterTheEndOfTheDataEndsTheRetrieveFirst) {
  auto* im = stored("ABCDEFGH", 0);
  EXPECT_EQ(read(im, 0, 100), "ABCDEFGH");
  ASSERT_TRUE(pgnbfst_retrieve_in_progress(im->bfst_state));
  size_t n = 0;
  ASSERT_EQ(pgnbfst_write_gp(im, "xy", 2, 8, &n), 0);
  EXPECT_FALSE(pgnbfst_retrieve_in_progress(im->bfst_state));
  ASSERT_EQ(finish_blob_in_image_gp(im), 0);
  EXPECT_EQ(read(im, 0, 100), "ABCDEFGHxy");
}

// What a whole small file's read asks of the servers once its size is
// known: one MI_BFST_GET_EXTENT (its one extent), and on the data
// connection a session start, a retrieve start and the retrieve of its
// bytes (bfst2_ascii_to_tag, bfst2_retrieve_create and bfst2_retrieve_seek
// stay in the client). Nothing at its end: no second lookup, no retrieve
// or session finish before the read answers; the close finishes both,
// once.
TEST_F(ReadTest, AWholeSmallFileCostsOneLookupAndThreeDataExchanges) {
  const std::string data(16384, 'q');
  auto* im = stored(data, 0);
  close(im);  // the next image starts from a kept connection, as a file after a remount does
  im = image();
  clear_calls();
  im->known_size = static_cast<int64_t>(data.size());
  EXPECT_EQ(read(im, 0, data.size()), data);
  EXPECT_EQ(fakemi::of(MI_BFST_GET_EXTENT).size(), 1u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"bfst2_ascii_to_tag", "bfst2_session_start", "bfst2_retrieve_create",
                                               "bfst2_retrieve_start", "bfst2_retrieve_seek",
                                               "bfst2_retrieve_buffer"}));
  clear_calls();
  close(im);
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_finish"), 1);
  EXPECT_EQ(fakebfst::count("bfst2_session_finish"), 1);
}

// Lookups past the size last seen. File "0123456789" (10 bytes) stored as
// two BLOBs, [0,4) and [4,10); each case sets the known size (-1: none)
// and reads; the MI_BFST_GET_EXTENT count is what the server is asked.
// A kernel read of whole pages ends at 4096 for a file of 10 bytes: with
// the size known, a lookup at 10 (which would only find the end) is not
// made. A read reaching past that last page is looked up in full, so a
// file grown since its size was seen still reads whole.
TEST_F(ReadTest, NoLookupPastTheKnownSizeInItsLastPage) {
  struct Case {
    const char* name;
    int64_t known;
    uint64_t offset;
    size_t length;
    size_t lookups;
    std::string bytes;
  } cases[] = {
      {"size unknown: the end is looked up", -1, 0, 4096, 3, "0123456789"},
      {"size known: no lookup at the end", 10, 0, 4096, 2, "0123456789"},
      {"inside the data", 10, 0, 6, 2, "012345"},
      {"a read past the last page looks on", 10, 0, 4097, 3, "0123456789"},
      {"a read from past the size still asks once", 10, 12, 100, 1, ""},
      // The size as seen before the second BLOB grew the file to 10: the
      // page rule alone would stop at 4; the kernel, told 4 as well, asks
      // no further than that size's page either way.
      {"an old size stops at its page's reads only", 4, 0, 8192, 3, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* im = stored("0123", 0);
    size_t n = 0;
    ASSERT_EQ(pgnbfst_write_gp(im, "456789", 6, 4, &n), 0);
    ASSERT_EQ(finish_blob_in_image_gp(im), 0);
    clear_calls();
    im->known_size = c.known;
    EXPECT_EQ(read(im, c.offset, c.length), c.bytes);
    EXPECT_EQ(fakemi::of(MI_BFST_GET_EXTENT).size(), c.lookups);
  }
}

// Sequential reads of one BLOB keep its retrieve: one create and start,
// one seek per read; the cache answers the second lookup.
TEST_F(ReadTest, SequentialReadsReuseTheRetrieve) {
  const std::string data = "0123456789abcdefghij";
  auto* im = stored(data, 0);
  EXPECT_EQ(read(im, 0, 8), data.substr(0, 8));
  EXPECT_EQ(read(im, 8, 8), data.substr(8, 8));
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_create"), 1);
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_start"), 1);
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_seek"), 2);
  EXPECT_EQ(fakemi::of(MI_BFST_GET_EXTENT).size(), 1u);
  EXPECT_EQ(logged("Tag cache miss. Requested image offset 0, BLOB start offset 0. Available length 0x14.\n"), 1);
  // A hit reports the BLOB offset moved by the distance into the extent.
  EXPECT_EQ(logged("Tag cache hit. Requested image offset 0x8, BLOB start offset 0x8. Available length 0xc.\n"), 1);
  EXPECT_EQ(fakebfst::state().retrieve_flags, 0x40000u);  // SERVER_READ_BUFFERED
}

TEST_F(ReadTest, ExtentsInsideALaterBlobStartAtTheirBlobOffset) {
  // Two BLOBs; the second rewrites the middle of the first.
  auto* im = stored("aaaaaaaaaa", 0);
  size_t n = 0;
  ASSERT_EQ(pgnbfst_write_gp(im, "BBB", 3, 4, &n), 0);
  ASSERT_EQ(finish_blob_in_image_gp(im), 0);
  clear_calls();
  EXPECT_EQ(read(im, 0, 10), "aaaaBBBaaa");
  EXPECT_EQ(fakemi::of(MI_BFST_GET_EXTENT).size(), 3u);
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_start"), 2);  // a's two extents in one retrieve, then B
  EXPECT_EQ(fakebfst::count("bfst2_retrieve_seek"), 3);
}

// A file written all over (two ranges gathered into one BLOB) over an
// earlier BLOB: the read looks up its five extents first and reads them BLOB
// by BLOB, each BLOB's in the order of its offsets — two retrieves, not
// five. A failure gives the bytes in file order up to the extent it hit
// (none after it, read or not) and ends the run of reads.
TEST_F(ReadTest, ExtentsOfBlobsTakingTurnsAreReadBlobByBlob) {
  struct Case {
    bool back_to_front;  // CC written before BB: CC first in the BLOB
    const char* fn;      // the call that fails, at its `nth` use in the read
    int nth;
    uint32_t code;
    std::string bytes;
    pgn_error_t rc;
  } cases[] = {
      {false, nullptr, 0, 0, "aaBBaaCCaa", 0},
      {true, nullptr, 0, 0, "aaBBaaCCaa", 0},
      {true, "bfst2_retrieve_start", 2, 243315379, "aa", MI_STS_EFNOTFOUND},  // the gathered BLOB's
      {true, "bfst2_retrieve_seek", 2, 1, "aa", MI_STS_EINTERNAL},            // the earlier BLOB's at 4
      {false, "bfst2_retrieve_seek", 5, 1, "aaBBaa", MI_STS_EINTERNAL},       // CC, read last
      {true, "bfst2_retrieve_seek", 5, 1, "aa", MI_STS_EINTERNAL},            // BB, read last (after CC)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.back_to_front << " " << (c.fn != nullptr ? c.fn : "none") << " " << c.nth);
    auto* im = stored("aaaaaaaaaa", 0);
    pgnbfst_gather_jumps(im->bfst_state, 8);
    size_t n = 0;
    const char* first = c.back_to_front ? "CC" : "BB";
    const char* second = c.back_to_front ? "BB" : "CC";
    ASSERT_EQ(pgnbfst_write_gp(im, first, 2, c.back_to_front ? 6 : 2, &n), 0);
    ASSERT_EQ(pgnbfst_write_gp(im, second, 2, c.back_to_front ? 2 : 6, &n), 0);
    ASSERT_EQ(finish_blob_in_image_gp(im), 0);
    clear_calls();
    if (c.fn != nullptr) {
      for (int i = 1; i < c.nth; ++i) fakebfst::state().script[c.fn].push_back(0);
      fakebfst::state().script[c.fn].push_back(c.code);
    }
    pgn_error_t rc = 0;
    EXPECT_EQ(read(im, 0, 10, &rc), c.bytes);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(fakemi::of(MI_BFST_GET_EXTENT).size(), 5u);
    if (c.fn == nullptr) {
      EXPECT_EQ(fakebfst::count("bfst2_retrieve_start"), 2);
      EXPECT_EQ(fakebfst::count("bfst2_retrieve_seek"), 5);
      EXPECT_TRUE(pgnbfst_retrieve_in_progress(im->bfst_state));  // kept for the next read
    } else {
      EXPECT_FALSE(pgnbfst_retrieve_in_progress(im->bfst_state));
      EXPECT_EQ(im->bfst_state->session_started, 0);
    }
    fakebfst::state().script.clear();
    close(im);
  }
}

TEST_F(ReadTest, BufferedFlagFollowsTheConfiguration) {
  struct Case {
    int32_t buffered, cache;
    uint64_t flags;
  } cases[] = {{1, 16 << 20, 0x40000}, {0, 16 << 20, 0}, {0, 0, 0x40000}};
  for (const Case& c : cases) {
    auto* im = stored("xyz", 0);
    pgn_config().server_read_buffered = c.buffered;
    pgn_config().read_cache_size = c.cache;
    EXPECT_EQ(read(im, 0, 3), "xyz");
    EXPECT_EQ(fakebfst::state().retrieve_flags, c.flags);
  }
}

// A retrieve that gives fewer bytes than it was asked for fails the read.
TEST_F(ReadTest, ShortRetrieveIsAnError) {
  auto* im = stored("0123456789", 0);
  fakebfst::state().retrieve_short_by = 3;
  pgn_error_t rc = 0;
  EXPECT_EQ(read(im, 0, 10, &rc), "");
  EXPECT_EQ(rc, EIO);
  EXPECT_EQ(logged("BFST retrieve gave 7 bytes of 10 asked", LOG_ERROR), 1);
  EXPECT_FALSE(pgnbfst_retrieve_in_progress(im->bfst_state));
  EXPECT_EQ(im->bfst_state->session_started, 0);
}

TEST_F(ReadTest, FailuresEndTheRunOfReads) {
  struct Case {
    const char* fn;
    uint32_t code;
    int result;
    const char* line;
  } cases[] = {
      {"bfst2_retrieve_start", 243315379, MI_STS_EFNOTFOUND, "BFST retrieve start failed."},
      {"bfst2_retrieve_create", 266368101, MI_STS_EMALLOC, "BFST retrieve create failed."},
      {"bfst2_retrieve_seek", 1, MI_STS_EINTERNAL, "BFST retrieve seek failed."},
      {"bfst2_retrieve_buffer", 129302778, MI_STS_EPROTO, "BFST buffer retrieve failed."},
      {"bfst2_session_start", 47323392, MI_STS_ECONNECT, "BFST session start failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    auto* im = stored("payload", 0);
    fakebfst::fail_next(c.fn, c.code);
    pgn_error_t rc = 0;
    EXPECT_EQ(read(im, 0, 7, &rc), "");
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(logged(std::string(c.line) + ": 0x", LOG_ERROR), 1);
    EXPECT_FALSE(pgnbfst_retrieve_in_progress(im->bfst_state));
    EXPECT_EQ(im->bfst_state->session_started, 0);
    EXPECT_EQ(read(im, 0, 7), "payload");  // the next read starts fresh
  }
}

// A retrieve asked to read a first chunk on its own: two calls of the
// interface into one buffer, the bytes in place; a failure of either
// gives no bytes.
TEST_F(ReadTest, AFirstChunkIsRetrievedBeforeTheRest) {
  struct Case {
    uint64_t first_chunk;
    std::vector<bfst2_error_t> results;  // of the buffer retrieves, in order
    int calls;
    pgn_error_t rc;
  } cases[] = {
      {0, {}, 1, 0},
      {4, {}, 2, 0},
      {10, {}, 1, 0},
      {99, {}, 1, 0},
      {4, {129302778}, 1, MI_STS_EPROTO},
      {4, {0, 129302778}, 2, MI_STS_EPROTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_chunk << " first, " << c.results.size() << " scripted");
    auto* im = stored("0123456789", 0);
    const bfst_tag_holder* cached = nullptr;
    uint64_t blob_offset = 0, available = 0;
    ASSERT_EQ(get_extent_from_server(im, 0, &cached, &blob_offset, &available), 0);
    const bfst_tag_holder tag(*cached);
    for (bfst2_error_t r : c.results) fakebfst::state().script["bfst2_retrieve_buffer"].push_back(r);
    std::string buf(10, '?');
    auto [got, rc] = retrieve_extent_from_blob(im, tag, 0, buf.data(), buf.size(), true, c.first_chunk);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(got, c.rc == 0 ? 10u : 0u);
    if (c.rc == 0) {
      EXPECT_EQ(buf, "0123456789");
    }
    EXPECT_EQ(fakebfst::count("bfst2_retrieve_buffer"), c.calls);
    if (pgnbfst_retrieve_in_progress(im->bfst_state)) finish_bfst_retrieve(im);
    close(im);
  }
}

TEST_F(ReadTest, ServerAnswersThatAreNotTags) {
  auto* im = stored("payload", 0);
  struct Case {
    const char* tag;
    int result;
    const char* line;
  } cases[] = {
      {"ZZ112233445566778899AABBCCDDEEFF", MI_STS_EINTERNAL, "Error converting \"ZZ11"},
      {"ABC", MI_STS_EINTERNAL, "Error converting \"ABC\" to BLOB tag"},
  };
  // The cache holds the first extent; a conversion failure must not touch it.
  EXPECT_EQ(read(im, 0, 2), "pa");
  for (const Case& c : cases) {
    fakemi::set_handler([&](const fakemi::Request& r, XDR* out) {
      if (r.id != MI_BFST_GET_EXTENT) return server_.answer(r, out);
      mi_get_extent_reply rep{0, const_cast<char*>(c.tag), 0, 10};
      return xdr_mi_get_extent_reply(out, &rep) ? 0 : EIO;
    });
    pgn_error_t rc = 0;
    EXPECT_EQ(read(im, 100, 4, &rc), "");
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(logged(c.line, LOG_ERROR), 1);
  }
  fakemi::set_handler([this](const fakemi::Request& r, XDR* out) { return server_.answer(r, out); });
  clear_calls();
  EXPECT_EQ(read(im, 2, 5), "yload");
  EXPECT_TRUE(fakemi::of(MI_BFST_GET_EXTENT).empty()) << "the cached extent stayed";
  // A server error status ends the read with it.
  server_.size = 0;
  pgnbfst_notify_truncate(im, 0);
  fakemi::set_handler([](const fakemi::Request&, XDR* out) { return fakemi::put_i32(out, MI_STS_ENOENT) ? 0 : EIO; });
  pgn_error_t rc = 0;
  EXPECT_EQ(read(im, 0, 1, &rc), "");
  EXPECT_EQ(rc, MI_STS_ENOENT);
  fakemi::set_handler([this](const fakemi::Request& r, XDR* out) { return server_.answer(r, out); });
}

// Writes and truncates forget the cached extents they overlap; the others
// stay, so a reader that jumps back needs no second lookup.
TEST_F(ReadTest, WritesAndTruncatesForgetTheCachedExtentsTheyOverlap) {
  auto* im = stored("0123456789", 0);
  size_t n = 0;
  ASSERT_EQ(pgnbfst_write_gp(im, "abcde", 5, 100, &n), 0);  // a second BLOB after a hole
  ASSERT_EQ(finish_blob_in_image_gp(im), 0);
  server_.size = 105;
  clear_calls();
  EXPECT_EQ(read(im, 0, 2), "01");
  EXPECT_EQ(read(im, 101, 2), "bc");
  EXPECT_EQ(read(im, 20, 2), std::string(2, '\0'));
  EXPECT_EQ(read(im, 2, 2), "23");
  EXPECT_EQ(read(im, 103, 2), "de");
  EXPECT_EQ(fakemi::of(MI_BFST_GET_EXTENT).size(), 3u) << "one lookup per extent";
  pgnbfst_extent_cache& c = im->bfst_state->extent_cache;
  ASSERT_EQ(c.size(), 3u);  // [0,10) [10,100) sparse, [101,105)
  struct Case {
    uint64_t offset, length;
    size_t left;
  };
  const Case cases[] = {
      {200, 10, 3},  // after every extent
      {10, 0, 3},    // nothing
      {9, 1, 2},     // the last byte of [0,10)
      {50, 60, 0},   // the hole's middle to past the second BLOB's start
  };
  for (const Case& k : cases) {
    invalidate_tag_cache(c, k.offset, k.length);
    EXPECT_EQ(c.size(), k.left) << k.offset << "+" << k.length;
  }
  EXPECT_EQ(read(im, 0, 2), "01");
  EXPECT_EQ(read(im, 102, 2), "cd");
  ASSERT_EQ(c.size(), 2u);
  pgnbfst_notify_truncate(im, 1ull << 62);  // a truncate beyond both changes neither
  EXPECT_EQ(c.size(), 2u);
  pgnbfst_notify_truncate(im, 5);
  EXPECT_TRUE(c.empty());
}

// A cache filled by far jumps keeps its bound.
TEST_F(ReadTest, TheExtentCacheIsBounded) {
  pgnbfst_extent_cache c;
  for (uint64_t i = 0; i < pgnbfst_extent_cache::kMaxExtents + 10; ++i) {
    pgnbfst_extent e;
    e.image_offset = i * 100;
    e.length = 10;
    c.put(e);
    ASSERT_NE(c.find(i * 100 + 9), nullptr);
    EXPECT_EQ(c.find(i * 100 + 10), nullptr);
  }
  EXPECT_EQ(c.size(), pgnbfst_extent_cache::kMaxExtents);
  // A new answer over older ones takes their place.
  pgnbfst_extent wide;
  wide.image_offset = 5;
  wide.length = 300;
  c.put(wide);
  EXPECT_EQ(c.find(0), nullptr);    // [0,10) overlapped it: dropped
  EXPECT_EQ(c.find(305), nullptr);  // and so did [300,310)
  ASSERT_NE(c.find(250), nullptr);
  EXPECT_EQ(c.find(250)->image_offset, 5u);
  ASSERT_NE(c.find(405), nullptr);
  EXPECT_EQ(c.find(405)->image_offset, 400u);
}

}  // namespace
