/*
 * Runs the bv_file calls against real files, pipes and sockets in a scratch directory and compares
 * results, error texts and the bytes left on disk. Error stacks are consumed by take_error or
 * take_code, which free them and reduce success to "" or 0, so one comparison covers both outcome
 * and cleanup. Failures that a healthy system would not give on demand come from replacing entries
 * of the bv_os_file function table for the length of a scope. Those replacements are captureless
 * functions, so they share counters and scripts with the tests through globals or static locals,
 * which a test has to set before the call it observes. The default buffering mode is shared state
 * as well, and the fixture puts it back after each test.
 */
#include "lib_brisvane_c/file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/rope.h"

namespace {

using bv::low::ScopedOverride;

// The helpers check with EXPECT, which records a failure and carries on. A test that cannot go on
// without its object therefore has to assert on the pointer itself.
class FileTest : public FileScratchTest {
 protected:
  // The default is set for the whole process, not for one object. Without this reset, a test that
  // opens without a buffer hint would depend on which test ran before it.
  void TearDown() override { file_set_default_buffering(false); }

  // Returns whatever file_open stored, which is still null if the open failed. The flags are added
  // to the failure message as text, because many calls differ in nothing else.
  bv_file* open_ok(const std::string& path, uint32_t flags) {
    bv_file* f = nullptr;
    std::string error = take_error(file_open(&f, path.c_str(), flags));
    EXPECT_EQ(error, "") << file_flags_text_of(flags);
    return f;
  }
  // The rope belongs to the caller, so its bytes are copied by length into the string before the
  // rope is destroyed.
  static std::string file_flags_text_of(uint32_t flags) {
    rope* text = file_flags_text(flags);
    std::string s(rope_data_const(text), rope_length(text));
    rope_destroy(text);
    return s;
  }
  // An object that came from an open is gone after this, whatever the result, so f must not be
  // used again.
  static void close_ok(bv_file* f) { EXPECT_EQ(take_error(file_close(f)), ""); }
  static uint64_t length_of(bv_file* f) {
    uint64_t length = 0;
    EXPECT_EQ(take_error(file_get_length(f, &length)), "");
    return length;
  }
};

// ---- Opening: the flag matrix ----

TEST_F(FileTest, LegalFlagSetsCreateTruncateAndKeepAsSpecified) {
  // Each object opened is then read from its start, moved back to the start
  // and written "XY" through: a wrong open access mode or stdio mode shows
  // as a read or write that works where it must fail, or the reverse, or as
  // bytes landing in the wrong place.
  struct Case {
    // Access and creation flags only. The loops below add one buffer hint and one of FILE_BINARY
    // or FILE_TEXT, without which the open would stop at an assertion.
    uint32_t mode;
    bool exists;       // the file holds "hello world" before the open
    int32_t code;      // expected error code, 0 for success
    uint64_t length;   // length right after the open
    bool readable;
    bool writable;
    // Null in the rows whose open must fail; the loop moves on before it would be compared.
    const char* after;  // the file's bytes after the write and close
  };
  // Code 50005 answers a missing file and 50006 one that already exists under FILE_EXCL. The last
  // column follows from writing at offset 0: "XY" replaces the first two bytes of "hello world" to
  // give "XYllo world", stands alone in a new or truncated file, and under FILE_APPEND lands after
  // the 11 old bytes in spite of the seek.
  const Case cases[] = {
      {FILE_RDWR, true, 0, 11, true, true, "XYllo world"},
      {FILE_RDONLY, true, 0, 11, true, false, "hello world"},
      {FILE_WRONLY, true, 0, 11, false, true, "XYllo world"},
      {FILE_RDONLY, false, 50005, 0, false, false, nullptr},
      {FILE_RDWR | FILE_CREATE, false, 0, 0, true, true, "XY"},
      {FILE_RDWR | FILE_CREATE, true, 0, 11, true, true, "XYllo world"},
      {FILE_WRONLY | FILE_CREATE, true, 0, 11, false, true, "XYllo world"},
      {FILE_RDWR | FILE_CREATE | FILE_TRUNC, true, 0, 0, true, true, "XY"},
      {FILE_WRONLY | FILE_CREATE | FILE_TRUNC, true, 0, 0, false, true, "XY"},
      {FILE_WRONLY | FILE_CREATE | FILE_APPEND, true, 0, 11, false, true, "hello worldXY"},
      {FILE_RDWR | FILE_CREATE | FILE_EXCL, true, 50006, 0, false, false, nullptr},
      {FILE_RDWR | FILE_CREATE | FILE_EXCL, false, 0, 0, true, true, "XY"},
      {FILE_WRONLY | FILE_CREATE | FILE_EXCL, false, 0, 0, false, true, "XY"},
  };
  // Buffered objects exist for every set but WRONLY and WRONLY+CREATE.
  for (uint32_t hint : {FILE_UNBUFFERED, FILE_BUFFERED}) {
    for (uint32_t type : {FILE_BINARY, FILE_TEXT}) {
      for (const Case& c : cases) {
        // With FILE_BUFFERED these two sets stop at an assertion instead of returning an error, so
        // they cannot run here; ContradictoryFlagsStopWithTheirText covers them.
        if (hint == FILE_BUFFERED && (c.mode == FILE_WRONLY || c.mode == (FILE_WRONLY | FILE_CREATE)))
          continue;
        std::string path = dir / "f";
        // One path serves all rounds. What the previous round left has to go, or a row with exists
        // set to false would find a file.
        unlink(path.c_str());
        if (c.exists) write_text(path, "hello world");
        uint32_t flags = c.mode | hint | type;
        SCOPED_TRACE(file_flags_text_of(flags));
        bv_file* f = nullptr;
        EXPECT_EQ(take_code(file_open(&f, path.c_str(), flags)), c.code);
        // Expected for the failing rows. For the others the code comparison above has already
        // recorded the failure, and the calls below need an object.
        if (f == nullptr) continue;
        EXPECT_EQ(file_is_buffered(f), hint == FILE_BUFFERED);
        EXPECT_EQ(file_get_kind(f), FT_FILE);
        EXPECT_EQ(length_of(f), c.length);

        char got[32] = {};
        // A value that no read into 32 bytes can produce, so a count that was left unset does not
        // pass for a result.
        size_t count = 99;
        std::string read_error = take_error(file_read(f, got, sizeof got, &count));
        if (c.readable) {
          EXPECT_EQ(read_error, "");
          // For a length of 11 the substr gives the whole text, and for a new or truncated file it
          // gives "", which also checks that reading at the end succeeds with a count of 0.
          EXPECT_EQ(std::string(got, count), std::string("hello world").substr(0, c.length));
        } else {
          EXPECT_NE(read_error, "");
        }
        // A C stream open for both directions needs a reposition between a read and the write that
        // follows, so the buffered rounds depend on this seek for more than the offset.
        EXPECT_EQ(take_error(file_seek(f, 0, 0)), "");
        int64_t written = 0;
        std::string write_error = take_error(file_write(f, "XY", 2, &written));
        if (c.writable) {
          EXPECT_EQ(write_error, "");
          EXPECT_EQ(written, 2);
        } else {
          EXPECT_NE(write_error, "");
          // A write that fails outright reports -1, which keeps it apart from a successful write
          // of zero bytes.
          EXPECT_EQ(written, -1);
        }
        close_ok(f);
        EXPECT_EQ(read_text(path), c.after);
      }
    }
  }
}

// Runs with the default off and then on. In the second pass the default is true, so there the
// unbuffered hint has something to override.
TEST_F(FileTest, DefaultBufferingAppliesWithoutHint) {
  std::string path = dir / "f";
  write_text(path, "x");
  for (bool buffered : {false, true}) {
    file_set_default_buffering(buffered);
    bv_file* f = open_ok(path, FILE_RDONLY | FILE_BINARY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_is_buffered(f), buffered);
    close_ok(f);
    // A descriptor hint wins over the default.
    f = open_ok(path, FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED);
    EXPECT_FALSE(file_is_buffered(f));
    close_ok(f);
  }
}

TEST_F(FileTest, ContradictoryFlagsStopWithTheirText) {
  struct Case {
    uint32_t flags;
    const char* text;
  };
  const Case cases[] = {
      {FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_EXCL | FILE_BINARY, "Don't use FILE_TRUNC with FILE_EXCL."},
      {FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_DIRECT | FILE_BINARY,
       "Don't use FILE_DIRECT with FILE_APPEND."},
      {FILE_RDWR | FILE_EXCL | FILE_BINARY, "Don't use FILE_EXCL without FILE_CREATE."},
      {FILE_RDWR, "Must specify either FILE_TEXT or FILE_BINARY."},
      {FILE_RDWR | FILE_TEXT | FILE_BINARY, "Must specify either FILE_TEXT or FILE_BINARY."},
      {FILE_RDWR | FILE_BINARY | FILE_BUFFERED | FILE_UNBUFFERED, "Must specify only 0 or 1 buffer hints."},
      {FILE_RDWR | FILE_BINARY | FILE_RANDOM | FILE_DIRECT, "Must specify only 0 or 1 buffer hints."},
      {FILE_WRONLY | FILE_BINARY | FILE_BUFFERED, "Unexpected flags: buffered and write only."},
      {FILE_WRONLY | FILE_CREATE | FILE_TEXT | FILE_BUFFERED, "Unexpected flags: buffered and write only."},
      {FILE_WRONLY | FILE_APPEND | FILE_BINARY | FILE_BUFFERED, "Unexpected flags: buffered and write only."},
      {FILE_RDWR | FILE_WRONLY | FILE_BINARY, "Unexpected permission/creation mode flags."},
      {FILE_RDWR | FILE_TRUNC | FILE_BINARY, "Unexpected permission/creation mode flags."},
      {FILE_RDONLY | FILE_CREATE | FILE_BINARY, "Unexpected permission/creation mode flags."},
      {FILE_RDONLY | FILE_NONBLOCK | FILE_BINARY | FILE_BUFFERED, "Call open_unbuffered_file() instead."},
      {FILE_RDONLY | FILE_SOCKET_ALLOWED | FILE_BINARY | FILE_BUFFERED, "Socket file must be unbuffered."},
  };
  std::string path = dir / "f";
  write_text(path, "x");
  for (const Case& c : cases) {
    // Starts as a non-null junk pointer that must never be followed. Finding null afterwards shows
    // that file_open clears its output before the flag checks can stop it.
    bv_file* f = reinterpret_cast<bv_file*>(1);
    EXPECT_BV_ASSERT((void)file_open(&f, path.c_str(), c.flags), c.text);
    EXPECT_EQ(f, nullptr) << c.text;
  }
  // Write-only without a stream mode of its own, reached through the default.
  file_set_default_buffering(true);
  bv_file* f = nullptr;
  // The set carries no FILE_BUFFERED, so the clash comes from the default alone and is reported
  // with a different text from the explicit combination in the table.
  EXPECT_BV_ASSERT((void)file_open(&f, path.c_str(), FILE_WRONLY | FILE_BINARY), "Doubly unexpected file flags.");
}

TEST_F(FileTest, AppendWritesLandAtTheEndEvenAfterSeek) {
  std::string path = dir / "f";
  write_text(path, "abc");
  bv_file* f = open_ok(path, FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_BINARY | FILE_UNBUFFERED);
  // Opening for append already places the position at the end, which is 3 for "abc", before
  // anything is written.
  int64_t at = -1;
  EXPECT_EQ(take_error(file_tell(f, &at)), "");
  EXPECT_EQ(at, 3);
  EXPECT_EQ(take_error(file_seek(f, 0, 0)), "");
  int64_t written = 0;
  // The seek to 0 succeeds but does not steer this write: append mode sends the bytes to the end,
  // giving "abcde" where a plain write would give "dec".
  EXPECT_EQ(take_error(file_write(f, "de", 2, &written)), "");
  EXPECT_EQ(written, 2);
  close_ok(f);
  EXPECT_EQ(read_text(path), "abcde");
}

TEST_F(FileTest, FlagsTextNamesSetFlagsInTableOrder) {
  // FILE_RDWR is given last but named first, so the order of the text does not follow the order of
  // the arguments.
  EXPECT_EQ(file_flags_text_of(FILE_BINARY | FILE_CREATE | FILE_RDWR), "FILE_RDWR | FILE_CREATE | FILE_BINARY");
  EXPECT_EQ(file_flags_text_of(FILE_EXCL | FILE_SOCKET_ALLOWED), "FILE_SOCKET_ALLOWED | FILE_EXCL");
  EXPECT_EQ(file_flags_text_of(0), "");
}

// ---- Reading and writing ----

TEST_F(FileTest, TextModeDropsCarriageReturnsAndRefills) {
  struct Case {
    std::string content;
    size_t count;
    std::string expected;
  };
  // The last row needs a refill. Its first five bytes are a, CR, LF, b, CR, of which three are
  // kept, so two more, LF and c, have to be fetched to reach the count of 5. The row of three CRs
  // shows that a read can succeed with nothing to deliver although the file is not empty.
  const Case cases[] = {
      {"a\r\nb", 4, "a\nb"},
      {"\r\r\r", 8, ""},
      {"a\r\nb\r\ncd", 5, "a\nb\nc"},
  };
  for (uint32_t hint : {FILE_UNBUFFERED, FILE_BUFFERED}) {
    for (const Case& c : cases) {
      std::string path = dir / "t";
      write_text(path, c.content);
      bv_file* f = open_ok(path, FILE_RDONLY | FILE_TEXT | hint);
      std::string buffer(c.count, '?');
      size_t got = 99;
      EXPECT_EQ(take_error(file_read(f, buffer.data(), c.count, &got)), "");
      EXPECT_EQ(buffer.substr(0, got), c.expected);
      close_ok(f);
    }
  }
}

TEST_F(FileTest, ReadLineStopsAtNewlineEndOrMaximum) {
  std::string path = dir / "lines";
  write_text(path, "0123456789\nab\r\ncd");
  for (uint32_t hint : {FILE_UNBUFFERED, FILE_BUFFERED}) {
    bv_file* f = open_ok(path, FILE_RDONLY | FILE_TEXT | hint);
    rope* line = rope_create_from_text(nullptr);
    // Reaching the maximum is an error, yet the five characters read stay in the line and are
    // consumed. The next call therefore goes on with "56789\n" and does not start the line again.
    EXPECT_EQ(take_error(file_read_line(f, line, 5)), "Maximum line length (5) reached.");
    EXPECT_EQ(std::string(rope_data_const(line)), "01234");
    rope_clear(line);
    EXPECT_EQ(take_error(file_read_line(f, line, 100)), "");
    EXPECT_EQ(std::string(rope_data_const(line)), "56789\n");
    rope_clear(line);
    EXPECT_EQ(take_error(file_read_line(f, line, 100)), "");
    EXPECT_EQ(std::string(rope_data_const(line)), "ab\n");
    rope_clear(line);
    EXPECT_EQ(take_error(file_read_line(f, line, 100)), "");
    EXPECT_EQ(std::string(rope_data_const(line)), "cd");
    rope_clear(line);
    // The end of the file is a success with an empty line. A blank line would still hold its
    // newline, so length 0 is enough for a caller to tell the two apart.
    EXPECT_EQ(take_error(file_read_line(f, line, 100)), "");
    EXPECT_EQ(rope_length(line), 0u);
    // At the end file_read_char returns no error and stores -2, while a failed read stores -1, as
    // FailuresOfTheSystemAreReportedWithTheFileName checks.
    int c = 0;
    EXPECT_EQ(take_error(file_read_char(f, &c)), "");
    EXPECT_EQ(c, -2);
    rope_destroy(line);
    close_ok(f);
  }
}

std::vector<size_t> g_write_sizes;

TEST_F(FileTest, WriteZerosGoesOutInPiecesOf16KiB) {
  std::string path = dir / "z";
  bv_file* f = open_ok(path, FILE_RDWR | FILE_CREATE | FILE_BINARY | FILE_UNBUFFERED);
  g_write_sizes.clear();
  {
    // Notes the size of the request and passes it on to the real write, so the file is still
    // filled and its length and bytes can be checked. The unary plus turns the lambda into a plain
    // function pointer.
    ScopedOverride w(bv_os_file.write, +[](int fd, const void* b, size_t n) -> ssize_t {
      g_write_sizes.push_back(n);
      return ::write(fd, b, n);
    });
    int64_t written = 0;
    EXPECT_EQ(take_error(file_write_zeros(f, 40000, &written)), "");
    EXPECT_EQ(written, 40000);
    // A fill of zero bytes succeeds without any system write; one would add a fourth entry to the
    // sizes compared below.
    EXPECT_EQ(take_error(file_write_zeros(f, 0, &written)), "");
    EXPECT_EQ(written, 0);
  }
  // 40000 is two full pieces of 16384 plus a rest of 7232.
  EXPECT_EQ(g_write_sizes, (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_EQ(length_of(f), 40000u);
  close_ok(f);
  EXPECT_EQ(read_text(path), std::string(40000, '\0'));
}

// Calls made to the replaced write. ShortWritesAreAccountedAndExplained also uses it as the index
// of the next scripted result, so it has to be zeroed whenever a new script is set.
int g_write_calls;
uint64_t g_free_blocks;  // of 4 KiB, as the faked fstatvfs tells them

TEST_F(FileTest, AZeroFillLargerThanTheFreeSpaceIsRefusedBeforeAnyByte) {
  // A damaged length read from a file once asked for a 1.1 PB gap, filled
  // 16 KiB at a time until the disk was full.
  struct Case {
    const char* name;
    std::optional<uint64_t> free_blocks;  // none: the real file system
    uint64_t count;
    bool refused;
  };
  // In the first row 256 blocks of 4096 bytes make 1 MiB, far below the 64 MiB and one byte asked
  // for. In the second, 2^28 blocks make 1 TiB, which is plenty. In the third, one block is less
  // than 40000 bytes, yet the fill goes through, because small fills skip the question.
  const Case cases[] = {
      {"more than the 1 MiB free", 256, (uint64_t{64} << 20) + 1, true},
      {"fits the free space", uint64_t{1} << 28, (uint64_t{64} << 20) + 1, false},
      {"small fills are not checked", 1, 40000, false},
      {"fits the real file system's free space", std::nullopt, (uint64_t{64} << 20) + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "gap";
    bv_file* f = open_ok(path, FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_BINARY | FILE_UNBUFFERED);
    g_write_calls = 0;
    g_free_blocks = c.free_blocks.value_or(0);
    // Left empty for the last row, which then asks the real fstatvfs. It is destroyed at the end
    // of each pass, so the table entry is back in place before the next row.
    std::optional<ScopedOverride<decltype(bv_os_file.fstatvfs)>> space;
    if (c.free_blocks) {
      space.emplace(bv_os_file.fstatvfs, +[](int, struct statvfs* out) -> int {
        std::memset(out, 0, sizeof *out);
        // Both block sizes and both free counts get the same value, so the outcome does not hang
        // on which of each pair the code multiplies.
        out->f_bsize = out->f_frsize = 4096;
        out->f_bfree = out->f_bavail = g_free_blocks;
        return 0;
      });
    }
    ScopedOverride w(bv_os_file.write, +[](int fd, const void* b, size_t n) -> ssize_t {
      ++g_write_calls;
      return ::write(fd, b, n);
    });
    int64_t written = 0;
    error_stack* error = file_write_zeros(f, c.count, &written);
    if (c.refused) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(errstack_code(error), 50007);  // no space
      // take_error destroys the stack, so the code has to be read before this line.
      EXPECT_NE(take_error(error).find("Not enough space to write"), std::string::npos);
      EXPECT_EQ(written, -1);
      EXPECT_EQ(g_write_calls, 0);
      EXPECT_EQ(length_of(f), 0u);
    } else {
      EXPECT_EQ(take_error(error), "");
      EXPECT_EQ(written, static_cast<int64_t>(c.count));
      EXPECT_EQ(length_of(f), c.count);
    }
    close_ok(f);
  }
}

TEST_F(FileTest, SeekTellLengthAndTruncate) {
  for (uint32_t hint : {FILE_UNBUFFERED, FILE_BUFFERED}) {
    std::string path = dir / "s";
    bv_file* f = open_ok(path, FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_BINARY | hint);
    int64_t written = 0;
    EXPECT_EQ(take_error(file_write(f, "0123456789", 10, &written)), "");
    // In the buffered pass the ten bytes may still sit in the stream's buffer. The flush hands
    // them to the system, so the length asked next counts them.
    EXPECT_EQ(take_error(file_flush(f)), "");
    EXPECT_EQ(length_of(f), 10u);
    // Origin 2 counts from the end: 10 - 3 gives position 7, and the three bytes read from there
    // are "789".
    EXPECT_EQ(take_error(file_seek(f, -3, 2)), "");
    int64_t at = 0;
    EXPECT_EQ(take_error(file_tell(f, &at)), "");
    EXPECT_EQ(at, 7);
    char c[3];
    size_t got = 0;
    EXPECT_EQ(take_error(file_read(f, c, 3, &got)), "");
    EXPECT_EQ(std::string(c, got), "789");
    EXPECT_EQ(take_error(file_set_length(f, 4)), "");
    EXPECT_EQ(length_of(f), 4u);
    EXPECT_EQ(take_error(file_sync(f)), "");
    // Cuts the file from 4 bytes to 2 and ends the object in one call, so f may be used again only
    // once the next open has replaced it.
    EXPECT_EQ(take_error(file_set_length_and_close(f, 2)), "");
    EXPECT_EQ(read_text(path), "01");
    // Bytes written but not yet flushed are cut too, not written after.
    f = open_ok(path, FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_BINARY | hint);
    EXPECT_EQ(take_error(file_write(f, "abcdef", 6, &written)), "");
    EXPECT_EQ(take_error(file_set_length_and_close(f, 3)), "");
    EXPECT_EQ(read_text(path), "abc");
  }
}

TEST_F(FileTest, ReopenKeepsTheRecordAndChangesAccess) {
  std::string path = dir / "r";
  write_text(path, "abc");
  bv_file* f = open_ok(path, FILE_RDONLY | FILE_BINARY);
  EXPECT_EQ(take_error(file_reopen(f, FILE_RDWR | FILE_BINARY | FILE_BUFFERED)), "");
  EXPECT_TRUE(file_is_buffered(f));
  EXPECT_EQ(std::string(file_get_name(f)), path);
  int64_t written = 0;
  // The reopen neither truncated the file nor left a position behind: one byte at offset 0 turns
  // "abc" into "Xbc". The write would also fail if the first, read-only access were still in
  // force.
  EXPECT_EQ(take_error(file_write(f, "X", 1, &written)), "");
  close_ok(f);
  EXPECT_EQ(read_text(path), "Xbc");
  // A failed reopen leaves the object as it was.
  f = open_ok(path, FILE_RDONLY | FILE_BINARY);
  unlink(path.c_str());
  EXPECT_EQ(take_code(file_reopen(f, FILE_RDONLY | FILE_BINARY)), 50005);
  char c;
  size_t got = 0;
  // An unlinked file stays readable through a descriptor that is still open. Getting the 'X'
  // written earlier shows that the failed reopen did not close the old descriptor.
  EXPECT_EQ(take_error(file_read(f, &c, 1, &got)), "");
  EXPECT_EQ(c, 'X');
  close_ok(f);
}

TEST_F(FileTest, TemporaryConsoleMappingAndAffinity) {
  std::string name = dir / "tmpXXXXXX";
  bv_file* f = nullptr;
  // The six X characters are a template that is overwritten in place, so the call needs a writable
  // buffer, and the string then holds the name of the created file.
  EXPECT_EQ(take_error(file_open_temporary(name.data(), &f)), "");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(name.find("XXXXXX"), std::string::npos);
  EXPECT_EQ(std::string(file_get_name(f)), name);
  EXPECT_EQ(file_get_kind(f), FT_FILE);
  int64_t written = 0;
  EXPECT_EQ(take_error(file_write(f, "mapped!", 7, &written)), "");
  void* at = nullptr;
  EXPECT_EQ(take_error(file_map(f, 0, 0, 7, &at)), "");
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(at), 7), "mapped!");
  file_unmap(at, 7);
  EXPECT_EQ(take_error(file_set_affinity(f, "AFFINITY")),
            "Error setting affinity AFFINITY for file \"" + name + "\". Setting file affinity is not supported.");
  close_ok(f);

  bv_file* out = file_get_console(FILE_CONSOLE_STDOUT);
  EXPECT_EQ(std::string(file_get_name(out)), "<stdout>");
  // Closing a console object reports success but does not end it: the flush on the next line still
  // works on the same pointer.
  EXPECT_EQ(take_error(file_close(out)), "");
  EXPECT_EQ(take_error(file_flush(out)), "");
  EXPECT_EQ(std::string(file_get_name(file_get_console(FILE_CONSOLE_STDERR))), "<stderr>");
  EXPECT_BV_ASSERT(file_get_console(5), "Unknown console.");
  // The console objects are streams, and the descriptor may be asked for only on unbuffered
  // objects, so this stops at an assertion.
  EXPECT_BV_ASSERT(file_get_descriptor(out), "file_get_descriptor() on buffered file.");
}

TEST_F(FileTest, StreamBufferingIsChosenPerObject) {
  std::string path = dir / "b";
  // Line buffering hands each complete line to the system at once.
  bv_file* f = open_ok(path, FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_TEXT | FILE_BUFFERED);
  // Type 0 is line buffering and type 1, used below, is full buffering; an unknown value such as 7
  // stops at an assertion.
  EXPECT_EQ(take_error(file_set_buffering(f, 0, 64)), "");
  EXPECT_EQ(take_error(file_write_line(f, true, "one")), "");
  EXPECT_EQ(read_text(path), "one\n");
  close_ok(f);
  // Full buffering with a buffer of its own keeps the bytes until a flush.
  f = open_ok(path, FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_TEXT | FILE_BUFFERED);
  EXPECT_EQ(take_error(file_set_buffering(f, 1, 4096)), "");
  EXPECT_EQ(take_error(file_write_line(f, true, "two")), "");
  // The second open truncated the earlier "one\n", and the four bytes of "two\n" are far from
  // filling 4096, so nothing is on disk before the flush.
  EXPECT_EQ(read_text(path), "");
  EXPECT_EQ(take_error(file_flush(f)), "");
  EXPECT_EQ(read_text(path), "two\n");
  EXPECT_BV_ASSERT((void)file_set_buffering(f, 7, 0), "Unknown file buffering type.");
  close_ok(f);
  // Nothing to choose for a descriptor.
  f = open_ok(path, FILE_RDONLY | FILE_BINARY);
  EXPECT_EQ(take_error(file_set_buffering(f, 1, 4096)), "");
  close_ok(f);
}

// ---- Locks across processes ----

TEST_F(FileTest, WholeFileLockIsExclusiveAcrossProcesses) {
  std::string path = dir / "lock";
  write_text(path, "x");
  // The two pipes put the processes in step. The child reports on ready once it has tried the
  // lock, then blocks on done, so it still holds the lock while the parent runs into it.
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // A second process is needed because POSIX record locks belong to the process: two descriptors
  // within one process would not conflict.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(path.c_str(), O_RDWR);
    // Start and length stay 0, and a length of 0 reaches to the end of the file however far it
    // grows, so the lock covers all of it.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    char c = fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    // Leaves without running destructors or exit handlers. A normal return would carry the child
    // on through the test framework and remove the scratch directory while the parent still uses
    // it.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  bv_file* f = open_ok(path, FILE_RDWR | FILE_BINARY);
  int status = -1;
  EXPECT_EQ(take_error(file_lock(f, &status)), "");
  // A lock held elsewhere is not an error: the call succeeds with status 1 and the object stays
  // unlocked, which is why unlocking it next stops at an assertion.
  EXPECT_EQ(status, 1);
  EXPECT_BV_ASSERT((void)file_unlock(f), "This file handle is not locked.");
  (void)!write(done[1], "x", 1);
  int wstatus = 0;
  // A process loses its record locks when it ends, so waiting for the child here guarantees that
  // the second attempt finds the file free and gets status 0.
  waitpid(child, &wstatus, 0);
  EXPECT_EQ(take_error(file_lock(f, &status)), "");
  EXPECT_EQ(status, 0);
  EXPECT_BV_ASSERT((void)file_lock(f, &status), "This file handle is already locked.");
  EXPECT_EQ(take_error(file_unlock(f)), "");
  close_ok(f);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// ---- Sockets ----

int listen_unix(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The struct starts zeroed and at most its size minus one is copied, so the path stays
  // null-terminated.
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 4) != 0) {
    close(s);
    // The socket is closed before reporting failure; on success the caller owns the descriptor and
    // has to close it.
    return -1;
  }
  return s;
}

int g_socket_writes;

TEST_F(FileTest, SocketPathOpensAConnectedObjectThatAcceptsShortWrites) {
  std::string path = dir / "sock";
  int server = listen_unix(path);
  ASSERT_GE(server, 0);
  // Without permission to connect the path is just an unopenable name.
  bv_file* f = nullptr;
  EXPECT_NE(take_code(file_open(&f, path.c_str(), FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED)), 0);
  // FILE_RDONLY does not prevent the write further down, since a connected stream socket carries
  // both directions.
  f = open_ok(path, FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED | FILE_SOCKET_ALLOWED);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(file_get_kind(f), FT_SOCKET);
  // The connect inside the open completes against the listen backlog, so a single thread can open
  // first and accept afterwards.
  int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  g_socket_writes = 0;
  {
    // The peer takes 4 bytes, then the socket would block.
    ScopedOverride w(bv_os_file.write, +[](int fd, const void* b, size_t) -> ssize_t {
      if (g_socket_writes++ == 0) return ::write(fd, b, 4);
      errno = EAGAIN;
      return -1;
    });
    int64_t written = 0;
    // On a socket a short write is a success that reports its count, 4 of 10 here. On a regular
    // file the same situation is an error, as ShortWritesAreAccountedAndExplained checks.
    EXPECT_EQ(take_error(file_write(f, "0123456789", 10, &written)), "");
    EXPECT_EQ(written, 4);
  }
  char got[8] = {};
  EXPECT_EQ(read(peer, got, sizeof got), 4);
  // Data from the peer arrives through the waiting read.
  EXPECT_EQ(write(peer, "pong", 4), 4);
  size_t count = 0;
  // The read returns with the four bytes that have arrived and does not wait for the eight the
  // buffer could hold.
  EXPECT_EQ(take_error(file_read(f, got, sizeof got, &count)), "");
  EXPECT_EQ(std::string(got, count), "pong");
  close_ok(f);
  close(peer);
  close(server);
}

// ---- Direct I/O ----

TEST_F(FileTest, DirectIoWritesAlignedZerosWhereTheFileSystemAllowsIt) {
  std::string where = direct_io_directory();
  if (where.empty()) GTEST_SKIP() << "no directory here accepts O_DIRECT";
  TempDir direct(where.c_str());
  ASSERT_TRUE(direct.ok());
  std::string path = direct / "d";
  bv_file* f = open_ok(path, FILE_RDWR | FILE_CREATE | FILE_BINARY | FILE_DIRECT);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(file_is_buffered(f));
  // Direct I/O wants whole blocks in length and offset as well as in memory; 8192 bytes from
  // offset 0 fit both 512 and 4096 byte blocks.
  int64_t written = 0;
  // The package's zero buffer is aligned for direct writes.
  EXPECT_EQ(take_error(file_write_zeros(f, 8192, &written)), "");
  EXPECT_EQ(written, 8192);
  close_ok(f);
  EXPECT_EQ(read_text(path), std::string(8192, '\0'));
}

using OpenFn = int (*)(const char*, int, mode_t);

TEST_F(FileTest, DirectIoRefusedByTheFileSystemIsAnOpenError) {
  // tmpfs refuses O_DIRECT; where no tmpfs is at hand the refusal is
  // injected.
  TempDir shm("/dev/shm");
  bool real = false;
  if (shm.ok()) {
    int fd = open((shm / "probe").c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
    // EINVAL is the answer that means O_DIRECT itself is refused. An open that failed for another
    // reason, such as missing permission, proves nothing, and the refusal is then injected.
    real = fd < 0 && errno == EINVAL;
    if (fd >= 0) close(fd);
  }
  std::string path = real ? shm / "d" : dir / "d";
  // Declared out here so that a replacement made inside the if stays in force until the test ends.
  std::optional<ScopedOverride<OpenFn>> inject;
  if (!real)
    inject.emplace(bv_os_file.open, +[](const char* p, int flags, mode_t mode) -> int {
      if (flags & O_DIRECT) {
        errno = EINVAL;
        return -1;
      }
      return ::open(p, flags, mode);
    });
  bv_file* f = nullptr;
  error_stack* error = file_open(&f, path.c_str(), FILE_RDWR | FILE_CREATE | FILE_BINARY | FILE_DIRECT);
  EXPECT_EQ(f, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 50003);
  EXPECT_NE(take_error(error).find("Error opening file \"" + path + "\"."), std::string::npos);
}

// ==== Error paths through the OS seam ====

int g_interruptions;

TEST_F(FileTest, InterruptedCallsAreRepeated) {
  std::string path = dir / "e";
  write_text(path, "abcdef");
  g_interruptions = 0;
  bv_file* f = nullptr;
  {
    ScopedOverride o(bv_os_file.open, +[](const char* p, int flags, mode_t mode) -> int {
      // The counter is raised after the comparison, so calls 0 and 1 fail and call 2 reaches the
      // real open. That leaves it at 3, the number of attempts checked below.
      if (g_interruptions++ < 2) {
        errno = EINTR;
        return -1;
      }
      return ::open(p, flags, mode);
    });
    f = open_ok(path, FILE_RDWR | FILE_BINARY);
  }
  EXPECT_EQ(g_interruptions, 3);
  ASSERT_NE(f, nullptr);
  g_interruptions = 0;
  {
    ScopedOverride r(bv_os_file.read, +[](int fd, void* b, size_t n) -> ssize_t {
      if (g_interruptions++ < 2) {
        errno = EINTR;
        return -1;
      }
      return ::read(fd, b, n);
    });
    char buffer[6];
    size_t got = 0;
    EXPECT_EQ(take_error(file_read(f, buffer, 6, &got)), "");
    EXPECT_EQ(std::string(buffer, got), "abcdef");
  }
  g_interruptions = 0;
  {
    ScopedOverride s(bv_os_file.fdatasync, +[](int fd) -> int {
      if (g_interruptions++ < 2) {
        errno = EINTR;
        return -1;
      }
      return ::fdatasync(fd);
    });
    ScopedOverride t(bv_os_file.ftruncate, +[](int fd, off_t n) -> int {
      if (g_interruptions++ % 2 == 0) {
        errno = EINTR;
        return -1;
      }
      return ::ftruncate(fd, n);
    });
    EXPECT_EQ(take_error(file_sync(f)), "");
    EXPECT_EQ(take_error(file_set_length(f, 3)), "");
  }
  EXPECT_EQ(length_of(f), 3u);
  close_ok(f);
}


TEST_F(FileTest, ShortWritesAreAccountedAndExplained) {
  // bv_sys_write_all: what a sequence of write results adds up to.
  struct Case {
    std::vector<ssize_t> results;  // bytes taken per call, -errno for a failure
    size_t length;
    ssize_t expected;
    int expected_errno;
  };
  static std::vector<ssize_t> script;
  // Interruptions are retried and do not count: 40 and 60 add up to 100. A failure after progress
  // returns the progress, 10, and leaves the reason in errno; a failure before any byte returns
  // -1. A length of 0 returns 0 without a call, hence the empty script.
  const Case cases[] = {
      {{30, 70}, 100, 100, 0},
      {{-EINTR, 40, -EINTR, 60}, 100, 100, 0},
      {{10, -EIO}, 100, 10, EIO},
      {{-ENOSPC}, 100, -1, ENOSPC},
      {{}, 0, 0, 0},
  };
  int fd = open((dir / "w").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    script = c.results;
    g_write_calls = 0;
    ScopedOverride w(bv_os_file.write, +[](int, const void*, size_t n) -> ssize_t {
      // at() throws once the script is used up, so a write beyond the scripted ones fails the test
      // instead of reading past the vector.
      ssize_t r = script.at(static_cast<size_t>(g_write_calls++));
      if (r < 0) {
        errno = static_cast<int>(-r);
        return -1;
      }
      // Never claims more than was asked for, as the real write never does; with 30 of 100 bytes
      // taken, the next request is for 70.
      return r < static_cast<ssize_t>(n) ? r : static_cast<ssize_t>(n);
    });
    char bytes[100] = {};
    // Cleared so that a value left by an earlier row cannot pass for the expected one.
    errno = 0;
    EXPECT_EQ(bv_sys_write_all(fd, bytes, c.length), c.expected);
    if (c.expected_errno != 0) {
      EXPECT_EQ(errno, c.expected_errno);
    }
    // Equality also shows that the loop stops at the first real failure and does not try again.
    EXPECT_EQ(g_write_calls, static_cast<int>(c.results.size()));
  }
  close(fd);

  // A large write goes in calls of at most 1 MiB, every byte in its place:
  // a long copy would hold the processor on a kernel without preemption.
  {
    static std::vector<size_t> sizes;
    sizes.clear();
    ScopedOverride w(bv_os_file.write, +[](int f, const void* b, size_t n) -> ssize_t {
      sizes.push_back(n);
      return ::write(f, b, n);
    });
    // 2621443 bytes: two pieces of 1048576 and a rest of 524291, the three sizes expected below.
    std::vector<char> big(5 * 512 * 1024 + 3);
    // i * 7 alone repeats every 256 bytes. Adding i / 4096 makes neighbouring 4 KiB pages differ,
    // so data shifted by a page would show in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    fd = open((dir / "big").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bv_sys_write_all(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    EXPECT_EQ(sizes, (std::vector<size_t>{1048576, 1048576, 524291}));
    std::vector<char> back(big.size());
    EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == big);
    close(fd);
  }

  // A file object reports the short count with the reason that stopped it.
  std::string path = dir / "short";
  bv_file* f = open_ok(path, FILE_RDWR | FILE_CREATE | FILE_BINARY);
  script = {10, -ENOSPC};
  g_write_calls = 0;
  ScopedOverride w(bv_os_file.write, +[](int, const void*, size_t) -> ssize_t {
    ssize_t r = script.at(static_cast<size_t>(g_write_calls++));
    if (r < 0) {
      errno = static_cast<int>(-r);
      return -1;
    }
    return r;
  });
  char bytes[100] = {};
  int64_t written = 0;
  error_stack* error = file_write(f, bytes, 100, &written);
  // Progress is reported along with the error: 10 bytes went out before the disk was full. The
  // second script fails on its first call, and there the count is -1.
  EXPECT_EQ(written, 10);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 50007);
  EXPECT_NE(take_error(error).find("intended to write 100 bytes but wrote 10 bytes to file \"" + path + "\"."),
            std::string::npos);
  script = {-EIO};
  g_write_calls = 0;
  EXPECT_EQ(take_error(file_write(f, bytes, 100, &written)),
            "Error writing to file \"" + path + "\". Input/output error.");
  EXPECT_EQ(written, -1);
  close_ok(f);
}

TEST_F(FileTest, FailuresOfTheSystemAreReportedWithTheFileName) {
  std::string path = dir / "f";
  write_text(path, "abc");
  bv_file* f = open_ok(path, FILE_RDWR | FILE_BINARY);
  {
    ScopedOverride r(bv_os_file.read, +[](int, void*, size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
    char c;
    // Not 0 at the start, so the check below shows that a failed read resets the count.
    size_t got = 7;
    EXPECT_EQ(take_error(file_read(f, &c, 1, &got)), "Error reading from file \"" + path + "\". Input/output error.");
    EXPECT_EQ(got, 0u);
    int ch = 0;
    error_stack* error = file_read_char(f, &ch);
    EXPECT_EQ(ch, -1);
    EXPECT_NE(take_error(error).find("Error reading character from file"), std::string::npos);
  }
  {
    ScopedOverride s(bv_os_file.fdatasync, +[](int) -> int {
      errno = EIO;
      return -1;
    });
    EXPECT_EQ(take_error(file_sync(f)), "Error synchronizing file \"" + path + "\". Input/output error.");
  }
  {
    ScopedOverride s(bv_os_file.fstat, +[](int, struct stat*) -> int {
      errno = EIO;
      return -1;
    });
    uint64_t length = 9;
    EXPECT_EQ(take_error(file_get_length(f, &length)),
              "Error determining length of file \"" + path + "\". Input/output error.");
    // An open whose kind cannot be read fails and leaves nothing open.
    bv_file* g = nullptr;
    // The fstat replacement is still in force: the path itself can be opened, but the question
    // about its kind then fails.
    EXPECT_EQ(take_code(file_open(&g, path.c_str(), FILE_RDONLY | FILE_BINARY)), 50000);
    EXPECT_EQ(g, nullptr);
  }
  {
    // A deferred write error surfaces at close: it is reported and the
    // object is freed all the same.
    ScopedOverride c(bv_os_file.close, +[](int fd) -> int {
      ::close(fd);
      // Set after the real close, which frees the descriptor and might change errno itself.
      errno = EIO;
      return -1;
    });
    EXPECT_EQ(take_error(file_close(f)), "Error closing file \"" + path + "\". Input/output error.");
  }
  // A buffered object ends through fclose where f above ended through close, so the error path at
  // closing is checked once for each.
  bv_file* g = open_ok(path, FILE_RDWR | FILE_BINARY | FILE_BUFFERED);
  {
    ScopedOverride c(bv_os_file.fclose, +[](FILE* s) -> int {
      ::fclose(s);
      errno = ENOSPC;
      return EOF;
    });
    // A full disk found only at closing gets 50007, the same code as a write that runs out of
    // space.
    EXPECT_EQ(take_code(file_close(g)), 50007);
  }
}

}  // namespace
