// Stream buffers: memory and shared (System V segments made here), values a
// remote client could send answered as errors, and the staging size.
#include "revireraz/lib/pipeline/bp_stream_buffer.h"
#include "revireraz/lib/pipeline/bp_stream_buffer_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "lib_brisvane_c/bv_shared_memory.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

namespace {

using streambuffertest::FakeRegistry;

// Takes ownership of e; its code (0 for none).
int32_t Code(error_stack* e) {
  if (e == nullptr) return 0;
  int32_t code = errstack_code(e);
  errstack_destroy(e);
  return code;
}

// Takes ownership of e, as Code does. The text is held in a std::string before the stack is
// destroyed, so the result outlives e; a test that also wants the code must read it with
// errstack_code first.
std::string FirstLine(error_stack* e) {
  if (e == nullptr) return "";
  std::string text = errstack_to_text(e, 3);
  errstack_destroy(e);
  return text;
}

// A System V segment of the given size, removed from the system at the end.
class Segment {
 public:
  // EXPECT is used because the fatal ASSERT macros cannot return from a constructor. A failed
  // create is recorded and the attach is still tried with the same key_.
  explicit Segment(uint64_t size) : key_(rope_create_from_text("")) {
    EXPECT_EQ(bv_shared_memory_create("bptest", size, 0600, BV_SHM_XSI, key_), nullptr);
    EXPECT_EQ(bv_shared_memory_attach(key_, BV_SHM_XSI, BV_SHM_READ_WRITE, &view_), nullptr);
  }
  // Removal comes first because it works through the attached view_. System V keeps a segment
  // marked for removal until its last detach. Buffers mapped on the segment are destroyed in the
  // test body, before this runs.
  ~Segment() {
    EXPECT_EQ(bv_shared_memory_remove(view_), nullptr);
    EXPECT_EQ(bv_shared_memory_detach(view_), nullptr);
    bv_shared_memory_destroy(view_);
    rope_destroy(key_);
  }
  // Points into key_, so it is valid as long as the Segment lives.
  const char* name() const { return rope_data_const(key_); }
  uint8_t* bytes() const { return static_cast<uint8_t*>(bv_shared_memory_address(view_)); }
  void* address() const { return bv_shared_memory_address(view_); }
  uint64_t length() const { return bv_shared_memory_length(view_); }

 private:
  rope* key_;
  bv_shared_memory* view_ = nullptr;
};


class StreamBufferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
};

TEST_F(StreamBufferTest, MemoryBufferOffsets) {
  uint8_t memory[100];
  bp_stream_buffer* b = bp_stream_buffer_create_memory(memory, sizeof memory);
  EXPECT_EQ(bp_stream_buffer_get_type(b), BP_STREAM_BUFFER_MEMORY);
  EXPECT_EQ(bp_stream_buffer_get_remaining(b), 100u);
  // 99 is the last offset a 100-byte buffer takes, leaving 100 - 99 = 1 byte; 100 would leave
  // none.
  ASSERT_EQ(bp_stream_buffer_set_offset(b, 99), nullptr);
  // Has to be null going into a take. The misuse check below passes it while it still holds memory
  // + 99 and is stopped for that; the shared buffer test takes twice with a fresh null pointer and
  // succeeds.
  uint8_t* at = nullptr;
  ASSERT_EQ(bp_stream_buffer_take(b, nullptr, &at), nullptr);
  EXPECT_EQ(at, memory + 99);
  EXPECT_EQ(bp_stream_buffer_get_remaining(b), 1u);
  // The end itself and anything beyond are refused; the offset stays.
  for (uint64_t offset : {100ull, 101ull, ~0ull}) {
    error_stack* e = bp_stream_buffer_set_offset(b, offset);
    ASSERT_NE(e, nullptr) << offset;
    EXPECT_EQ(errstack_code(e), 8);
    EXPECT_NE(FirstLine(e).find("Offset exceeds length."), std::string::npos);
    EXPECT_EQ(bp_stream_buffer_get_offset(b), 99u);
  }
  // Our own misuse stops.
  EXPECT_BV_ASSERT((void)bp_stream_buffer_take(b, nullptr, &at), "Buffer container is in use.");
  EXPECT_BV_ASSERT((void)bp_stream_buffer_take(b, nullptr, nullptr), "Null output buffer.");
  EXPECT_BV_ASSERT(bp_stream_buffer_get_shared_name(b), "Buffer type must be shared.");
  EXPECT_BV_ASSERT(bp_stream_buffer_get_shared_kind(b), "Buffer type must be shared.");
  // memory is a local array, so destroying the buffer must not free it.
  bp_stream_buffer_destroy(b, nullptr);
}

TEST_F(StreamBufferTest, RequestedLengthsAndKindsAreCheckedNotTrusted) {
  // Each row spoils one thing: the first three the length, the next two the kind, the last the
  // name. 4096 is an acceptable length, so the later messages can only come from the kind or the
  // name.
  struct Case {
    const char* name;
    uint64_t length;
    uint32_t kind;
    const char* segment;
    const char* text;
  } cases[] = {
      {"zero length", 0, BV_SHM_XSI, "1", "Zero buffer length."},
      {"beyond the largest", BP_STREAM_BUFFER_MAX_LENGTH + 1, BV_SHM_XSI, "1", "is too large."},
      {"all ones", ~0ull, BV_SHM_XSI, "1", "is too large."},
      {"windows kind", 4096, BV_SHM_WINDOWS, "1", "Unsupported shared memory kind 2."},
      {"unknown kind", 4096, 99, "1", "Unsupported shared memory kind 99."},
      {"no name", 4096, BV_SHM_XSI, "", "Shared memory segment name is empty."},
  };
  for (const Case& c : cases) {
    bp_stream_buffer* b = nullptr;
    error_stack* e = bp_stream_buffer_create_shared(nullptr, c.segment, c.kind, c.length, &b);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(errstack_code(e), 8) << c.name;
    EXPECT_NE(FirstLine(e).find(c.text), std::string::npos) << c.name;
    EXPECT_EQ(b, nullptr);
    // Keeps the three length rows, whose limits hold for allocated buffers too. The other rows
    // have a length that an allocation would accept.
    if (c.kind == BV_SHM_XSI && *c.segment != '\0') {
      EXPECT_EQ(Code(bp_stream_buffer_create_alloc(c.length, &b)), 8) << c.name;
      EXPECT_EQ(b, nullptr);
    }
  }
  // The largest length is accepted.
  bp_stream_buffer* b = nullptr;
  // No segment named 1 has to exist: creation checks the arguments, and the attach waits for the
  // first take, which is not made here.
  ASSERT_EQ(bp_stream_buffer_create_shared(nullptr, "1", BV_SHM_XSI, BP_STREAM_BUFFER_MAX_LENGTH, &b), nullptr);
  bp_stream_buffer_destroy(b, nullptr);
}

TEST_F(StreamBufferTest, OwnedMemoryAndAFailedAllocation) {
  bp_stream_buffer* b = nullptr;
  ASSERT_EQ(bp_stream_buffer_create_alloc(4096, &b), nullptr);
  uint8_t* at = nullptr;
  ASSERT_EQ(bp_stream_buffer_take(b, nullptr, &at), nullptr);
  std::memset(at, 0x5A, 4096);  // all of it is ours (AddressSanitizer checks)
  bp_stream_buffer_destroy(b, nullptr);

  // destroy got a copy of the pointer, so b is cleared by hand; otherwise the final null check
  // would see the old value.
  b = nullptr;
  mem_test_fail_allocation(1);
  error_stack* e = bp_stream_buffer_create_alloc(1 << 20, &b);
  // Switched off before the result is examined, so the failure is armed for the one create call.
  mem_test_fail_allocation(0);
  EXPECT_EQ(Code(e), 10009);
  EXPECT_EQ(b, nullptr);
}

TEST_F(StreamBufferTest, SharedBufferMapsItsSegmentOnFirstTake) {
  Segment segment(512 * 1024);
  bp_stream_buffer* b = nullptr;
  ASSERT_EQ(bp_stream_buffer_create_shared(nullptr, segment.name(), BV_SHM_XSI, 256 * 1024, &b), nullptr);
  EXPECT_STREQ(bp_stream_buffer_get_shared_name(b), segment.name());
  ASSERT_EQ(bp_stream_buffer_set_offset(b, 10), nullptr);
  uint8_t* at = nullptr;
  ASSERT_EQ(bp_stream_buffer_take(b, nullptr, &at), nullptr);
  // 19 characters and the terminating zero, written through the buffer's mapping and read back
  // through the Segment's own view at the offset of 10 set above.
  std::memcpy(at, "through the segment", 20);
  EXPECT_STREQ(reinterpret_cast<const char*>(segment.bytes() + 10), "through the segment");
  EXPECT_EQ(bp_stream_buffer_get_shared_kind(b), static_cast<uint32_t>(BV_SHM_XSI));
  // A second take uses the same mapping.
  uint8_t* again = nullptr;
  ASSERT_EQ(bp_stream_buffer_take(b, nullptr, &again), nullptr);
  EXPECT_EQ(again, at);
  bp_stream_buffer_destroy(b, nullptr);
}

TEST_F(StreamBufferTest, ASegmentSmallerThanTheBufferIsAnError) {
  Segment segment(512 * 1024);
  bp_stream_buffer* b = nullptr;
  // Creation cannot see the mismatch of 1 MiB against 512 KiB, since nothing is mapped yet; the
  // take compares the two.
  ASSERT_EQ(bp_stream_buffer_create_shared(nullptr, segment.name(), BV_SHM_XSI, 1024 * 1024, &b), nullptr);
  uint8_t* at = nullptr;
  error_stack* e = bp_stream_buffer_take(b, nullptr, &at);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 8);
  EXPECT_NE(FirstLine(e).find("Buffer length exceeds shared memory segment size."), std::string::npos);
  EXPECT_EQ(at, nullptr);
  bp_stream_buffer_destroy(b, nullptr);  // nothing mapped to release

  // A name that is no segment: the attach error comes back.
  ASSERT_EQ(bp_stream_buffer_create_shared(nullptr, "12345", BV_SHM_XSI, 4096, &b), nullptr);
  EXPECT_NE(Code(bp_stream_buffer_take(b, nullptr, &at)), 0);
  bp_stream_buffer_destroy(b, nullptr);
}

TEST_F(StreamBufferTest, AServerMapsOnlyTheSegmentsItNamed) {
  uint8_t memory[8192];
  FakeRegistry registry;
  // The address is that of a local array and no POSIX segment is made, so the take can succeed
  // only by using what the registry returns.
  registry.hand_out("vv-seg-1", memory, sizeof memory);
  bp_stream_buffer* b = nullptr;
  ASSERT_EQ(bp_stream_buffer_create_shared(&registry, "vv-seg-1", BV_SHM_POSIX, 4096, &b), nullptr);
  uint8_t* at = nullptr;
  ASSERT_EQ(bp_stream_buffer_take(b, nullptr, &at), nullptr);
  EXPECT_EQ(at, memory);
  EXPECT_EQ(registry.references("vv-seg-1"), 1);
  bp_stream_buffer_destroy(b, nullptr);
  EXPECT_EQ(registry.references("vv-seg-1"), 0);

  // Another name is refused by the registry, and no attach is tried.
  ASSERT_EQ(bp_stream_buffer_create_shared(&registry, "/etc/passwd", BV_SHM_POSIX, 4096, &b), nullptr);
  // Still holds memory from the first take, and a take wants a null pointer.
  at = nullptr;
  EXPECT_EQ(Code(bp_stream_buffer_take(b, nullptr, &at)), 8);
  bp_stream_buffer_destroy(b, nullptr);

  // Too short through the registry: refused, and the reference given back.
  ASSERT_EQ(bp_stream_buffer_create_shared(&registry, "vv-seg-1", BV_SHM_POSIX, 8193, &b), nullptr);
  // 8193 is one byte more than the registered 8192. map has counted a reference by then, so the
  // take itself must release it: the count is checked before the destroy.
  EXPECT_EQ(Code(bp_stream_buffer_take(b, nullptr, &at)), 8);
  EXPECT_EQ(registry.references("vv-seg-1"), 0);
  bp_stream_buffer_destroy(b, nullptr);
}

// In the 30 MiB rows filter 1 gives half, 15 MiB, rounded up to 16, while filters 3 and 10 both
// give a third, 10 MiB, already a multiple of 2 MiB. The last row has a step of 0, which is
// accepted, and 1000 bytes still yield a full 2 MiB.
TEST_F(StreamBufferTest, StagingBufferSize) {
  struct Case {
    uint64_t size, step;
    uint32_t filter;
    uint64_t expected;
  } cases[] = {
      {31457280, 4096, 1, 16777216},  // 15728640 rounded up to 2 MiB
      {31457280, 4096, 3, 10485760},
      {31457280, 4096, 10, 10485760},
      {12582912, 5000000, 1, 6291456},  // 6291456 down to 5000000, up to 6 MiB
      {1000, 0, 1, 2097152},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bp_store_buffer_size(c.size, c.step, c.filter), c.expected) << c.size << "/" << c.step;
}

}  // namespace
