// Buffers and tags of the interface: each buffer type's attach, seek,
// length and detach rules, and the text form of tags.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_test_util.h"
#include "revireraz/api/bfst2_objects_i.h"

namespace {

using bfst2test::call;
using bfst2test::Outcome;

namespace fs = std::filesystem;

// How many of this process's descriptors are open on path.
int open_count(const std::string& path) {
  // Matches the link text under /proc/self/fd exactly, so path must be absolute and free of
  // symbolic links, as the kernel reports it. Two descriptors on the same file count as two.
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With the error_code overload an unreadable entry gives an empty path instead of an
    // exception. That never equals a real path, so such an entry is simply not counted.
    if (fs::read_symlink(entry.path(), ec) == fs::path(path)) ++n;
  }
  return n;
}

// Every test starts with an initialised library, a detached buffer and an empty scratch directory.
// A test may destroy buffer_ itself, but must then null it or replace it, because TearDown
// destroys whatever it still points to.
class Bfst2Objects : public ::testing::Test {
 protected:
  void SetUp() override {
    char* text = nullptr;
    ASSERT_EQ(bfst2_initialize("bfst2_buffer_tag_test", &text), 0u);
    ASSERT_EQ(call([&](char** t) { return bfst2_buffer_create(0, &buffer_, t); }).code, 0u);
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char dir[] = "/tmp/bfst2_buffer_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so buffer_ may still be null
    // here. The buffer goes before bfst2_finalize because its destroy call needs the initialised
    // library.
    if (buffer_) {
      EXPECT_EQ(call([&](char** t) { return bfst2_buffer_destroy(buffer_, 0, t); }).code, 0u);
    }
    char* text = nullptr;
    EXPECT_EQ(bfst2_finalize(&text), 0u);
    fs::remove_all(dir_);
  }
  // A failing call is recorded as a test failure, and 0 is returned so that the caller's
  // comparison still has a defined value.
  int32_t type() {
    int32_t t = 0;
    EXPECT_EQ(call([&](char** x) { return bfst2_buffer_get_type(buffer_, 0, &t, x); }).code, 0u);
    return t;
  }
  Outcome seek(uint64_t at) {
    return call([&](char** t) { return bfst2_buffer_seek(buffer_, at, 0, t); });
  }
  Outcome length(uint64_t* out) {
    return call([&](char** t) { return bfst2_buffer_get_length(buffer_, 0, out, t); });
  }
  Outcome detach() {
    return call([&](char** t) { return bfst2_buffer_detach(buffer_, 0, t); });
  }

  _bfst2_buffer_t* buffer_ = nullptr;
  std::string dir_;
};

const Outcome kOk{0, ""};
// The text names bfst2_buffer_attach_memory, so this outcome fits only a refused second attach
// through that function.
const Outcome kStillAttached{230918556, "bfst2_buffer_attach_memory() failed: Buffer is still attached."};

TEST_F(Bfst2Objects, MemoryBuffer) {
  char bytes[10] = {};
  uint64_t n = 0;
  EXPECT_EQ(type(), BFST2_BUFFER_TYPE_DETACHED);
  EXPECT_EQ(seek(0), (Outcome{142949813, "bfst2_buffer_seek() failed: Buffer is detached."}));
  EXPECT_EQ(length(&n), (Outcome{142949813, "bfst2_buffer_get_length() failed: Buffer is detached."}));
  EXPECT_EQ(detach(), (Outcome{142949813, "bfst2_buffer_detach() failed: Buffer is detached."}));
  // The null address is refused while the buffer is still detached, and the attach that follows
  // succeeds, so the refusal left nothing behind.
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_attach_memory(buffer_, nullptr, 10, 0, t); }),
            (Outcome{142949813, "bfst2_buffer_attach_memory() failed: Parameter \"blk_addr\" is NULL."}));
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_attach_memory(buffer_, bytes, sizeof bytes, 0, t); }), kOk);
  EXPECT_EQ(type(), BFST2_BUFFER_TYPE_MEMORY);
  EXPECT_EQ(length(&n), kOk);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(seek(10), kOk);  // the very end is a position
  EXPECT_EQ(seek(11), (Outcome{142949813, "bfst2_buffer_seek() failed: Seek (11) exceeds buffer length (10)."}));
  // The refused seek to 11 must not have moved the position: tell still gives the 10 set by the
  // seek before it.
  uint64_t at = 0;
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_tell(buffer_, 0, &at, t); }), kOk);
  EXPECT_EQ(at, 10u);
  void* address = nullptr;
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_get_memory_buffer(buffer_, 0, &address, t); }), kOk);
  // The caller's own pointer comes back, so the buffer works on the caller's bytes and not on a
  // copy. The memory must therefore outlive the attachment.
  EXPECT_EQ(address, bytes);
  // A smaller length, 4 instead of 10, is offered on purpose: had the refused attach overwritten
  // any field, the length read next would be 4.
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_attach_memory(buffer_, bytes, 4, 0, t); }), kStillAttached);
  EXPECT_EQ(length(&n), kOk);
  EXPECT_EQ(n, 10u);  // the refusal changed nothing
  EXPECT_EQ(detach(), kOk);
  EXPECT_EQ(type(), BFST2_BUFFER_TYPE_DETACHED);
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_get_memory_buffer(buffer_, 0, &address, t); }),
            (Outcome{142949813, "bfst2_buffer_get_memory_buffer() failed: Buffer is not attached to memory."}));
}

TEST_F(Bfst2Objects, SharedMemoryAndTagBuffers) {
  // 5 is not an accepted segment type. The type read afterwards shows that the refusal came before
  // the buffer was changed.
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_attach_shared_memory_type(buffer_, "/seg", 5, 64, 0, t); }),
            (Outcome{142949813, "bfst2_buffer_attach_shared_memory_type() failed: Invalid type specified."}));
  EXPECT_EQ(type(), BFST2_BUFFER_TYPE_DETACHED);
  // The test creates no segment called "/seg", yet the attach succeeds, so attaching records the
  // name and size without needing the segment to exist.
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_attach_shared_memory(buffer_, "/seg", 64, 0, t); }), kOk);
  EXPECT_EQ(type(), BFST2_BUFFER_TYPE_SHARED_MEMORY);
  // The attach without a type argument picks kind 1, while the XSI attach further down gives kind
  // 3.
  EXPECT_EQ(buffer_->segment_kind, 1u);
  EXPECT_STREQ(buffer_->key, "/seg");
  uint64_t n = 0;
  EXPECT_EQ(length(&n), kOk);
  EXPECT_EQ(n, 64u);
  // Shared memory has the same bound as plain memory: with 64 bytes attached, 65 is one past the
  // last allowed position.
  EXPECT_EQ(seek(65).code, 142949813u);
  EXPECT_EQ(detach(), kOk);
  EXPECT_EQ(call([&](char** t) {
              return bfst2_buffer_attach_shared_memory_type(buffer_, "/seg", BFST2_SHARED_MEMORY_XSI, 8, 0, t);
            }),
            kOk);
  EXPECT_EQ(buffer_->segment_kind, 3u);
  EXPECT_EQ(detach(), kOk);

  _bfst2_tag_t* tag = nullptr;
  ASSERT_EQ(call([&](char** t) { return bfst2_tag_create(&tag, 16, t); }), kOk);
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_attach_tag(buffer_, tag, 0, t); }), kOk);
  EXPECT_EQ(type(), BFST2_BUFFER_TYPE_TAG);
  // The offset is 1099511627776, far beyond the 16 bytes of the tag itself, which shows that the
  // tag's length is not used as a limit.
  EXPECT_EQ(seek(1ull << 40), kOk);  // no bound: an offset in the tagged BLOB
  EXPECT_EQ(length(&n), (Outcome{142949813, "bfst2_buffer_get_length() failed: Buffer is attached to a BLOB tag."}));
  // Detach comes before the tag is destroyed, so the buffer is never left attached to a tag that
  // no longer exists.
  EXPECT_EQ(detach(), kOk);
  EXPECT_EQ(call([&](char** t) { return bfst2_tag_destroy(tag, t); }), kOk);
}

TEST_F(Bfst2Objects, FileBuffer) {
  const std::string path = dir_ + "/data";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes it,
  // so the ten bytes are on disk before the first attach.
  std::ofstream(path) << "0123456789";
  uint64_t n = 0;
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_attach_file(buffer_, path.c_str(), 1234, 0, 0, t); }),
            (Outcome{142949813, "bfst2_buffer_attach_file() failed: Invalid buffer mode specified.\n"}));
  EXPECT_EQ(type(), BFST2_BUFFER_TYPE_DETACHED);
  // The flag refuses an existing file even in read mode, where nothing would be created.
  EXPECT_EQ(call([&](char** t) {
              return bfst2_buffer_attach_file(buffer_, path.c_str(), BFST2_BUFFER_MODE_READ, 0,
                                              BFST2_FLAG_FAIL_IF_EXISTS, t);
            }),
            (Outcome{192590968, "bfst2_buffer_attach_file() failed: A file called \"" + path +
                                    "\" as specified in the 'file_name' argument already exists."}));
  // Direct I/O puts a condition on the block size that 100 does not meet. Only the central
  // sentence of the message is compared, and the whole outcome is printed on a mismatch.
  Outcome block = call([&](char** t) {
    return bfst2_buffer_attach_file(buffer_, path.c_str(), BFST2_BUFFER_MODE_READ, 100, BFST2_FLAG_DIRECT_IO, t);
  });
  EXPECT_EQ(block.code, 142949813u);
  EXPECT_NE(block.text.find("The block_size argument is not valid."), std::string::npos) << block;
  EXPECT_EQ(call([&](char** t) {
              return bfst2_buffer_attach_file(buffer_, (dir_ + "/missing").c_str(), BFST2_BUFFER_MODE_READ, 0, 0, t);
            }).code,
            119553621u);
  // One check covers all four refusals above: had any of them left the buffer attached, the type
  // would no longer be detached.
  EXPECT_EQ(type(), BFST2_BUFFER_TYPE_DETACHED);

  EXPECT_EQ(call([&](char** t) {
              return bfst2_buffer_attach_file(buffer_, path.c_str(), BFST2_BUFFER_MODE_READ, 4096, 0, t);
            }),
            kOk);
  // Exactly one descriptor: the attach itself opens the file, and opens it once.
  EXPECT_EQ(open_count(path), 1);
  EXPECT_EQ(buffer_->block_size, 4096u);
  EXPECT_EQ(length(&n), (Outcome{142949813, "bfst2_buffer_get_length() failed: Buffer is attached to a file."}));
  EXPECT_EQ(seek(100), kOk);  // a file has no end to refuse
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_sync(buffer_, 0, t); }), kOk);
  // The buffer is destroyed while still attached, without a detach, to show that destroy releases
  // the descriptor too.
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_destroy(buffer_, 0, t); }), kOk);
  // Without this TearDown would destroy the same buffer a second time if the create below failed.
  buffer_ = nullptr;
  EXPECT_EQ(open_count(path), 0);  // destroying the buffer closed the file

  // Write mode creates a missing file and does not truncate an existing one.
  ASSERT_EQ(call([&](char** t) { return bfst2_buffer_create(0, &buffer_, t); }), kOk);
  const std::string fresh = dir_ + "/fresh";
  EXPECT_EQ(call([&](char** t) {
              return bfst2_buffer_attach_file(buffer_, fresh.c_str(), BFST2_BUFFER_MODE_WRITE, 0, 0, t);
            }),
            kOk);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(detach(), kOk);
  EXPECT_EQ(open_count(fresh), 0);
  EXPECT_EQ(call([&](char** t) {
              return bfst2_buffer_attach_file(buffer_, path.c_str(), BFST2_BUFFER_MODE_WRITE, 0, 0, t);
            }),
            kOk);
  // Still the ten bytes written at the start, so attaching for writing has not truncated the file.
  EXPECT_EQ(fs::file_size(path), 10u);
  EXPECT_EQ(detach(), kOk);
  // Attached without opening: a name, no descriptor; seek keeps the offset.
  EXPECT_EQ(call([&](char** t) {
              // 77 is not the file's real modification time. The attach accepts it because nothing
              // is opened; the value is only kept in expected_mtime.
              return bfst2_buffer_attach_file_mtime(buffer_, path.c_str(), 77, BFST2_BUFFER_MODE_READ, 0,
                                                    BFST2_FLAG_NO_OPEN, t);
            }),
            kOk);
  EXPECT_EQ(open_count(path), 0);
  EXPECT_EQ(buffer_->expected_mtime, 77u);
  EXPECT_EQ(seek(5), kOk);
  EXPECT_EQ(buffer_->position, 5u);
  EXPECT_EQ(detach(), kOk);
  // Detach puts back the value that stands for no expected time. It is the same value that
  // bfst2_buffer_attach_file_mtime refuses as an argument, so a caller cannot pass it by mistake.
  EXPECT_EQ(buffer_->expected_mtime, 0x8000000000000000ull);
}

TEST_F(Bfst2Objects, BufferChecks) {
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_seek(nullptr, 0, 0, t); }),
            (Outcome{142949813, "bfst2_buffer_seek() failed: NULL buffer passed."}));
  // Overwrites the type field directly, as stray writes would; a value that is no known buffer
  // type is reported as corruption.
  buffer_->type = 12345;
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_seek(buffer_, 0, 0, t); }),
            (Outcome{142949813, "bfst2_buffer_seek() failed: Corrupted buffer passed."}));
  // The valid type must be restored, or the destroy in TearDown would meet a corrupted buffer and
  // fail the test.
  buffer_->type = BFST2_BUFFER_TYPE_DETACHED;
  EXPECT_EQ(call([&](char** t) { return bfst2_buffer_create(0, nullptr, t); }),
            (Outcome{142949813, "bfst2_buffer_create() failed: Parameter \"p_bfst_buffer\" is NULL."}));
}

// A plain TEST, because the fixture would initialise the library. Three things are wrong with the
// call: no initialisation, a null buffer and the reserved time. The time is the one reported, and
// its text carries no function name.
TEST(Bfst2ObjectsBeforeInitialisation, MtimeIsCheckedBeforeTheGuard) {
  ASSERT_EQ(bfst2_is_initialized(), BFST2_ERROR_API_NOT_INITIALIZED);
  EXPECT_EQ(call([&](char** t) {
              return bfst2_buffer_attach_file_mtime(nullptr, "x", 0x8000000000000000ull, BFST2_BUFFER_MODE_READ, 0,
                                                    0, t);
            }),
            (Outcome{142949813, "Invalid file_mtime supplied."}));
}

TEST_F(Bfst2Objects, TagText) {
  _bfst2_tag_t* tag = nullptr;
  ASSERT_EQ(call([&](char** t) { return bfst2_tag_create(&tag, 4, t); }), kOk);
  // Either case is read; upper case is written, exactly 2n characters.
  for (const char* text : {"01abcdef", "01ABCDEF", "01aBcDeF"}) {
    EXPECT_EQ(call([&](char** t) { return bfst2_ascii_to_tag(text, 8, tag, t); }), kOk) << text;
    EXPECT_EQ(std::memcmp(api_tag_bytes(tag), "\x01\xab\xcd\xef", 4), 0) << text;
    char out[10];
    // The filler shows how far the conversion writes: with 8 characters produced, the last two
    // must stay '#', so no terminating zero is added.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(call([&](char** t) { return bfst2_tag_to_ascii(tag, out, 8, t); }), kOk);
    EXPECT_EQ(std::string(out, 10), "01ABCDEF##");
  }
  // One byte less than the 8 that a 4-byte tag needs, at two characters for each byte.
  char small[7];
  EXPECT_EQ(call([&](char** t) { return bfst2_tag_to_ascii(tag, small, sizeof small, t); }),
            (Outcome{142949813, "bfst2_tag_to_ascii() failed: ASCII output buffer too short, require at least 8 bytes."}));
  const struct {
    const char* text;
    Outcome expected;
  } refusals[] = {
      {"01abcd", {142949813, "bfst2_ascii_to_tag() failed: Input length too short, require 8 bytes."}},
      {"01abcdef00", {142949813, "bfst2_ascii_to_tag() failed: Input length too long, require 8 bytes."}},
      {"01abcdeg", {142949813, "bfst2_ascii_to_tag() failed: Value must consist only of hexadecimal digits."}},
  };
  // The three texts are 6, 10 and 8 characters long against the 8 required, so the first two fail
  // on length and only the last reaches the digit check, where 'g' is refused.
  for (const auto& r : refusals)
    EXPECT_EQ(call([&](char** t) { return bfst2_ascii_to_tag(r.text, std::strlen(r.text), tag, t); }), r.expected)
        << r.text;
  EXPECT_EQ(std::memcmp(api_tag_bytes(tag), "\x01\xab\xcd\xef", 4), 0) << "a refused text changed the tag";
  EXPECT_EQ(call([&](char** t) { return bfst2_tag_destroy(tag, t); }), kOk);

  // A tag of length 0 has an empty text.
  ASSERT_EQ(call([&](char** t) { return bfst2_tag_create(&tag, 0, t); }), kOk);
  EXPECT_EQ(call([&](char** t) { return bfst2_ascii_to_tag("", 0, tag, t); }), kOk);
  EXPECT_EQ(call([&](char** t) { return bfst2_ascii_to_tag("00", 2, tag, t); }),
            (Outcome{142949813, "bfst2_ascii_to_tag() failed: Input length too long, require 0 bytes."}));
  // The required size is twice the tag length, here 0, so an output size of 0 is enough.
  EXPECT_EQ(call([&](char** t) { return bfst2_tag_to_ascii(tag, small, 0, t); }), kOk);
  EXPECT_EQ(call([&](char** t) { return bfst2_tag_destroy(tag, t); }), kOk);
}

TEST_F(Bfst2Objects, TagLengthLimit) {
  _bfst2_tag_t* tag = nullptr;
  EXPECT_EQ(call([&](char** t) { return bfst2_tag_create(&tag, 255, t); }), kOk);
  EXPECT_EQ(api_tag_length(tag), 255u);
  EXPECT_EQ(call([&](char** t) { return bfst2_tag_destroy(tag, t); }), kOk);
  // Cleared so that the last check means something: after the refused create, tag is null only if
  // the call did not store a pointer.
  tag = nullptr;
  EXPECT_EQ(call([&](char** t) { return bfst2_tag_create(&tag, 256, t); }),
            (Outcome{142949813, "bfst2_tag_create() failed: Tag length too large, maximum 255 bytes, 256 requested."}));
  EXPECT_EQ(tag, nullptr);
}

// The unchecked conversions report no error. A bad input shows only in the result, which is all
// zero bytes, so the cases compare bytes and not outcomes.
TEST_F(Bfst2Objects, UncheckedTagForms) {
  _bfst2_tag_t* tag = nullptr;
  ASSERT_EQ(call([&](char** t) { return bfst2_tag_create(&tag, 3, t); }), kOk);
  const struct {
    const char* text;
    const char* bytes;  // the tag's bytes after the conversion, from 11 22 33
  } cases[] = {
      {"aabbcc", "\xaa\xbb\xcc"},
      {"aa", "\xaa\x22\x33"},       // shorter: the first bytes only
      {"aab", "\x00\x00\x00"},      // odd length
      {"zz", "\x00\x00\x00"},       // not hexadecimal
      {"aabbccdd", "\x00\x00\x00"}, // longer than the tag
  };
  for (const auto& c : cases) {
    // Refilled before each case, since the short text "aa" replaces only the first byte and the
    // other two must be seen to survive.
    std::memcpy(api_tag_bytes(tag), "\x11\x22\x33", 3);
    bfst2_tag_from_ascii_unchecked(c.text, std::strlen(c.text), tag);
    EXPECT_EQ(std::memcmp(api_tag_bytes(tag), c.bytes, 3), 0) << c.text;
  }
  std::memcpy(api_tag_bytes(tag), "\x0a\x0b\x0c", 3);
  char out[8];
  std::memset(out, '#', sizeof out);
  bfst2_tag_to_ascii_unchecked(tag, out, 6);
  EXPECT_EQ(std::string(out, 8), "0A0B0C##");
  std::memset(out, '#', sizeof out);
  bfst2_tag_to_ascii_unchecked(tag, out, 5);  // too short: all zero bytes
  // The string is built with an explicit length because the zero bytes would otherwise end it.
  // Five zeros fill the stated size, and the three bytes past it are untouched.
  EXPECT_EQ(std::string(out, 8), std::string(5, '\0') + "###");
  EXPECT_EQ(call([&](char** t) { return bfst2_tag_destroy(tag, t); }), kOk);
}

}  // namespace
