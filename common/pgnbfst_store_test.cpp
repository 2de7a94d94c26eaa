// Store of file data and completion of BLOBs: chunking at the BLOB length
// limit, jumps, space grants, the extent messages, the order of precedence
// of completion failures, holds and their drops, and a store that lost
// bytes.
#include <gtest/gtest.h>

#include <array>
#include <utility>

#include "common/pgnbfst_test_util.h"

namespace {

using dptest::DataPathTest;

// A SET_EXTENT request read back by hand: the ten fields every version has,
// then the version's extra 64-bit fields.
struct ExtentMsg {
  uint64_t handle, offset;
  std::string tag;
  uint64_t tag_offset, length;
  std::vector<uint64_t> rest;
};

ExtentMsg read_extent(const fakemi::Request& r) {
  fakemi::Reader rd(r.body);
  ExtentMsg m;
  m.handle = rd.u64();
  m.offset = rd.u64();
  m.tag = rd.str();
  m.tag_offset = rd.u64();
  m.length = rd.u64();
  while (rd.left() >= 8) m.rest.push_back(rd.u64());
  EXPECT_EQ(rd.left(), 0u);
  return m;
}

std::vector<ExtentMsg> extents_sent() {
  std::vector<ExtentMsg> v;
  for (const fakemi::Request& r : fakemi::requests()) {
    if (r.id == MI_BFST_SET_EXTENT || r.id == MI_BFST_SET_EXTENT_V2 || r.id == MI_BFST_SET_EXTENT_V3)
      v.push_back(read_extent(r));
  }
  return v;
}

std::string bytes(size_t n, char first = 'a') {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 26);
  return s;
}

pgn_error_t write(pgnbfst_image* im, const std::string& data, uint64_t offset, size_t* n = nullptr) {
  size_t local = 0;
  return pgnbfst_write_gp(im, data.data(), data.size(), offset, n != nullptr ? n : &local);
}

// A write that crosses the BLOB length limit is cut there: the full BLOB is
// completed and the rest starts the next one at the following offset.
TEST_F(DataPathTest, WritesAreCutAtTheBlobLengthLimit) {
  auto* im = image(dptest::kDaemonFlags, 100);
  const std::string data = bytes(250);
  size_t n = 0;
  ASSERT_EQ(write(im, data, 0, &n), 0);
  EXPECT_EQ(n, 250u);
  EXPECT_EQ(fakebfst::count("bfst2_store_buffer"), 3);
  EXPECT_EQ(extents_sent().size(), 2u);  // two full BLOBs so far
  ASSERT_EQ(finish_blob_in_image_gp(im), 0);
  auto sent = extents_sent();
  ASSERT_EQ(sent.size(), 3u);
  const uint64_t want[][2] = {{0, 100}, {100, 100}, {200, 50}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].offset, want[i][0]);
    EXPECT_EQ(sent[i].length, want[i][1]);
    EXPECT_EQ(sent[i].tag_offset, 0u);
    EXPECT_EQ(sent[i].tag, fakebfst::tag_for(data.substr(want[i][0], want[i][1]), 16));
    EXPECT_EQ(server_.holds[sent[i].tag], 1);
  }
  EXPECT_EQ(fakebfst::state().store_flags, 0x241u);  // metadata filter, 0x200, blocklet negotiation
}

// Contiguous writes share a BLOB; a jump completes it first; a rewrite of
// an earlier offset starts a new BLOB there.
TEST_F(DataPathTest, JumpsCompleteTheBlob) {
  auto* im = image();
  for (uint64_t off : {0, 100, 200}) ASSERT_EQ(write(im, bytes(100), off), 0);
  EXPECT_TRUE(extents_sent().empty());
  ASSERT_EQ(write(im, bytes(100, 'k'), 500), 0);
  EXPECT_EQ(logged("BFST seek from offset 300 to 500, finish processing BLOB.\n", LOG_INFO), 1);
  auto sent = extents_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].offset, 0u);
  EXPECT_EQ(sent[0].length, 300u);
  // A write of nothing at the store offset does nothing; elsewhere it still
  // completes the BLOB.
  ASSERT_EQ(write(im, "", 600), 0);
  EXPECT_EQ(extents_sent().size(), 1u);
  ASSERT_EQ(write(im, bytes(10), 50), 0);  // backward
  sent = extents_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].offset, 500u);
  EXPECT_EQ(sent[1].length, 100u);
  ASSERT_EQ(finish_blob_in_image_gp(im), 0);
  EXPECT_EQ(extents_sent().back().offset, 50u);
  EXPECT_EQ(server_.extents.size(), 4u);  // [0,50) [50,60) [60,300) [500,600)
}

// With jumps gathered, writes elsewhere go on in the same BLOB as ranges of
// their own; completion records them as the file ends up with them (a later
// range over an earlier one cuts it), by image offset, with the BLOB's
// statistics on the first only. A jump past the last range completes the
// BLOB first.
TEST_F(DataPathTest, GatheredJumpsShareOneBlob) {
  auto* im = image();
  pgnbfst_gather_jumps(im->bfst_state, 3);
  fakebfst::state().takes["bfst2_store_buffer"] = 0.25;
  ASSERT_EQ(write(im, std::string(100, 'a'), 0), 0);
  ASSERT_EQ(write(im, std::string(50, 'k'), 500), 0);
  ASSERT_EQ(write(im, std::string(20, 'q'), 40), 0);  // back, over the first range
  EXPECT_TRUE(extents_sent().empty());
  EXPECT_EQ(fakebfst::count("bfst2_store_create"), 1);
  ASSERT_EQ(write(im, "", 900), 0);  // a fourth range: the three are completed
  EXPECT_EQ(logged("BFST seek from offset 60 to 900, finish processing BLOB.\n", LOG_INFO), 1);
  const std::string tag = fakebfst::tag_for(std::string(100, 'a') + std::string(50, 'k') + std::string(20, 'q'), 16);
  auto sent = extents_sent();
  // The BLOB holds a[0,100) k[100,150) q[150,170); the file: a a q a k.
  const uint64_t want[][3] = {{0, 0, 40}, {40, 150, 20}, {60, 60, 40}, {500, 100, 50}};  // image, tag offset, length
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].offset, want[i][0]);
    EXPECT_EQ(sent[i].tag_offset, want[i][1]);
    EXPECT_EQ(sent[i].length, want[i][2]);
    EXPECT_EQ(sent[i].tag, tag);
    ASSERT_EQ(sent[i].rest.size(), 14u);
  }
  // Link statistics of the double (virtual tx = bytes, 11, half, 7), store
  // milliseconds, operation statistics (input, then the double's 5 and 3),
  // then data bytes, unique, stitched, data extents, stitched extents,
  // milliseconds.
  EXPECT_EQ(sent[0].rest, (std::vector<uint64_t>{170, 11, 85, 7, 750, 170, 5, 3, 170, 5, 0, 3, 0, 750}));
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(sent[i].rest, std::vector<uint64_t>(14, 0));
  EXPECT_EQ(fakemi::of(MI_BFST_HOLD_TAG).size(), 1u);
  EXPECT_EQ(server_.holds[tag], 1);
  ASSERT_EQ(write(im, "zz", 2000), 0);
  ASSERT_EQ(finish_blob_in_image_gp(im), 0);
  sent = extents_sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].offset, 2000u);
  EXPECT_EQ(sent[4].tag_offset, 0u);
  // Read back through the extents the server recorded.
  std::string model(2002, '\0');
  model.replace(0, 100, std::string(100, 'a'));
  model.replace(500, 50, std::string(50, 'k'));
  model.replace(40, 20, std::string(20, 'q'));
  model.replace(2000, 2, "zz");
  server_.size = model.size();
  std::string got(model.size(), '\0');
  size_t n = 0;
  ASSERT_EQ(pgnbfst_read_gp(im, got.data(), got.size(), 0, &n), 0);
  EXPECT_EQ(n, model.size());
  EXPECT_TRUE(got == model);
}

// Ranges laid over each other in every way: what each write leaves of the
// ones before, joined where the pieces go on in the BLOB.
TEST_F(DataPathTest, GatheredRangesAreRecordedAsTheFileEndsUp) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> writes;  // image offset, length; in the BLOB in this order
    std::vector<std::array<uint64_t, 3>> want;          // image offset, tag offset, length
  };
  const Case cases[] = {
      {"inside an earlier one", {{0, 100}, {300, 10}, {40, 10}}, {{0, 0, 40}, {40, 110, 10}, {50, 50, 50}, {300, 100, 10}}},
      {"over several whole", {{10, 10}, {30, 10}, {0, 50}}, {{0, 20, 50}}},
      {"over two ends", {{0, 20}, {30, 20}, {15, 20}}, {{0, 0, 15}, {15, 40, 20}, {35, 25, 15}}},
      {"the same place twice", {{100, 8}, {0, 8}, {100, 8}}, {{0, 8, 8}, {100, 16, 8}}},
      {"on after a cut", {{0, 10}, {20, 10}, {10, 10}}, {{0, 0, 10}, {10, 20, 10}, {20, 10, 10}}},
      {"back where the BLOB went on", {{0, 10}, {600, 0}, {10, 10}}, {{0, 0, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakebfst::reset();
    fakemi::requests().clear();
    server_ = dptest::ExtentServer{};
    auto* im = image();
    pgnbfst_gather_jumps(im->bfst_state, 8);
    std::string model;
    char fill = 'a';
    for (const auto& [offset, length] : c.writes) {
      const std::string data = bytes(length, fill++);
      ASSERT_EQ(write(im, data, offset), 0);
      if (length == 0) continue;
      if (model.size() < offset + length) model.resize(offset + length, '\0');
      model.replace(offset, length, data);
    }
    ASSERT_EQ(finish_blob_in_image_gp(im), 0);
    const auto sent = extents_sent();
    ASSERT_EQ(sent.size(), c.want.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sent[i].offset, c.want[i][0]);
      EXPECT_EQ(sent[i].tag_offset, c.want[i][1]);
      EXPECT_EQ(sent[i].length, c.want[i][2]);
    }
    server_.size = model.size();
    std::string got(model.size(), '\0');
    size_t n = 0;
    ASSERT_EQ(pgnbfst_read_gp(im, got.data(), got.size(), 0, &n), 0);
    EXPECT_TRUE(got == model);
    close(im);
  }
}

// A gathered BLOB whose ranges the server refuses in part stays held: the
// image refers to it through the ranges recorded. Refused at every range,
// it is dropped as any unrecorded BLOB. Either way the completion fails.
TEST_F(DataPathTest, GatheredBlobIsDroppedOnlyWhenNoRangeWasRecorded) {
  for (bool refuse_all : {true, false}) {
    SCOPED_TRACE(refuse_all);
    fakebfst::reset();
    server_ = dptest::ExtentServer{};
    auto* im = image();
    pgnbfst_gather_jumps(im->bfst_state, 8);
    for (uint64_t off : {300, 0, 600}) ASSERT_EQ(write(im, bytes(10), off), 0);
    fakemi::requests().clear();
    size_t seen = 0;
    fakemi::set_handler([&](const fakemi::Request& q, XDR* out) {
      if (q.id == MI_BFST_SET_EXTENT_V3 && (refuse_all || seen++ == 1)) {
        return fakemi::put_i32(out, MI_STS_ENOSPC) ? 0 : EIO;
      }
      return server_.answer(q, out);
    });
    EXPECT_EQ(finish_blob_in_image_gp(im), MI_STS_ENOSPC);
    EXPECT_EQ(extents_sent().size(), 3u);
    EXPECT_EQ(server_.extents.size(), refuse_all ? 0u : 2u);
    EXPECT_EQ(fakemi::of(MI_BFST_DROP_TAG).size(), refuse_all ? 1u : 0u);
    EXPECT_EQ(server_.holds.size(), refuse_all ? 0u : 1u);
    // The next BLOB starts afresh where the last range ended.
    fakemi::set_handler([this](const fakemi::Request& q, XDR* out) { return server_.answer(q, out); });
    ASSERT_EQ(write(im, "x", 610), 0);
    ASSERT_EQ(finish_blob_in_image_gp(im), 0);
    EXPECT_EQ(extents_sent().back().offset, 610u);
    EXPECT_EQ(extents_sent().back().tag_offset, 0u);
    close(im);
  }
}

TEST_F(DataPathTest, BackwardWritesNeedPermission) {
  auto* im = image(dptest::kDaemonFlags, 0x10000000, false);
  ASSERT_EQ(pgnbfst_connect_new_session_gp(im), 0);
  ASSERT_EQ(write(im, bytes(10), 0), 0);
  EXPECT_EQ(write(im, bytes(5), 5), MI_STS_EINTERNAL);
  EXPECT_EQ(logged("BFST seek back from offset 10 not allowed.\n", LOG_ERROR), 1);
}

// One MI_CHECK_SPACE grants one BLOB length limit; writes then count it
// down without asking.
TEST_F(DataPathTest, SpaceIsCheckedOncePerGrant) {
  auto* im = image(dptest::kDaemonFlags, 1000);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pgnbfst_check_space(im, 300), 0);
  auto checks = fakemi::of(MI_CHECK_SPACE);
  ASSERT_EQ(checks.size(), 1u);
  fakemi::Reader r(checks[0].body);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u64(), 42u);
  EXPECT_EQ(im->reserved_space, 100u);
  ASSERT_EQ(pgnbfst_check_space(im, 300), 0);
  EXPECT_EQ(fakemi::of(MI_CHECK_SPACE).size(), 2u);
  EXPECT_EQ(im->reserved_space, 800u);

  struct Case {
    int transport;
    int32_t status;
    int result;
    const char* line;
  } cases[] = {
      {0, MI_STS_ENOSPC, MI_STS_ENOSPC, "MI_CHECK_SPACE failed: no space\n"},
      {0, MI_STS_EINVAL, MI_STS_EINVAL, "MI_CHECK_SPACE failed: error 568328193\n"},
      {EIO, 0, EIO, "Message (MI_CHECK_SPACE) Send Failed:5\n"},
  };
  for (const Case& c : cases) {
    auto* other = image(dptest::kDaemonFlags, 1000);
    server_.check_space_status = c.status;
    if (c.transport != 0) fakemi::set_handler([&](const fakemi::Request&, XDR*) { return c.transport; });
    EXPECT_EQ(pgnbfst_check_space(other, 10), c.result);
    EXPECT_EQ(other->reserved_space, 0u);  // the credit is left as it was
    EXPECT_EQ(logged(c.line, LOG_ERROR), 1) << c.line;
    fakemi::set_handler([this](const fakemi::Request& q, XDR* out) { return server_.answer(q, out); });
  }
}

TEST_F(DataPathTest, ReservationsAskForWhatIsMissing) {
  auto* im = image(dptest::kDaemonFlags, 1000);
  ASSERT_EQ(pgnbfst_reserve_lsu_gp(im, 300, true), 0);  // a whole grant ahead
  ASSERT_EQ(pgnbfst_reserve_lsu_gp(im, 900, false), 0);  // 700 left: asks 200
  auto asks = fakemi::of(MI_RESERVE_LSUSPACE);
  ASSERT_EQ(asks.size(), 2u);
  uint64_t amounts[2];
  for (int i = 0; i < 2; ++i) {
    fakemi::Reader r(asks[static_cast<size_t>(i)].body);
    EXPECT_EQ(r.u64(), 42u);
    amounts[i] = r.u64();
  }
  EXPECT_EQ(amounts[0], 1000u);
  EXPECT_EQ(amounts[1], 200u);
  EXPECT_EQ(im->reserved_space, 0u);
}

// The extent record by image flags: ten fields, thirteen with operation
// statistics, nineteen with accelerator statistics (which win).
TEST_F(DataPathTest, ExtentMessagesByImageFlags) {
  struct Case {
    uint32_t flags;
    uint32_t id;
    size_t extra;
    bool op_stats_read;
  } cases[] = {
      {0xA | 0xc00, MI_BFST_SET_EXTENT, 5, false},
      {0xA | 0xc40, MI_BFST_SET_EXTENT_V2, 8, true},
      {0xA | 0xe00, MI_BFST_SET_EXTENT_V3, 14, false},
      {0xA | 0xe40, MI_BFST_SET_EXTENT_V3, 14, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    fakebfst::reset();
    fakemi::requests().clear();
    auto* im = image(c.flags);
    fakebfst::state().takes["bfst2_store_buffer"] = 0.25;
    ASSERT_EQ(write(im, "0123456789", 0), 0);
    ASSERT_EQ(finish_blob_in_image_gp(im), 0);
    ASSERT_EQ(fakemi::requests().back().id, c.id);
    ExtentMsg m = read_extent(fakemi::requests().back());
    EXPECT_EQ(m.handle, 42u);
    EXPECT_EQ(m.offset, 0u);
    EXPECT_EQ(m.tag, fakebfst::tag_for("0123456789", 16));
    EXPECT_EQ(m.tag_offset, 0u);
    EXPECT_EQ(m.length, 10u);
    ASSERT_EQ(m.rest.size(), c.extra);
    // Link statistics of the double: virtual tx = bytes, 11, half, 7; then
    // the store's time in milliseconds.
    EXPECT_EQ(std::vector<uint64_t>(m.rest.begin(), m.rest.begin() + 5), (std::vector<uint64_t>{10, 11, 5, 7, 250}));
    EXPECT_EQ(fakebfst::count("bfst2_store_get_operation_statistics"), c.op_stats_read ? 1 : 0);
    if (c.extra >= 8) {
      // Operation statistics (input, unique before and after compression),
      // zero unless they were read.
      std::vector<uint64_t> op = c.op_stats_read ? std::vector<uint64_t>{10, 5, 3} : std::vector<uint64_t>{0, 0, 0};
      EXPECT_EQ(std::vector<uint64_t>(m.rest.begin() + 5, m.rest.begin() + 8), op);
    }
    if (c.extra == 14) {
      // Data bytes, unique bytes, stitched bytes, data extents, stitched
      // extents, milliseconds of store, retrieve and tag calls.
      EXPECT_EQ(std::vector<uint64_t>(m.rest.begin() + 8, m.rest.end()),
                (std::vector<uint64_t>{10, c.op_stats_read ? 5u : 0u, 0, 1, 0, 250}));
      // The next BLOB counts from zero again.
      ASSERT_EQ(write(im, "abcde", 100), 0);
      ASSERT_EQ(finish_blob_in_image_gp(im), 0);
      ExtentMsg n = read_extent(fakemi::requests().back());
      EXPECT_EQ(n.offset, 100u);
      EXPECT_EQ(std::vector<uint64_t>(n.rest.begin() + 8, n.rest.end()),
                (std::vector<uint64_t>{5, c.op_stats_read ? 5u : 0u, 0, 1, 0, 250}));
    }
    close(im);
  }
}

// Completion's order of precedence: a finish or destroy failure, then a
// session failure, then obtaining or holding the tag, then the extent. A
// tag is dropped only when this completion held it, and whenever the extent
// is not recorded. Every failure loses the BLOB's bytes: the image says EIO
// from then on, though its data path goes on.
TEST_F(DataPathTest, CompletionFailuresByPrecedence) {
  constexpr uint32_t kTag = 1, kFinish = 129302778, kDestroy = 266368101, kSession = 243315379, kAscii = 166155565;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::vector<uint32_t>>> fail;  // interface failures in call order
    int32_t hold_status;
    int32_t extent_status;
    int extent_transport;
    int result;
    size_t holds, drops, extents;
  } cases[] = {
      {"all well", {}, 0, 0, 0, 0, 1, 0, 1},
      {"no tag", {{"bfst2_store_tag", {kTag}}}, 0, 0, 0, MI_STS_EINTERNAL, 0, 0, 0},
      {"hold refused", {}, MI_STS_EINVAL, 0, 0, MI_STS_EINVAL, 1, 0, 0},
      {"finish fails after the hold", {{"bfst2_store_finish", {kFinish}}}, 0, 0, 0, MI_STS_EPROTO, 1, 1, 0},
      {"destroy fails", {{"bfst2_store_destroy", {kDestroy}}}, 0, 0, 0, MI_STS_EMALLOC, 1, 1, 0},
      {"session fails", {{"bfst2_session_finish", {kSession}}}, 0, 0, 0, MI_STS_EFNOTFOUND, 1, 1, 0},
      {"no tag and finish fails", {{"bfst2_store_tag", {kTag}}, {"bfst2_store_finish", {kFinish}}}, 0, 0, 0,
       MI_STS_EPROTO, 0, 0, 0},
      {"finish beats session", {{"bfst2_store_finish", {kFinish}}, {"bfst2_session_finish", {kSession}}}, 0, 0, 0,
       MI_STS_EPROTO, 1, 1, 0},
      // Another file may hold the same tag: a refused hold is never dropped.
      {"hold refused and finish fails", {{"bfst2_store_finish", {kFinish}}}, MI_STS_EINVAL, 0, 0, MI_STS_EPROTO, 1, 0,
       0},
      {"extent refused", {}, 0, MI_STS_ENOSPC, 0, MI_STS_ENOSPC, 1, 1, 1},
      {"extent not sent", {}, 0, 0, EIO, EIO, 1, 1, 1},
      // No text, no extent: a sparse record would read back as zeros.
      {"tag text fails", {{"bfst2_tag_to_ascii", {0, kAscii}}}, 0, 0, 0, MI_STS_EABORT, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakebfst::reset();
    server_ = dptest::ExtentServer{};
    server_.hold_status = c.hold_status;
    server_.set_extent_status = c.extent_status;
    server_.set_extent_transport = c.extent_transport;
    auto* im = image();
    ASSERT_EQ(write(im, bytes(64), 1000), 0);
    fakemi::requests().clear();
    for (const auto& [fn, codes] : c.fail)
      for (uint32_t code : codes) fakebfst::fail_next(fn, code);
    EXPECT_EQ(finish_blob_in_image_gp(im), c.result);
    EXPECT_EQ(fakemi::of(MI_BFST_HOLD_TAG).size(), c.holds);
    EXPECT_EQ(fakemi::of(MI_BFST_DROP_TAG).size(), c.drops);
    EXPECT_EQ(extents_sent().size(), c.extents);
    // Whatever happened, the store and the session are over and the next
    // BLOB continues where this one ended.
    EXPECT_FALSE(pgnbfst_store_in_progress(im->bfst_state));
    EXPECT_EQ(im->bfst_state->blob_bytes, 0u);
    EXPECT_EQ(im->bfst_state->session_started, 0);
    EXPECT_EQ(im->bfst_state->store_offset, 1064u);
    EXPECT_EQ(pgnbfst_write_error(im->bfst_state), c.result == 0 ? 0 : EIO);
    EXPECT_EQ(logged("was lost by a failed completion", LOG_ERROR), c.result == 0 ? 0 : 1);
    clear_calls();
    if (c.result == 0) {
      EXPECT_EQ(server_.holds.size(), 1u);
    }
    if (c.result != 0 && c.hold_status == 0) {
      EXPECT_TRUE(server_.holds.empty()) << "a hold left behind";
    }
    close(im);
  }
}

TEST_F(DataPathTest, RefusedHoldLogsBothLines) {
  server_.hold_status = MI_STS_EINVAL;
  auto* im = image();
  ASSERT_EQ(write(im, "xyz", 0), 0);
  EXPECT_EQ(finish_blob_in_image_gp(im), MI_STS_EINVAL);
  EXPECT_EQ(logged("Received error(568328193) from server\n", LOG_ERROR), 1);
  EXPECT_EQ(logged("Hold tag for " + fakebfst::tag_for("xyz", 16) + "\n", LOG_DEBUG), 1);
}

// A failed store of bytes loses them: the BLOB is given up untagged and
// unrecorded, and every later write, flush or sync of the image says EIO.
TEST_F(DataPathTest, LostBytesStickToTheImage) {
  auto* im = image();
  ASSERT_EQ(write(im, bytes(10), 0), 0);
  clear_calls();
  fakebfst::fail_next("bfst2_store_buffer", 119553621);
  size_t n = 99;
  EXPECT_EQ(write(im, bytes(10), 10, &n), MI_STS_EINTERNAL);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"bfst2_store_buffer", "bfst2_store_destroy", "bfst2_session_finish"}));
  EXPECT_TRUE(fakemi::requests().empty()) << "no hold, no extent";
  EXPECT_FALSE(pgnbfst_store_in_progress(im->bfst_state));
  EXPECT_EQ(pgnbfst_write_error(im->bfst_state), EIO);
  EXPECT_EQ(logged("was lost by a failed store", LOG_ERROR), 1);
  clear_calls();
  EXPECT_EQ(write(im, bytes(10), 20, &n), EIO);
  EXPECT_TRUE(fakebfst::state().calls.empty()) << "the store takes no more bytes";
  EXPECT_EQ(pgnbfst_disconnect_gp(im), 0);
  EXPECT_EQ(fakebfst::count("bfst2_store_tag"), 0);
}

// Stitching takes another image's stored bytes by reference.
TEST_F(DataPathTest, IncludeStitchesAnotherImagesBytes) {
  auto* src = image();
  const std::string data = bytes(80);
  ASSERT_EQ(write(src, data, 0), 0);
  ASSERT_EQ(finish_blob_in_image_gp(src), 0);
  auto* dst = image();
  dst->file_id = 43;
  uint64_t stitched = 0;
  // The double's server keeps one map for both images; the source's
  // extents are what the lookups find.
  ASSERT_EQ(pgnbfst_include_in_image_gp(src, 20, 30, dst, 0, &stitched), 0);
  EXPECT_EQ(stitched, 30u);
  EXPECT_EQ(dst->stitched_bytes, 30u);
  EXPECT_EQ(pgnbfst_include_in_image_gp(src, 0, 5, dst, 10, &stitched), MI_STS_EINVAL);  // backward
  EXPECT_EQ(logged("BFST seek back from offset 0x1e not allowed\n", LOG_ERROR), 1);
  ASSERT_EQ(finish_blob_in_image_gp(dst), 0);
  EXPECT_EQ(fakebfst::state().blobs.count(fakebfst::tag_for(data.substr(20, 30), 16)), 1u);
  uint64_t none = 0;
  EXPECT_EQ(pgnbfst_include_in_image_gp(src, 500, 5, dst, 30, &none), MI_STS_EINVAL);
  EXPECT_EQ(logged("No data available in source image /f at offset 0x1f4 \n", LOG_ERROR), 1);
}

}  // namespace
