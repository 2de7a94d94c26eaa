// The filter registrar, the option text and the driver, the driver run
// with a fake plug-in whose every answer the data dictates.
#include "revireraz/lib/pipeline/bp_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "revireraz/lib/bp_master_filter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- The registrar with the real plug-ins ----

class Registrar : public ::testing::Test {
 protected:
  // Initialisation fails when the scanners already exist, so it runs once per suite. The teardown
  // clears the globals, which lets the Driver suite build its own list.
  static void SetUpTestSuite() {
    bv_test_core_init();
    ASSERT_EQ(bp_filter_module_initialise(), nullptr);
  }
  static void TearDownTestSuite() { bp_filter_module_finalise(); }
};

// Types 10 to 22 are registered in ascending order here, so type 22 has index 22 - 10 = 12. Type
// 23 is a gap before 26.
TEST_F(Registrar, FourteenPlugIns) {
  ASSERT_EQ(bp_filter_registrar_count(), 14u);
  EXPECT_STREQ(bp_filter_registrar_get(0)->name, "tar");
  EXPECT_EQ(bp_filter_registrar_find_name("LUMINEX")->id, 26);
  EXPECT_EQ(bp_filter_registrar_index_of_type(22), 12);
  EXPECT_FALSE(bp_filter_registrar_has_type(23));
  const uint8_t tar_prefix[3] = {'u', 's', 't'};
  EXPECT_TRUE(bp_filter_registrar_has_magic(tar_prefix, 3));  // over the shorter length
  EXPECT_STREQ(bp_filter_type_name(1), "unfiltered");
  EXPECT_STREQ(bp_filter_type_name(13), "tsm");
  EXPECT_STREQ(bp_filter_type_name(3), "unknown");
  EXPECT_STREQ(bp_filter_get_version_text(), "<non DLL build>");
  EXPECT_TRUE(bp_filter_is_real("cpio_newc"));
  EXPECT_FALSE(bp_filter_is_real("Random"));
  EXPECT_EQ(bp_filter_largest_header(), 65535u);
  // A second registration under a known name, type or magic stops.
  bfst_filter_descriptor d = *bp_filter_registrar_get(0);
  // d starts as a copy of the tar registration. Each edit below gets past the check that stopped
  // the previous call or trips an earlier one, which pins down the order of the checks.
  EXPECT_BV_ASSERT(bp_filter_register(&d), "Filter registration name already registered.");
  // The name is new now, but the type is still tar's 10.
  std::strcpy(d.name, "tar2");
  EXPECT_BV_ASSERT(bp_filter_register(&d), "Filter registration magic already registered.");
  // Type 40 is free, yet the name is compared before the type and marker.
  std::strcpy(d.name, "mtf");
  d.id = 40;
  EXPECT_BV_ASSERT(bp_filter_register(&d), "Filter registration name already registered.");
  // The changed first marker byte removes the marker clash, so the taken type 21 alone causes the
  // failure.
  std::strcpy(d.name, "newone");
  d.id = 21;
  d.marker[0] = 'Q';
  EXPECT_BV_ASSERT(bp_filter_register(&d), "Filter registration magic already registered.");
  // Type 2 has no registration, so the call gets as far as the reference list, which reserves it.
  d.id = 2;
  EXPECT_BV_ASSERT(bp_filter_register(&d), "This type is reserved for the null filter");
  // The id is still the reserved 2, but the callbacks are checked earlier and decide the message.
  d.operations.scan = nullptr;
  EXPECT_BV_ASSERT(bp_filter_register(&d), "Filter registration process header function is NULL.");
  d.name[0] = '\0';
  EXPECT_BV_ASSERT(bp_filter_register(&d), "Filter registration name must have at least 1 character.");
  // None of the refused descriptors was stored.
  EXPECT_EQ(bp_filter_registrar_count(), 14u);
}

// Naming a filter clears its bit and leaves the others set, so "None" gives all ones. Names match
// in any case and blanks around them are ignored, while a repeated name is an error.
TEST_F(Registrar, OptionText) {
  struct Case {
    const char* text;
    uint64_t cleared;  // bits expected clear
    const char* error;
  } cases[] = {
      {"None", 0, nullptr},
      {"none", 0, nullptr},
      {"NONE", 0, nullptr},
      {"tar, mtf", (1ull << 10) | (1ull << 22), nullptr},
      {" TAR ,Luminex", (1ull << 10) | (1ull << 26), nullptr},
      {"tar,tar", 0, "Filter \"tar\" exists more than once in the options list."},
      {"tar mtf", 0, "Missing ',' delimiter."},
      {"tar,", 0, "Missing ISV Filter option after ','."},
      {"tar,All", 0, "\"All\" can only be used as a single option."},
      {"None,mtf", 0, "\"None\" can only be used as a single option."},
      {"tape", 0, "Unknown ISV Filter option \"tape\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from zero shows that the parser sets the remaining bits itself rather than only
    // clearing some.
    uint64_t mask = 0;
    error_stack* es = bp_filter_parse_options(c.text, &mask);
    if (c.error != nullptr) {
      ASSERT_NE(es, nullptr);
      EXPECT_EQ(errstack_code(es), -1);
      EXPECT_STREQ(errstack_line(es, 0), c.error);
      // The returned error stack belongs to the caller.
      errstack_destroy(es);
      continue;
    }
    ASSERT_EQ(es, nullptr);
    EXPECT_EQ(mask, ~c.cleared);
  }
  uint64_t all = 0;
  ASSERT_EQ(bp_filter_parse_options("All", &all), nullptr);
  // 0x3FF shifted by 10 covers the ten types 10 to 19; types 20, 21, 22 and 26 make fourteen.
  const uint64_t fourteen = (0x3FFull << 10) | (1ull << 20) | (1ull << 21) | (1ull << 22) | (1ull << 26);
  EXPECT_EQ(all, ~fourteen);
  char text[200];
  bp_filter_options_to_text(all, text, sizeof text);
  EXPECT_STREQ(text, "All");
  // The reverse direction: a mask with no bit clear reads as "None", and one with all fourteen
  // clear reads as "All" instead of a list of names.
  bp_filter_options_to_text(~0ull, text, sizeof text);
  EXPECT_STREQ(text, "None");
  bp_filter_options_to_text(~(1ull << 10), text, sizeof text);
  EXPECT_STREQ(text, "tar");
  bp_filter_options_to_text(~((1ull << 10) | (1ull << 22)), text, sizeof text);
  EXPECT_STREQ(text, "tar, mtf");
  uint64_t m = ~0ull;
  bp_filter_mask_clear_real(&m);
  EXPECT_EQ(m, ~fourteen);
}

// ---- The driver, with a fake plug-in ----
//
// A fake header is 16 bytes: "FAKE!", what to answer, the header length
// (16-bit), the next offset from the header (signed 32-bit), the boundary
// from the header (signed 32-bit, -1 none); all little-endian. Anything
// else at the offset is no match.
enum Answer : uint8_t { kHeader, kSkip, kBogusStatus, kFail, kUnknownMarker, kPadding };

// Written by fake_create and read by the options test; it holds the text of the latest create
// call.
std::string g_options_seen;

// Negative offsets are stored in two's complement through the unsigned cast, so -1 becomes four FF
// bytes. A next offset of 40 is stored as 28 00 00 00.
Bytes fake(Answer answer, uint16_t length, int32_t next, int32_t boundary = -1) {
  Bytes h(16, 0);
  std::memcpy(h.data(), "FAKE!", 5);
  h[5] = answer;
  h[6] = uint8_t(length);
  h[7] = uint8_t(length >> 8);
  for (int i = 0; i < 4; ++i) h[8 + i] = uint8_t(uint32_t(next) >> (8 * i));
  for (int i = 0; i < 4; ++i) h[12 + i] = uint8_t(uint32_t(boundary) >> (8 * i));
  return h;
}

// The top byte is widened to unsigned before its shift, because shifting a value of 0x80 or more
// by 24 would not fit an int. Four FF bytes read back as -1.
int32_t le32(const uint8_t* p) { return int32_t(uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

// The context stays null because the fake keeps no state: its answers depend only on the bytes it
// is shown.
uint32_t fake_create(bv_log*, const void* options, void*, void** context) {
  g_options_seen = options != nullptr ? static_cast<const char*>(options) : "";
  *context = nullptr;
  return 0;
}

// a is the position of d[0], and offsets in the answer are a plus the value stored in the header.
// With a = 100 and a stored next of 40, next_offset is 140.
uint32_t fake_scan(void*, bv_log*, bfst_filter_result* r, void*, int64_t a, const uint8_t* d, uint64_t n) {
  // The length is tested first because the fields reach up to byte 15. Fewer than 16 bytes
  // therefore ask for more data even when they do not start with the marker.
  if (n < 16) {
    r->status = BFST_FILTER_MORE_DATA;
    return 0;
  }
  if (std::memcmp(d, "FAKE!", 5) != 0) {
    r->status = BFST_FILTER_NO_MATCH;
    return 0;
  }
  if (d[5] == kFail) return BFST_FILTER_ERROR;
  // The marker answers also report a normal header; they differ only in the extra marker filled in
  // below.
  r->status = d[5] == kSkip ? BFST_FILTER_SKIP : d[5] == kBogusStatus ? 0x12345678u : BFST_FILTER_HEADER;
  r->header_length = uint32_t(d[6] | d[7] << 8);
  r->next_offset = a + le32(d + 8);
  // Since -1 stands for no boundary, a boundary one byte before the header cannot be expressed.
  if (le32(d + 12) != -1) {
    r->boundary = 1;
    r->boundary_offset = a + le32(d + 12);
  }
  if (d[5] == kUnknownMarker) {
    r->marker_type = 0x7777;
    r->marker_offset = a + 16;
    r->marker_length = 4;
  } else if (d[5] == kPadding) {
    // Padding runs from the header's end to the next header: 40 - 16 = 24 bytes. With a next of 8
    // the unsigned subtraction wraps to a huge length, which the driver is expected to refuse.
    r->marker_type = BFST_FILTER_MARK_PADDING;
    r->marker_offset = a + r->header_length;
    r->marker_length = uint64_t(le32(d + 8)) - r->header_length;
  }
  return 0;
}

uint32_t fake_shift(void*, bv_log*, void*, uint64_t) { return 0; }
int64_t fake_marker_offset(void*, bv_log*, void*, uint64_t, const uint8_t*, uint64_t) { return 0; }
uint32_t fake_destroy(void*, bv_log*, void*) { return 0; }
// The fake has no further markers to hand out beyond the one fake_scan may fill in.
uint32_t fake_next_marker(void*, bv_log*, void*, uint64_t, void*, bfst_filter_marker*) { return BFST_FILTER_ERROR; }

// The fake joins the real plug-ins, so directing a filter to tar still works in this suite. Its
// name and type 30 are both outside the reference list, so it is accepted with a log entry. The
// descriptor can be a local because the registrar copies it.
uint32_t register_with_fake(uint32_t (*callback)(const bfst_filter_descriptor*)) {
  bfst_filter_register_all(callback);
  bfst_filter_descriptor d{};
  std::strcpy(d.name, "fake");
  d.id = 30;
  std::strcpy(d.version, "1");
  d.region_class = 1;
  std::memcpy(d.marker, "FAKE!", 5);
  d.marker_length = 5;
  d.window = 64;
  d.operations = {fake_create, fake_scan, fake_next_marker, fake_shift, fake_marker_offset, fake_destroy};
  return callback(&d);
}

class Driver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bv_test_core_init();
    ASSERT_EQ(bp_filter_module_initialise_from(register_with_fake), nullptr);
  }
  static void TearDownTestSuite() { bp_filter_module_finalise(); }

  // The default window and skip of 1 MiB exceed every buffer used here, so they play no part
  // unless a test passes its own. The caller destroys the filter.
  bp_filter* make(uint32_t type = BP_FILTER_TYPE_AUTO, uint64_t window = 1 << 20, uint64_t skip = 1 << 20) {
    return bp_filter_create(nullptr, 0, type, window, skip, log_.log());
  }
  // Scans one buffer; the locations as (kind, offset, length) triples.
  std::vector<std::vector<int64_t>> scan(bp_filter* f, const Bytes& b, int* result = nullptr) {
    // In the expected triples, kind 1 is metadata, 0 a boundary of length 0, and 2 the start of a
    // header cut off by the buffer's end. Offsets count from the start of the current buffer.
    bv_array* locations = bv_array_create(sizeof(bp_filter_location));
    int r = bp_filter_scan(f, b.data(), b.size(), locations);
    if (result != nullptr) *result = r;
    std::vector<std::vector<int64_t>> out;
    for (uint64_t i = 0; i < array_get_length(locations); ++i) {
      auto* l = static_cast<bp_filter_location*>(bv_array_element(locations, i));
      out.push_back({int64_t(l->kind), l->offset, int64_t(l->length)});
    }
    bv_array_destroy(locations);
    return out;
  }
  // log_ is shared by the filters one test makes through make(), so a message from any of them is
  // found.
  bool logged(const std::string& text) const {
    for (const auto& m : log_.messages())
      if (m.second.find(text) != std::string::npos) return true;
    return false;
  }
  LogCapture log_;
};

using Locations = std::vector<std::vector<int64_t>>;

// Takes the buffer by value and returns the changed copy, leaving the caller's own untouched. The
// piece must fit, as memcpy checks nothing.
Bytes with_at(Bytes b, size_t at, const Bytes& piece) {
  std::memcpy(&b[at], piece.data(), piece.size());
  return b;
}

TEST_F(Driver, FollowsAStreamFromHeaderToHeader) {
  bp_filter* f = make();
  Bytes b(1000, 'x');
  b = with_at(b, 100, fake(kHeader, 16, 40, 30));  // next at 140, boundary at 130
  b = with_at(b, 140, fake(kPadding, 16, 40));     // 16 bytes, 24 of padding
  b = with_at(b, 180, fake(kSkip, 0, 20));         // no metadata; next at 200: plain data
  int result = 0;
  // The padding is merged into its header, 16 + 24 = 40 bytes at 140. The skip at 180 leaves no
  // location but still leads on to 200, where the stream ends and searching resumes.
  EXPECT_EQ(scan(f, b, &result), (Locations{{1, 100, 16}, {0, 130, 0}, {1, 140, 40}}));
  EXPECT_EQ(result, BP_FILTER_SCANNED);
  bp_filter_destroy(f);
}

// Every plug-in answer is range-checked: one that does not fit is logged,
// ends the stream and leaves the bytes as they are; nothing stops.
TEST_F(Driver, AnswersThatDoNotFitLeaveTheStream) {
  // A next offset of 8 falls inside the 16-byte header, -500 lies before it, and a skip of 0 would
  // never advance. Boundaries must lie between the header and the next one, so 90 and -5 fail
  // against a next of 40. Where only the boundary or the extra marker is wrong, the header itself
  // is still reported.
  struct Case {
    Bytes header;
    const char* logged;
    Locations expected;
  } cases[] = {
      {fake(kHeader, 16, 8), "Meta-data is out of order.", {}},
      {fake(kHeader, 16, -500), "Meta-data is out of order.", {}},
      {fake(kSkip, 0, 0), "Meta-data is out of order.", {}},
      {fake(kHeader, 16, 40, 90), "Filter boundary reported outside of context.", {{1, 100, 16}}},
      {fake(kHeader, 16, 40, -5), "Filter boundary reported outside of context.", {{1, 100, 16}}},
      {fake(kUnknownMarker, 16, 40), "Unknown extra metadata marker type reported.", {{1, 100, 16}}},
      {fake(kPadding, 16, 8), "Meta-data is out of order.", {}},
      {fake(kBogusStatus, 16, 40), "Invalid header code reported", {}},
      {fake(kHeader, 0, 40), "Zero length metadata found", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // A new filter for each case keeps stream state from leaking into the next.
    bp_filter* f = make();
    Bytes b = with_at(Bytes(1000, 'x'), 100, c.header);
    EXPECT_EQ(scan(f, b), c.expected);
    EXPECT_TRUE(logged(c.logged));
    bp_filter_destroy(f);
  }
  // A plug-in that gives up ends the buffer.
  bp_filter* f = make();
  Bytes b = with_at(Bytes(1000, 'x'), 100, fake(kFail, 16, 40));
  b = with_at(b, 500, fake(kHeader, 16, 40));
  // The good header at 500 is not reported because the failure at 100 ends the whole buffer. The
  // same filter then works normally on the following buffer.
  EXPECT_EQ(scan(f, b), Locations{});
  EXPECT_EQ(scan(f, with_at(Bytes(100, 'x'), 10, fake(kHeader, 16, 40))), (Locations{{1, 10, 16}}));
  bp_filter_destroy(f);
}

// A header cut by the buffer's end is kept and finished with the next
// buffer; metadata past the end is reported there.
TEST_F(Driver, HeadersAcrossBuffers) {
  bp_filter* f = make();
  const Bytes h = fake(kHeader, 16, 40, 30);
  // Only the first 8 of the 16 header bytes fit, at 492 to 499; the rest opens the second buffer.
  Bytes first = with_at(Bytes(500, 'x'), 492, Bytes(h.begin(), h.begin() + 8));
  int result = 0;
  EXPECT_EQ(scan(f, first, &result), (Locations{{2, 492, 8}}));
  EXPECT_EQ(result, BP_FILTER_IN_STREAM);
  Bytes second = with_at(Bytes(500, 'x'), 0, Bytes(h.begin() + 8, h.end()));
  second = with_at(second, 32, fake(kHeader, 300, 400));  // runs past the end of this buffer
  // The completed header began 8 bytes before this buffer, hence -8. Its boundary is at -8 + 30 =
  // 22 and its next header at -8 + 40 = 32.
  EXPECT_EQ(scan(f, second, &result), (Locations{{1, -8, 16}, {0, 22, 0}, {1, 32, 300}}));
  Bytes third(500, 'x');
  // The next header was due at 432 of the second buffer: plain data there,
  // so the stream ends.
  EXPECT_EQ(scan(f, third), Locations{});
  bp_filter_destroy(f);

  f = make();
  // The 200 bytes of metadata split into 100 here and 100 in the next buffer. The boundary at 400
  // + 230 = 630 becomes 130 there, and is reported only then.
  Bytes near_end = with_at(Bytes(500, 'x'), 400, fake(kHeader, 200, 250, 230));
  EXPECT_EQ(scan(f, near_end), (Locations{{1, 400, 100}}));
  EXPECT_EQ(scan(f, Bytes(500, 'x')), (Locations{{1, 0, 100}, {0, 130, 0}}));
  bp_filter_destroy(f);
}

TEST_F(Driver, ScanWindowAndSkip) {
  // Window 100, skip 200: searched [0,100), skipped [100,300), searched
  // [300,400), skipped [400,600), searched [600,700).
  bp_filter* f = make(BP_FILTER_TYPE_AUTO, 100, 200);
  Bytes b(1000, 'x');
  // The header at 450 lies in a skipped range and is missed, while 650 falls in a searched one.
  // Its next offset lies far beyond the buffer, so the stream is still open at the end.
  for (size_t at : {450u, 650u}) b = with_at(b, at, fake(kHeader, 16, 20000));
  int result = 0;
  EXPECT_EQ(scan(f, b, &result), (Locations{{1, 650, 16}}));
  bp_filter_destroy(f);
  // Scanning off: nothing, result 3.
  f = make(BP_FILTER_TYPE_AUTO, 0, 0);
  EXPECT_EQ(scan(f, b, &result), Locations{});
  EXPECT_EQ(result, BP_FILTER_WINDOW_DONE);
  bp_filter_destroy(f);
  // No data: nothing to scan.
  f = make();
  bv_array* locations = bv_array_create(sizeof(bp_filter_location));
  // The length of 0 decides, even though the pointer is valid.
  EXPECT_EQ(bp_filter_scan(f, b.data(), 0, locations), BP_FILTER_NOTHING);
  bv_array_destroy(locations);
  bp_filter_destroy(f);
}

TEST_F(Driver, TypesMasksOptionsAndReset) {
  // The next header is due at 100 + 400 = 500, past the 300 bytes, so a filter that finds this one
  // stays in the stream.
  const Bytes b = with_at(Bytes(300, 'x'), 100, fake(kHeader, 16, 400));
  // Type 4 is only a reference name without a registration, so the driver falls back to auto
  // detection and still finds the fake.
  bp_filter* random = make(BP_FILTER_TYPE_RANDOM);
  EXPECT_TRUE(logged("Directed filter type is not registered. Filter type is set to \"auto detect\"."));
  EXPECT_EQ(scan(random, b), (Locations{{1, 100, 16}}));
  bp_filter_destroy(random);
  // Directed to tar: the fake's magic is not searched.
  bp_filter* tar = make(10);
  EXPECT_EQ(scan(tar, b), Locations{});
  bp_filter_destroy(tar);
  // The fake's bit off: not found either.
  bp_filter* masked = make();
  uint64_t mask = ~0ull;
  // Here a set bit means enabled, so clearing bit 30 turns off just the fake.
  bp_filter_mask_clear(&mask, 30);
  bp_filter_set_enabled_mask(masked, mask);
  EXPECT_EQ(bp_filter_get_enabled_mask(masked), mask);
  EXPECT_EQ(scan(masked, b), Locations{});
  bp_filter_destroy(masked);
  // The options text reaches the plug-in's create; a reset leaves the
  // stream.
  bp_filter* f = bp_filter_create("level=2", 7, BP_FILTER_TYPE_AUTO, 1 << 20, 0, nullptr);
  EXPECT_EQ(scan(f, b), (Locations{{1, 100, 16}}));
  EXPECT_EQ(g_options_seen, "level=2");
  // The first reset finds an open stream and returns 0; the second has nothing left to leave and
  // returns 1.
  EXPECT_EQ(bp_filter_reset(f), 0);
  EXPECT_EQ(bp_filter_reset(f), 1);
  bp_filter_destroy(f);
}

// The table through which the master filter runs the driver.
TEST_F(Driver, MasterFilterTable) {
  const bp_data_filter_ops* ops = bp_filter_data_filter_ops();
  const Bytes b = with_at(Bytes(300, 'x'), 100, fake(kHeader, 16, 400));
  void* filter = ops->create(nullptr, BP_FILTER_TYPE_AUTO, -1, 0, b.data(), b.size(), log_.log());
  // Despite the entry's name, all bits set leaves the filters on: the fake is still found below.
  ops->set_disabled_mask(filter, ~0ull);
  bv_array* locations = bv_array_create(sizeof(bp_filter_location));
  // One header is found and the next is due at 500, beyond this buffer, so the result is in-stream
  // rather than scanned.
  EXPECT_EQ(ops->find_next(filter, b.data(), b.size(), locations), BP_FILTER_IN_STREAM);
  EXPECT_EQ(array_get_length(locations), 1u);
  ops->reset(filter);
  ops->destroy(filter);
  bv_array_destroy(locations);
}

}  // namespace
