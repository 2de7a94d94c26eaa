// Fixture of the data path's unit tests: images over the recording doubles
// of the blob-store interface (tests/fake_bfst2) and of the MI exchange
// (tests/fake_mi), and a small extent server answering the data path's MI
// messages as a server would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/com_util.h"
#include "common/log.h"
#include "common/log_capture_test_util.h"
#include "common/mi_xdr.h"
#include "common/pgnbfst.h"
#include "common/pgnbfst_i.h"
#include "common/pgnconfig.h"
#include "lib/ost_mi.h"
#include "tests/fake_bfst2.h"
#include "tests/fake_mi.h"

namespace dptest {

// The flags the opener gives a daemon's image (server asks for
// SHA256-AES256).
constexpr uint32_t kDaemonFlags = 0xA | 0xe40;

// The image points at its own client member, so a copy would still refer to the original's client;
// the fixture keeps images behind pointers. Tests expect the file id 42 back as the image id in an
// alert.
struct FakeImage : pgnbfst_image {
  ost_mi_client_t client{};
  explicit FakeImage(uint32_t image_flags, const std::string& tls_dir = "") {
    client.remote_addr = "127.0.0.7";
    client.ssl_dir = tls_dir;
    mi_client = &client;
    flags = image_flags;
    io_path = 16;
    file_id = 42;
    path = "/f";
  }
};

// Answers the data path's MI messages like a server: extents laid over one
// another, holds counted per tag, space granted unless told otherwise.
struct ExtentServer {
  // Half-open range whose start is the map key. tag_offset is where in the tagged BLOB the range's
  // first byte lies, so it moves along when the front of an extent is cut off.
  struct Extent {
    uint64_t length;
    std::string tag;
    uint64_t tag_offset;
  };
  std::map<uint64_t, Extent> extents;
  uint64_t size = 0;
  std::map<std::string, int> holds;
  // A nonzero status here travels inside a normal reply, whereas set_extent_transport becomes the
  // result of answer() itself, so the exchange fails before anything is decoded or laid.
  int32_t check_space_status = 0;
  int32_t set_extent_status = 0;
  int32_t hold_status = 0;
  int32_t alert_status = 0;
  int set_extent_transport = 0;

  // Returns 0 once a reply is encoded into out, or an errno value for a failed exchange. The body
  // is copied because the XDR memory stream takes a writable buffer.
  int answer(const fakemi::Request& r, XDR* out) {
    std::vector<uint8_t> body = r.body;
    XDR in;
    xdrmem_create(&in, reinterpret_cast<char*>(body.data()), static_cast<u_int>(body.size()), XDR_DECODE);
    switch (r.id) {
      case MI_CHECK_SPACE: {
        mi_status_u32_reply rep{check_space_status, 0};
        return xdr_mi_status_u32_reply(out, &rep) ? 0 : EIO;
      }
      case MI_BFST_SET_EXTENT:
      case MI_BFST_SET_EXTENT_V2:
      case MI_BFST_SET_EXTENT_V3: {
        if (set_extent_transport != 0) return set_extent_transport;
        mi_set_extent_req q{};
        bool ok = r.id == MI_BFST_SET_EXTENT      ? xdr_mi_set_extent_v1_req(&in, &q)
                  : r.id == MI_BFST_SET_EXTENT_V2 ? xdr_mi_set_extent_v2_req(&in, &q)
                                                  : xdr_mi_set_extent_v3_req(&in, &q);
        EXPECT_TRUE(ok);
        if (set_extent_status == 0 && ok) lay(q.offset, q.length, q.tag, q.tag_offset);
        // Decoding into zeroed pointers makes XDR allocate the strings; this pass frees them,
        // after lay() has taken its own copy of the tag.
        XDR f{};
        f.x_op = XDR_FREE;
        xdr_mi_set_extent_v3_req(&f, &q);
        return fakemi::put_i32(out, set_extent_status) ? 0 : EIO;
      }
      case MI_BFST_GET_EXTENT: {
        mi_get_extent_req q{};
        EXPECT_TRUE(xdr_mi_get_extent_req(&in, &q));
        mi_get_extent_reply rep{};
        std::string tag;
        // At or past the size the reply keeps length 0 and an empty tag; a hole has an empty tag
        // too, but a length above 0.
        if (q.offset < size) {
          // upper_bound finds the first extent starting after the offset, so just the one before
          // it can cover the offset. With extents [0,100) and [200,300), offset 40 gives length 60
          // and a tag_offset 40 further in; offset 150 gives an empty tag and length 50.
          auto it = extents.upper_bound(q.offset);
          uint64_t next = it != extents.end() ? it->first : UINT64_MAX;
          if (it != extents.begin()) {
            auto p = std::prev(it);
            if (q.offset < p->first + p->second.length) {
              tag = p->second.tag;
              rep.tag_offset = p->second.tag_offset + (q.offset - p->first);
              next = p->first + p->second.length;
            }
          }
          rep.length = std::min(next, size) - q.offset;
        }
        rep.tag = tag.data();
        return xdr_mi_get_extent_reply(out, &rep) ? 0 : EIO;
      }
      case MI_BFST_HOLD_TAG:
      case MI_BFST_DROP_TAG: {
        mi_tag_req q{};
        EXPECT_TRUE(xdr_mi_tag_req(&in, &q));
        std::string tag = q.tag;
        XDR f{};
        f.x_op = XDR_FREE;
        xdr_mi_tag_req(&f, &q);
        if (r.id == MI_BFST_HOLD_TAG) {
          if (hold_status != 0) return fakemi::put_i32(out, hold_status) ? 0 : EIO;
          holds[tag]++;
        } else if (--holds[tag] == 0) {
          // The entry goes when its count comes back to 0, so a balanced test ends with an empty
          // map; a drop without a hold leaves -1 behind.
          holds.erase(tag);
        }
        return fakemi::put_i32(out, 0) ? 0 : EIO;
      }
      case MI_ADMIN_ALERT:
        return fakemi::put_i32(out, alert_status) ? 0 : EIO;
      default:
        return fakemi::put_i32(out, 0) ? 0 : EIO;
    }
  }

  // Rebuilds the map with the new range on top, cutting what it covers. Laying [30,50) inside an
  // old extent [0,100) with tag_offset 0 leaves a front [0,30) and a rear [50,100) whose
  // tag_offset is 0 + (50 - 0) = 50; the size stays 100.
  void lay(uint64_t off, uint64_t len, const std::string& tag, uint64_t tag_offset) {
    uint64_t end = off + len;
    std::map<uint64_t, Extent> keep;
    for (const auto& [o, e] : extents) {
      uint64_t eend = o + e.length;
      if (eend <= off || o >= end) {
        keep[o] = e;
        continue;
      }
      if (o < off) keep[o] = Extent{off - o, e.tag, e.tag_offset};
      if (eend > end) keep[end] = Extent{eend - end, e.tag, e.tag_offset + (end - o)};
    }
    keep[off] = Extent{len, tag, tag_offset};
    extents = keep;
    size = std::max(size, end);
  }
};

class DataPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = capture_global_log();
    pgn_config_reset();
    fakebfst::reset();
    fakemi::reset();
    fakemi::set_handler([this](const fakemi::Request& r, XDR* out) { return server_.answer(r, out); });
    pgnbfst_reset_sha_none_warning();
  }
  void TearDown() override {
    // Closing comes before the count of live objects, or images still open would show up as leaks.
    for (auto& im : images_) close(im.get());
    images_.clear();
    EXPECT_EQ(fakebfst::state().live, 0) << "interface objects left behind";
    LogClose(&log_);
  }

  // An initialised image, connected unless told otherwise.
  FakeImage* image(uint32_t flags = kDaemonFlags, uint64_t limit = 0x10000000, bool connect = true,
                   const std::string& tls_dir = "") {
    // The fixture owns the image; the vector may grow, but the pointer returned stays good until
    // TearDown.
    images_.push_back(std::make_unique<FakeImage>(flags, tls_dir));
    FakeImage* im = images_.back().get();
    pgnbfst_initialize_gp(im, limit);
    if (connect) {
      EXPECT_EQ(pgnbfst_connect_new_session_gp(im), 0);
      pgnbfst_allow_backward_writes(im->bfst_state);
    }
    return im;
  }
  // An image holding `data` at `offset` in one BLOB, its store completed.
  FakeImage* stored(const std::string& data, uint64_t offset) {
    auto* im = image();
    size_t n = 0;
    EXPECT_EQ(pgnbfst_write_gp(im, data.data(), data.size(), offset, &n), 0);
    EXPECT_EQ(finish_blob_in_image_gp(im), 0);
    clear_calls();
    return im;
  }
  // The bytes a read of the image gives; its result in *rc, or expected 0.
  std::string read(pgnbfst_image* im, uint64_t offset, size_t length, pgn_error_t* rc = nullptr) {
    // The buffer is cut to the count the read reports, so a short read gives a shorter string,
    // without filler.
    std::string buf(length, '?');
    size_t n = 0;
    pgn_error_t r = pgnbfst_read_gp(im, buf.data(), length, offset, &n);
    if (rc != nullptr) *rc = r;
    else EXPECT_EQ(r, 0);
    buf.resize(n);
    return buf;
  }
  void close(FakeImage* im) {
    if (im->bfst_state == nullptr) return;
    pgnbfst_disconnect_gp(im);
    pgnbfst_finalize_gp(im);
  }

  // Logged lines containing text, at a level (any when -1).
  int logged(const std::string& text, int level = -1) const {
    int n = 0;
    for (const auto& [l, line] : captured_log_lines())
      n += line.find(text) != std::string::npos && (level < 0 || l == level);
    return n;
  }
  // The interface calls recorded since the last clear, without the
  // buffer bookkeeping.
  std::vector<std::string> calls(bool with_buffers = false) const {
    std::vector<std::string> v;
    for (const std::string& c : fakebfst::state().calls) {
      if (!with_buffers && c.rfind("bfst2_buffer_", 0) == 0) continue;
      v.push_back(c);
    }
    return v;
  }
  void clear_calls() {
    // The server's extents and holds and the durations set in the blob-store double stay, so a
    // test can clear the records halfway through a scenario.
    fakebfst::state().calls.clear();
    fakemi::requests().clear();
    captured_log_lines().clear();
  }

  Log_t* log_ = nullptr;
  ExtentServer server_;
  std::vector<std::unique_ptr<FakeImage>> images_;
};

}  // namespace dptest
