// Whole-file operations by name, and existence and kind of named objects.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/pathname.h"
#include "lib_brisvane_c/rope.h"

namespace {

using bv::low::ScopedOverride;

// Exercises whole-file operations, existence checks and renames by name on real files under the
// scratch directory dir. A call's error goes through take_error, where an empty string means
// success, or through take_code when only the number matters; broken preconditions are checked
// with EXPECT_BV_ASSERT. Steps within a test reuse files left by earlier steps, so their order
// matters. The last tests swap entries of bv_os_file through ScopedOverride to produce failures
// such as EXDEV or EIO on demand, and each override holds until its scope ends.
class FileNamesTest : public FileScratchTest {};

TEST_F(FileNamesTest, ExistenceAndKind) {
  write_text(dir / "a", "x");
  mkdir((dir / "d").c_str(), 0777);
  // The target is never created, so the link exists while what it names does not. The table below
  // needs that to tell the two follow modes apart.
  symlink((dir / "missing").c_str(), (dir / "dangling").c_str());
  // Starts as the opposite of the expected answer, so a call that left it untouched would fail the
  // check.
  bool found = true;
  EXPECT_EQ(take_error(file_exists((dir / "nothing").c_str(), &found)), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(take_error(file_exists((dir / "a").c_str(), &found)), "");
  EXPECT_TRUE(found);
  // A path through a regular file is an error, not an absence.
  std::string through = dir / "a/x";
  EXPECT_EQ(take_error(file_exists(through.c_str(), &found)),
            "Error identifying presence of \"" + through + "\". Not a directory.");
  // A NULL path comes back as an ordinary error, whereas the trailing delimiter in the next check
  // breaks a precondition and stops the process.
  EXPECT_EQ(take_error(file_exists(nullptr, &found)),
            "file_exists(): Please use a non-NULL file name string address.");
  EXPECT_BV_ASSERT((void)file_exists((dir / "d/").c_str(), &found), "File name must not end with path delimiter.");

  struct Case {
    std::string name;
    bool follow;
    int32_t code;
    ft_k kind;
  };
  // The dangling link appears twice: without follow the link itself is reported, with follow the
  // lookup reaches the missing target and gives 50005, the same code as an absent name. A trailing
  // delimiter, refused by file_exists, is accepted here.
  const Case cases[] = {
      {dir / "d/", true, 0, FT_DIRECTORY},
      {dir / "a", false, 0, FT_FILE},
      {dir / "dangling", false, 0, FT_SYMLINK},
      {dir / "dangling", true, 50005, 0},
      {dir / "nothing", false, 50005, 0},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a kind left by the previous one cannot satisfy the check.
    ft_k kind = 0;
    error_stack* error = file_get_type(c.name.data(), c.name.size(), c.follow, &kind);
    if (c.code != 0) {
      ASSERT_NE(error, nullptr) << c.name;
      // The code is read before take_error, which is the last use of the error stack.
      EXPECT_EQ(errstack_code(error), c.code);
      EXPECT_NE(take_error(error).find("Cannot query file."), std::string::npos);
    } else {
      EXPECT_EQ(take_error(error), "") << c.name;
      EXPECT_EQ(kind, c.kind) << c.name;
    }
  }
  EXPECT_TRUE(file_can_open((dir / "a").c_str()));
  EXPECT_FALSE(file_can_open((dir / "nothing").c_str()));
}

TEST_F(FileNamesTest, SaveLeavesExactlyTheSavedBytes) {
  std::string path = dir / "s";
  // Twenty old bytes against ten new ones: without truncation the file would read back as
  // "abcdefghij0123456789".
  write_text(path, "01234567890123456789");
  int64_t written = 0;
  EXPECT_EQ(take_error(file_save(path.c_str(), FILE_BINARY, false, "abcdefghij", 10, &written)), "");
  EXPECT_EQ(written, 10);
  EXPECT_EQ(read_text(path), "abcdefghij");
  // Through a stream, with a sync, and empty.
  EXPECT_EQ(take_error(file_save(path.c_str(), FILE_TEXT | FILE_BUFFERED, true, "xy", 2, nullptr)), "");
  EXPECT_EQ(read_text(path), "xy");
  // NULL bytes are allowed only together with length 0; the last check of this test passes NULL
  // with length 1 and hits the assertion.
  EXPECT_EQ(take_error(file_save(path.c_str(), FILE_BINARY, false, nullptr, 0, nullptr)), "");
  EXPECT_EQ(read_text(path), "");
  // A new file is created; an exclusive save refuses an existing one.
  std::string fresh = dir / "fresh";
  EXPECT_EQ(take_error(file_save(fresh.c_str(), FILE_BINARY | FILE_EXCL, false, "n", 1, nullptr)), "");
  // The refusal must come before any truncation or write, which is why the content is read back as
  // "n" and not "m" or empty.
  EXPECT_EQ(take_code(file_save(fresh.c_str(), FILE_BINARY | FILE_EXCL, false, "m", 1, nullptr)), 50006);
  EXPECT_EQ(read_text(fresh), "n");
  EXPECT_BV_ASSERT((void)file_save(path.c_str(), 0, false, "x", 1, nullptr), "Must pass one of FILE_BINARY or FILE_TEXT.");
  EXPECT_BV_ASSERT((void)file_save(path.c_str(), FILE_BINARY, false, nullptr, 1, nullptr), "Pointer is NULL!");
}

TEST_F(FileNamesTest, LoadSpansAppendAndZeros) {
  std::string path = dir / "l";
  std::string big(1048576, 'q');
  write_text(path, big);
  rope* content = rope_create_from_text(nullptr);
  EXPECT_EQ(take_error(file_load(path.c_str(), FILE_BINARY, content)), "");
  EXPECT_EQ(rope_length(content), big.size());
  // file_load takes only an empty rope, so the rope is cleared before reuse. The assertion below
  // passes the filled rope on purpose.
  rope_clear(content);
  write_text(path, "a\r\nb");
  EXPECT_EQ(take_error(file_load(path.c_str(), FILE_TEXT, content)), "");
  EXPECT_EQ(std::string(rope_data_const(content)), "a\nb");
  EXPECT_BV_ASSERT((void)file_load(path.c_str(), FILE_TEXT, content), "Data rope should be empty.");
  rope_destroy(content);

  std::string span = dir / "span";
  write_text(span, std::string(120, 'x'));
  char buffer[100];
  // The file has 120 bytes, so offset 50 leaves only 70 of the 100 requested, and that is an error
  // rather than a short count. Offset 20 ends exactly at byte 120 and succeeds.
  EXPECT_EQ(take_error(file_read_span(span.c_str(), 50, 100, buffer)),
            "Error reading 100 bytes at offset 50 within file \"" + span + "\".");
  EXPECT_EQ(take_error(file_read_span(span.c_str(), 20, 100, buffer)), "");
  // Starts two bytes before the end: W and X replace bytes 118 and 119, Y and Z extend the file to
  // 122 bytes.
  EXPECT_EQ(take_error(file_write_span(span.c_str(), 118, 4, "WXYZ")), "");
  EXPECT_EQ(read_text(span).substr(116), "xxWXYZ");
  // Writing a span does not create a missing file, unlike the append further down.
  EXPECT_EQ(take_code(file_write_span((dir / "none").c_str(), 0, 1, "x")), 50005);

  size_t count = 0;
  // The file now holds 122 bytes, so the count is limited by the 100-byte buffer. Having more data
  // than room is not an error.
  EXPECT_EQ(take_error(file_load_buffer(span.c_str(), sizeof buffer, FILE_BUFFERED, buffer, &count)), "");
  EXPECT_EQ(count, sizeof buffer);

  std::string log = dir / "log";
  EXPECT_EQ(take_error(file_append_data(log.c_str(), "ab", 2)), "");
  EXPECT_EQ(take_error(file_append_data(log.c_str(), "cd", 2)), "");
  EXPECT_EQ(read_text(log), "abcd");
  int64_t zeros = 0;
  // The length is taken from the file itself: four bytes in, four zeros out, with the size
  // unchanged.
  EXPECT_EQ(take_error(file_overwrite_with_zeros(log.c_str(), &zeros)), "");
  EXPECT_EQ(zeros, 4);
  EXPECT_EQ(read_text(log), std::string(4, '\0'));
  EXPECT_EQ(take_error(file_truncate_by_name(log.c_str(), 1)), "");
  EXPECT_EQ(read_text(log).size(), 1u);
}

TEST_F(FileNamesTest, SizedFilesAllocationAndBulkRollback) {
  std::string path = dir / "sized";
  EXPECT_EQ(take_error(file_create_sized(path.c_str(), 1000000, true, false)), "");
  uint64_t allocated = 0;
  uint64_t size = 0;
  EXPECT_EQ(take_error(file_get_allocated_size(path.c_str(), &allocated, &size)), "");
  EXPECT_EQ(size, 1000000u);
  // The reported value is the larger of the size and blocks * 512. The length was set without
  // writing blocks, so the size wins; fully stored data would need at least 1954 blocks, or
  // 1000448 bytes.
  EXPECT_EQ(allocated, 1000000u);
  uint64_t freed = 9;
  EXPECT_EQ(take_error(file_shrink(path.c_str(), &freed)), "");
  EXPECT_EQ(freed, 0u);
  // With expand false the length 10 is not applied, yet the existing 1000000 bytes are still
  // dropped, leaving an empty file.
  EXPECT_EQ(take_error(file_create_allocated(path.c_str(), 10, FT_FILE, false, false)), "");
  EXPECT_EQ(read_text(path).size(), 0u);
  EXPECT_BV_ASSERT((void)file_create_allocated(path.c_str(), 10, FT_FILE, false, true),
                   "zero_data TRUE but expand_file FALSE.");
  error_stack* error = file_extend_allocation(path.c_str());
  // Compared as unsigned because the constant has its top bit set and would be negative as a
  // signed 32-bit value.
  EXPECT_EQ(static_cast<uint32_t>(errstack_code(error)), 0xCE61991Bu);
  EXPECT_EQ(take_error(error), "Error extending allocation for file \"" + path + "\". Operation unsupported.");
  EXPECT_EQ(take_error(file_release_allocation(path.c_str())), "");

  // The third entry lies in a directory that does not exist, so the failure comes after two
  // entries could be created, and those must be removed again.
  bv_file_allocation entries[3] = {
      {rope_create_from_text((dir / "b1").c_str()), 100, FT_FILE},
      {rope_create_from_text((dir / "b2").c_str()), 200, FT_FILE},
      {rope_create_from_text((dir / "no/such/b3").c_str()), 300, FT_FILE},
  };
  uint64_t total = 0;
  error = file_bulk_allocate(entries, 3, true, &total);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(take_error(error).find("Bulk file allocation failed."), std::string::npos);
  // The total still shows 100 + 200 after the rollback, so a caller must go by the error and not
  // by this number.
  EXPECT_EQ(total, 300u);
  EXPECT_FALSE(exists(dir / "b1"));
  EXPECT_FALSE(exists(dir / "b2"));
  // Creating the same two names now succeeds, and the total starts afresh instead of growing to
  // 600.
  EXPECT_EQ(take_error(file_bulk_allocate(entries, 2, true, &total)), "");
  EXPECT_EQ(total, 300u);
  EXPECT_EQ(read_text(dir / "b2").size(), 200u);
  for (auto& e : entries) rope_destroy(e.name);
}

TEST_F(FileNamesTest, RenameByKind) {
  std::string from = dir / "from";
  std::string to = dir / "to";
  write_text(from, "payload");
  EXPECT_EQ(take_error(file_rename_object(from.data(), from.size(), to.data(), to.size(), FT_FILE)), "");
  EXPECT_EQ(read_text(to), "payload");
  EXPECT_FALSE(exists(from));
  {
    // Renaming a name to itself makes no system call.
    ScopedOverride r(bv_os_file.rename, +[](const char*, const char*) -> int {
      // Should the rename entry be called after all, this error would surface and the check for an
      // empty text would fail.
      errno = EIO;
      return -1;
    });
    EXPECT_EQ(take_error(file_rename_object(to.data(), to.size(), to.data(), to.size(), FT_FILE)), "");
  }
  // The old name is already gone by now, yet the error speaks of the kind: sockets and symbolic
  // links are refused before the missing file matters.
  EXPECT_EQ(take_error(file_rename_object(from.data(), from.size(), to.data(), to.size(), FT_SOCKET)),
            "Error renaming socket \"" + from + "\" to \"" + to + "\". The renaming of sockets is not supported.");
  EXPECT_EQ(take_error(file_rename_object(from.data(), from.size(), to.data(), to.size(), FT_SYMLINK)),
            "Error renaming symbolic link \"" + from + "\" to \"" + to +
                "\". The renaming of symbolic links is not yet supported.");
  // The explicit length 3 keeps the embedded NUL; built from the literal alone, the string would
  // end after "a".
  std::string nul("a\0b", 3);
  EXPECT_NE(take_error(file_rename_object(to.data(), to.size(), nul.data(), nul.size(), FT_FILE)).find(
                "New file specification contains a NUL (0) byte."),
            std::string::npos);
  EXPECT_EQ(take_code(file_rename_object(from.data(), from.size(), to.data(), to.size(), FT_FILE)), 50005);

  // A file object follows its file to the new name; only regular files.
  bv_file* f = nullptr;
  EXPECT_EQ(take_error(file_open(&f, to.c_str(), FILE_RDONLY | FILE_BINARY)), "");
  std::string moved = dir / "moved";
  EXPECT_EQ(take_error(file_rename(f, moved.c_str())), "");
  EXPECT_EQ(std::string(file_get_name(f)), moved);
  EXPECT_EQ(take_error(file_close(f)), "");
  // Opening a directory read-only succeeds, so the refusal comes from file_rename, and the object
  // still has to be closed afterwards.
  EXPECT_EQ(take_error(file_open(&f, dir.path().c_str(), FILE_RDONLY | FILE_BINARY)), "");
  EXPECT_EQ(take_error(file_rename(f, (dir / "x").c_str())), "Cannot rename non-file.");
  EXPECT_EQ(take_error(file_close(f)), "");
}

TEST_F(FileNamesTest, TemporaryNameSkipsTakenCandidates) {
  write_text(dir / "tmpf0001.tmp", "");
  write_text(dir / "tmpf0002.tmp", "");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The candidates are looked up in the current directory, so the test moves into the scratch
  // directory. That setting is process-wide and is restored at the end; the checks in between are
  // EXPECTs, so a failing one does not skip the restore.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Twelve characters of name plus the terminating NUL.
  char name[13];
  EXPECT_EQ(pathname_temporary_name(name), name);
  EXPECT_STREQ(name, "tmpf0003.tmp");
  EXPECT_EQ(pathname_temporary_name(nullptr), nullptr);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(FileNamesTest, ReconstructRecreatesAVanishedFile) {
  std::string path = dir / "sub/v";
  mkdir((dir / "sub").c_str(), 0777);
  write_text(path, "survives");
  bv_file* f = nullptr;
  EXPECT_EQ(take_error(file_open(&f, path.c_str(), FILE_RDONLY | FILE_BINARY)), "");
  bool rebuilt = true;
  EXPECT_EQ(take_error(file_reconstruct(f, &rebuilt)), "");
  EXPECT_FALSE(rebuilt);
  // The open descriptor keeps the data alive once the name is gone. Removing the parent directory
  // too means that the rebuild has to create "sub" again before the file.
  unlink(path.c_str());
  rmdir((dir / "sub").c_str());
  EXPECT_EQ(take_error(file_reconstruct(f, &rebuilt)), "");
  EXPECT_TRUE(rebuilt);
  EXPECT_EQ(read_text(path), "survives");
  EXPECT_EQ(take_error(file_close(f)), "");
  EXPECT_EQ(take_error(file_sync_directory(dir.path().c_str())), "");
  EXPECT_NE(take_error(file_sync_directory((dir / "none").c_str())).find("Error syncing directory"),
            std::string::npos);
}

// ==== Error paths through the OS seam ====

TEST_F(FileNamesTest, RenameAcrossFileSystemsCopiesDurablyThenRemoves) {
  // Static so that the lambda can count without a capture; a capturing lambda would not convert to
  // the plain function pointer the override takes.
  static int syncs;
  std::string from = dir / "from";
  std::string to = dir / "to";
  write_text(from, std::string(600000, 'z'));
  syncs = 0;
  // Stays in force to the end of the test, so the failed copy and the directory case below also
  // meet EXDEV.
  ScopedOverride r(bv_os_file.rename, +[](const char*, const char*) -> int {
    errno = EXDEV;
    return -1;
  });
  {
    ScopedOverride s(bv_os_file.fsync, +[](int fd) -> int {
      ++syncs;
      // Forwards to the real call, so the copy is still synchronised while being counted.
      return ::fsync(fd);
    });
    EXPECT_EQ(take_error(file_rename_object(from.data(), from.size(), to.data(), to.size(), FT_FILE)), "");
  }
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(read_text(to), std::string(600000, 'z'));
  EXPECT_FALSE(exists(from));

  // A failed copy keeps the original.
  write_text(from, "keep me");
  {
    // The copy's bytes can be written but not forced to disk. The old name may be removed only
    // after that sync succeeds, so "from" must survive.
    ScopedOverride s(bv_os_file.fsync, +[](int) -> int {
      errno = EIO;
      return -1;
    });
    error_stack* error = file_rename_object(from.data(), from.size(), to.data(), to.size(), FT_FILE);
    ASSERT_NE(error, nullptr);
    std::string text = take_error(error);
    EXPECT_NE(text.find("Error renaming file \"" + from + "\" to \"" + to + "\"."), std::string::npos) << text;
    EXPECT_NE(text.find("Error synchronizing file"), std::string::npos) << text;
  }
  EXPECT_EQ(read_text(from), "keep me");

  // A directory is not moved by copying bytes.
  mkdir((dir / "d").c_str(), 0777);
  std::string d = dir / "d";
  std::string e = dir / "e";
  // The EXDEV failure is reported as it stands for a directory, with no fallback to copying, so
  // the source stays and no target appears.
  EXPECT_NE(take_error(file_rename_object(d.data(), d.size(), e.data(), e.size(), FT_DIRECTORY))
                .find("Rename directory system call failed."),
            std::string::npos);
  EXPECT_TRUE(exists(d));
  EXPECT_FALSE(exists(e));
}

TEST_F(FileNamesTest, SaveReportsTheSyncFailure) {
  std::string path = dir / "s";
  // file_save syncs through the fdatasync entry, whereas the cross-file-system copy above goes
  // through fsync, so each test must override the matching one.
  ScopedOverride s(bv_os_file.fdatasync, +[](int) -> int {
    errno = EIO;
    return -1;
  });
  error_stack* error = file_save(path.c_str(), FILE_BINARY, true, "abc", 3, nullptr);
  EXPECT_EQ(take_error(error), "Error synchronizing file \"" + path + "\". Input/output error.");
  // The override is still active; with sync false the save succeeds because no sync is requested.
  EXPECT_EQ(take_error(file_save(path.c_str(), FILE_BINARY, false, "abc", 3, nullptr)), "");
}

}  // namespace
