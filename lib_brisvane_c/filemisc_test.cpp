/*
 * Runs the path-named file operations on real objects in a scratch directory and checks both the
 * returned error and what is left on disk. An empty text from take_error stands for success;
 * failures are matched by full message, part of it, or code. Where a failure or race can't be
 * produced on demand, a test replaces one entry of bv_os_file through ScopedOverride, which lasts
 * to the end of its scope. The replacements are lambdas without captures, so any state they need
 * is static, and they call the real function with a leading "::" to get past the table.
 */
#include "lib_brisvane_c/filemisc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib_brisvane_c/dirpath.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

using bv::low::ScopedOverride;

// Adapts std::string paths to the pointer-and-length and rope arguments of the tree operations, so
// that the tests deal only with the returned error.
class FilemiscTest : public FileScratchTest {
 protected:
  static error_stack* remove_tree(const std::string& path) {
    return file_delete_object(path.data(), path.size(), FT_DIRECTORY);
  }
  static error_stack* copy_tree(const std::string& from, const std::string& to) {
    return file_copy_directory_tree(from.data(), from.size(), to.data(), to.size());
  }
  // The rope lives just for the call; the error outlives it and passes to the caller, who must
  // consume it.
  static error_stack* mkdir_p(const std::string& path) {
    rope* r = rope_create_from_text(path.c_str());
    error_stack* error = file_create_directory_path(r);
    rope_destroy(r);
    return error;
  }
};

// ---- System-call wrappers and information ----

TEST_F(FilemiscTest, OpenOrConnectReachesAListeningSocket) {
  std::string path = dir / "sock";
  int server = socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed first, so that the bounded copy below, which stops one byte early, leaves the path
  // terminated.
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A bound socket refuses connections until it listens. The backlog lets the connect below
  // complete although nothing here calls accept.
  ASSERT_EQ(listen(server, 1), 0);
  bool connected = false;
  int fd = bv_sys_open_or_connect(path.c_str(), O_RDWR, 0, &connected);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(connected);
  close(fd);
  // Not a socket: the open's own failure.
  fd = bv_sys_open_or_connect((dir / "missing").c_str(), O_RDONLY, 0, &connected);
  // The flag was true after the first call, so finding it false shows that a failed call resets
  // it.
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(connected);
  close(server);
  // A socket path too long for an address keeps the open's error.
  ScopedOverride o(bv_os_file.open, +[](const char*, int, mode_t) -> int {
    // Linux open gives ENXIO for a socket. With stat below reporting a socket too, the length of
    // the name is the one obstacle left to connecting.
    errno = ENXIO;
    return -1;
  });
  ScopedOverride s(bv_os_file.stat, +[](const char*, struct stat* st) -> int {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFSOCK | 0777;
    return 0;
  });
  // One slash and 107 letters make 108 characters, which on Linux fill sun_path completely and
  // leave no room for the terminating NUL.
  std::string long_path = "/" + std::string(107, 's');
  EXPECT_EQ(bv_sys_open_or_connect(long_path.c_str(), O_RDWR, 0, &connected), -1);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_FALSE(connected);
}

TEST_F(FilemiscTest, FileSystemInformation) {
  bv_fs_info a;
  EXPECT_FALSE(bv_fs_info_init(nullptr));
  ASSERT_TRUE(bv_fs_info_init(&a));
  EXPECT_FALSE(a.valid);
  EXPECT_TRUE(bv_fs_info_get(&a, dir.path().c_str()));
  EXPECT_TRUE(a.valid);
  EXPECT_GT(a.block_size, 0u);
  // The "/." suffix spells the same directory differently, so the match can't come from equal path
  // text.
  EXPECT_TRUE(bv_fs_info_path_on_same_fs(&a, (dir.path() + "/.").c_str()));
  bv_fs_info b;
  bv_fs_info_init(&b);
  // b is initialised but not filled, and an invalid record matches nothing.
  EXPECT_FALSE(bv_fs_info_same_fs(&a, &b));
  int fd = open(dir.path().c_str(), O_RDONLY);
  EXPECT_TRUE(bv_fs_info_fill_from_descriptor(&b, fd));
  close(fd);
  EXPECT_TRUE(bv_fs_info_same_fs(&a, &b));
  // b is already valid here, yet the path form still looks at the path and fails; only the
  // descriptor form returns early for a valid record.
  EXPECT_FALSE(bv_fs_info_fill_from_path(&b, (dir / "missing").c_str()));

  // Root may use the reserved blocks, others may not.
  ScopedOverride v(bv_os_file.statvfs, +[](const char*, struct statvfs* out) -> int {
    // The two block sizes and the two free counts differ, so that a mix-up shows in the result.
    // Free space counts f_frsize units: 100 * 4096 = 409600 for root and 80 * 4096 = 327680 for
    // others. The block size reported is f_bsize, 8192.
    memset(out, 0, sizeof *out);
    out->f_bsize = 8192;
    out->f_frsize = 4096;
    out->f_bfree = 100;
    out->f_bavail = 80;
    return 0;
  });
  // Static because the lambda can't capture; changing it switches the user between calls without
  // replacing the override again.
  static uid_t uid;
  ScopedOverride u(bv_os_file.geteuid, +[]() -> uid_t { return uid; });
  uint64_t bytes = 0;
  uid = 0;
  EXPECT_EQ(take_error(file_system_free_space(dir.path().c_str(), &bytes)), "");
  EXPECT_EQ(bytes, 409600u);
  uid = 1000;
  EXPECT_EQ(take_error(file_system_free_space(dir.path().c_str(), &bytes)), "");
  EXPECT_EQ(bytes, 327680u);
  EXPECT_EQ(take_error(file_system_block_size(dir.path().c_str(), &bytes)), "");
  EXPECT_EQ(bytes, 8192u);
  std::string missing = dir / "missing";
  // A missing directory gets its own sentence in place of the system's error text.
  EXPECT_EQ(take_error(file_system_free_space(missing.c_str(), &bytes)),
            "Unable to determine space available on file system at " + missing + ". No such directory " +
                missing + ".");
}

TEST_F(FilemiscTest, FileSystemInformationFailures) {
  ScopedOverride v(bv_os_file.statvfs, +[](const char*, struct statvfs*) -> int {
    errno = EIO;
    return -1;
  });
  // Starts at a value other than 0, so that the check below proves the output is cleared on
  // failure.
  uint64_t bytes = 7;
  EXPECT_EQ(take_error(file_system_block_size(dir.path().c_str(), &bytes)),
            "Unable to determine the file system block size. Input/output error. Internal reference #27A96FB0.");
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(take_error(file_system_free_space(dir.path().c_str(), &bytes)),
            "Unable to determine space available on file system at " + dir.path() + ". Input/output error");
}

TEST_F(FilemiscTest, NamedObjectQueries) {
  std::string file = dir / "f";
  write_text(file, "12345");
  // Starts true, so that the missing path must actively set it to false.
  bool yes = true;
  EXPECT_EQ(take_error(file_directory_exists((dir / "missing").c_str(), &yes)), "");
  EXPECT_FALSE(yes);
  // Something that exists but is no directory is an error, unlike a missing path, which is a plain
  // "no".
  EXPECT_EQ(take_error(file_directory_exists(file.c_str(), &yes)),
            "Error identifying presence of \"" + file + "\". Not a directory.");
  EXPECT_EQ(take_error(file_directory_exists(dir.path().c_str(), &yes)), "");
  EXPECT_TRUE(yes);
  EXPECT_TRUE(file_directory_can_open(dir.path().c_str()));
  EXPECT_FALSE(file_directory_can_open(file.c_str()));

  uint64_t size = 0;
  EXPECT_EQ(take_error(file_get_size_by_name(file.data(), file.size(), true, &size)), "");
  EXPECT_EQ(size, 5u);
  std::string missing = dir / "missing";
  EXPECT_EQ(take_code(file_get_size_by_name(missing.data(), missing.size(), true, &size)), 50005);
  // The explicit length keeps the embedded NUL. Such a name is refused with 50003 and not cut to
  // "a", which would give 50005 for a missing file.
  std::string nul("a\0b", 3);
  struct stat st;
  EXPECT_EQ(take_code(file_stat(nul.data(), nul.size(), true, &st)), 50003);
  uint64_t blocks = 0;
  EXPECT_EQ(take_error(file_get_blocks_by_name(file.data(), file.size(), &blocks)), "");
  int64_t change = 0;
  int64_t modification = 0;
  // The access time is not wanted; a null output is skipped.
  EXPECT_TRUE(file_get_times(file.c_str(), true, &change, &modification, nullptr));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(modification, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_FALSE(file_get_times(missing.c_str(), true, &change, nullptr, nullptr));

  std::string link = dir / "link";
  EXPECT_EQ(take_error(file_create_symbolic_link(file.c_str(), link.c_str())), "");
  // The second attempt fails because the link name is now taken; an existing link is not replaced.
  EXPECT_NE(take_error(file_create_symbolic_link(file.c_str(), link.c_str())).find("Error creating symbolic link"),
            std::string::npos);
  bool is_link = false;
  EXPECT_EQ(take_error(file_is_symbolic_link(link.c_str(), &is_link)), "");
  EXPECT_TRUE(is_link);
  EXPECT_EQ(take_error(file_is_symbolic_link(file.c_str(), &is_link)), "");
  EXPECT_FALSE(is_link);
  bool same = false;
  // Links are followed for this comparison, so a link and its target count as one object.
  EXPECT_EQ(take_error(file_same_object(file.c_str(), link.c_str(), &same)), "");
  EXPECT_TRUE(same);
  EXPECT_EQ(take_error(file_same_object(file.c_str(), dir.path().c_str(), &same)), "");
  EXPECT_FALSE(same);
  // The message names the second path, the one whose status could not be read.
  EXPECT_EQ(take_error(file_same_object(file.c_str(), missing.c_str(), &same)),
            "Error processing status of \"" + missing + "\": No such file or directory Internal reference #2C29BADE.");

  rope* path = rope_create_from_text("/a/b///");
  file_strip_trailing_delimiters(path);
  EXPECT_STREQ(rope_data_const(path), "/a/b");
  rope_destroy(path);
}

// Only the text after the last dot counts, ignoring case: "x.tar.gz" matches by "gz", while
// "a.gz.txt" is judged by "txt". A name needs something before the dot, so ".gz" does not match,
// and "gz" without a dot has no extension.
TEST_F(FilemiscTest, CompressedExtensions) {
  struct Case {
    const char* name;
    bool compressed;
  };
  const Case cases[] = {{"backup.TGZ", true}, {"x.tar.gz", true}, {"a.Mp3", true}, {"z.zoo", true},
                        {".gz", false},       {"gz", false},       {"name.", false}, {"a.txt", false},
                        {"a.gz.txt", false}};
  for (const Case& c : cases) {
    rope* name = rope_create_from_text(c.name);
    EXPECT_EQ(file_name_has_compressed_extension(name), c.compressed) << c.name;
    rope_destroy(name);
  }
  EXPECT_FALSE(bv_failure_point_triggered("DIR_MISSING"));
}

// ---- Whole objects and trees ----

TEST_F(FilemiscTest, CreateObjectByKind) {
  std::string file = dir / "f";
  write_text(file, "keep");
  EXPECT_EQ(take_error(file_create_object(file.data(), file.size(), FT_FILE)), "");
  // Creating a file over an existing one succeeds and must not truncate it; a directory in the
  // same position is an error, as checked below.
  EXPECT_EQ(read_text(file), "keep");
  std::string sub = dir / "sub";
  EXPECT_EQ(take_error(file_create_object(sub.data(), sub.size(), FT_DIRECTORY)), "");
  EXPECT_EQ(take_error(file_create_object(sub.data(), sub.size(), FT_DIRECTORY)),
            "Error creating directory \"" + sub + "\". File exists.");
  // sub already exists, but the unsupported kind is what gets reported, not the taken name.
  EXPECT_EQ(take_error(file_create_object(sub.data(), sub.size(), FT_SOCKET)), "The creation of sockets is not supported.");
  EXPECT_EQ(take_error(file_create_object(sub.data(), sub.size(), FT_SYMLINK)),
            "The creation of symbolic links is not yet supported.");
  EXPECT_EQ(take_error(file_create_object(sub.data(), sub.size(), FT_VOLATILE)),
            "The creation of volatile files is not supported.");
  std::string nul("a\0b", 3);
  EXPECT_EQ(take_error(file_create_object(nul.data(), nul.size(), FT_FILE)),
            "File specification contains a NUL (0) byte.");
  // 9 lies outside the valid codes 1 to 7, so it asserts instead of returning an ordinary error.
  // The cast discards the nodiscard result.
  EXPECT_BV_ASSERT((void)file_create_object(sub.data(), sub.size(), 9), "ft_k.");
}

TEST_F(FilemiscTest, DeleteRemovesTreeButNotWhatLinksPointTo) {
  std::string outside = dir / "outside";
  mkdir(outside.c_str(), 0777);
  write_text(outside + "/precious", "x");
  std::string tree = dir / "a/b";
  std::filesystem::create_directories(tree + "/c/d");
  write_text(tree + "/c/d/f", "1");
  write_text(tree + "/g", "2");
  // One link to a directory and one to a file, at different depths; both must go as links while
  // their targets stay.
  symlink(outside.c_str(), (tree + "/c/to_dir").c_str());
  symlink((outside + "/precious").c_str(), (tree + "/to_file").c_str());
  // The trailing '/' is accepted. Only b and what lies below it are removed; its parent a must
  // survive.
  EXPECT_EQ(take_error(remove_tree(tree + "/")), "");
  EXPECT_FALSE(exists(tree));
  EXPECT_TRUE(exists(dir / "a"));
  EXPECT_EQ(read_text(outside + "/precious"), "x");
  // A file by kind 2; a missing one is an error.
  std::string f = dir / "a/f";
  write_text(f, "y");
  EXPECT_EQ(take_error(file_delete_object(f.data(), f.size(), FT_FILE)), "");
  EXPECT_EQ(take_code(file_delete_object(f.data(), f.size(), FT_FILE)), 50005);
  // A link named as the directory to delete is not followed into.
  std::string link = dir / "link";
  symlink(outside.c_str(), link.c_str());
  // Refused with an error, in contrast to a link found inside the tree, which is removed.
  EXPECT_NE(take_error(remove_tree(link)), "");
  EXPECT_EQ(read_text(outside + "/precious"), "x");
  // Only '/' characters: nothing sensible to delete.
  EXPECT_EQ(take_error(file_delete_object("///", 3, FT_DIRECTORY)), "Directory name is empty.");
}

TEST_F(FilemiscTest, CopyTreeCopiesFilesAndDirectories) {
  std::string src = dir / "src";
  std::filesystem::create_directories(src + "/x/y");
  write_text(src + "/top", "T");
  // Compared as a whole after the copy, so a lost, repeated or short block would show.
  write_text(src + "/x/y/deep", std::string(700000, 'd'));
  mkdir((src + "/empty").c_str(), 0777);
  std::string dst = dir / "dst";
  EXPECT_EQ(take_error(copy_tree(src + "/", dst)), "");
  EXPECT_EQ(read_text(dst + "/top"), "T");
  EXPECT_EQ(read_text(dst + "/x/y/deep"), std::string(700000, 'd'));
  EXPECT_TRUE(std::filesystem::is_directory(dst + "/empty"));

  // The names differ only in case, and that is enough to be refused as a copy onto itself, even on
  // a file system that tells them apart.
  EXPECT_EQ(take_error(copy_tree(src, dir / "SRC")), "Can't copy " + src + " to itself");
  // dst is left from the first copy; an existing destination is refused with 50006, not merged
  // into.
  EXPECT_EQ(take_code(copy_tree(src, dst)), 50006);
  EXPECT_EQ(take_code(copy_tree(dir / "nothing", dir / "new")), 50005);
  // A missing source must be noticed without leaving an empty destination behind.
  EXPECT_FALSE(exists(dir / "new"));
}

TEST_F(FilemiscTest, CopyTreeRefusesOtherKindsAndRollsBack) {
  std::string src = dir / "src";
  std::filesystem::create_directories(src + "/sub");
  write_text(src + "/sub/file", "f");
  // A FIFO is reported under the name "volatile file".
  mkfifo((src + "/sub/pipe").c_str(), 0600);
  std::string dst = dir / "dst";
  error_stack* error = copy_tree(src, dst);
  ASSERT_NE(error, nullptr);
  // The code is read before take_error, which consumes the stack.
  EXPECT_EQ(errstack_code(error), 50008);
  EXPECT_EQ(take_error(error), "\"pipe\" is a volatile file.");
  EXPECT_FALSE(exists(dst));

  // A link in the source is neither followed nor copied.
  unlink((src + "/sub/pipe").c_str());
  // Following this link would copy a system directory, so the copy must stop at the link and roll
  // back.
  symlink("/etc", (src + "/sub/etc").c_str());
  EXPECT_EQ(take_error(copy_tree(src, dst)), "\"etc\" is a symbolic link.");
  EXPECT_FALSE(exists(dst));

  // A destination that is a file is left alone.
  unlink((src + "/sub/etc").c_str());
  write_text(dst, "not mine");
  EXPECT_NE(take_error(copy_tree(src, dst)), "");
  // The rollback covers only a tree that the copy itself made, so an object already in its place
  // keeps its contents.
  EXPECT_EQ(read_text(dst), "not mine");
}

TEST_F(FilemiscTest, CopyContentsDoesNotWriteThroughAPlantedLink) {
  std::string src = dir / "src";
  write_text(src, "new");
  std::string target = dir / "target";
  write_text(target, "victim");
  std::string dst = dir / "dst";
  symlink(target.c_str(), dst.c_str());
  // Opening dst for truncation through the link would empty target; the refusal has to come before
  // any byte is written.
  EXPECT_NE(take_error(file_copy_contents(src.data(), src.size(), dst.data(), dst.size())), "");
  EXPECT_EQ(read_text(target), "victim");
  std::string missing = dir / "missing";
  EXPECT_EQ(take_error(file_copy_contents(missing.data(), missing.size(), target.data(), target.size())),
            "Error opening file \"" + missing + "\". No such file or directory.");
  std::string nul("a\0b", 3);
  EXPECT_EQ(take_error(file_copy_contents(nul.data(), nul.size(), dst.data(), dst.size())),
            "Source filename contains a nul.");
  EXPECT_EQ(take_error(file_copy_contents(src.data(), src.size(), nul.data(), nul.size())),
            "Destination filename contains a nul.");
}

TEST_F(FilemiscTest, CreateDirectoryPathMakesEveryMissingParent) {
  std::string a = dir / "a";
  mkdir(a.c_str(), 0777);
  // a exists while b and c do not, so this call makes two levels; the repeated call below finds
  // all of them present and succeeds.
  EXPECT_EQ(take_error(mkdir_p(a + "/b/c/")), "");
  EXPECT_TRUE(std::filesystem::is_directory(a + "/b/c"));
  EXPECT_EQ(take_error(mkdir_p(a + "/b/c/")), "");
  EXPECT_EQ(take_error(mkdir_p(a + "/b")),
            "Invalid directory specification \"" + a + "/b\". Path must end with '/'.");
  write_text(a + "/file", "");
  EXPECT_EQ(take_error(mkdir_p(a + "/file/x/")),
            "Error identifying presence of \"" + a + "/file/x/\". Not a directory.");
  // A parent that cannot be examined stops the walk with its name.
  ScopedOverride o(bv_os_file.opendir, +[](const char* p) -> DIR* {
    // Fails just for paths ending in "/locked/", which is 8 characters long. The size test comes
    // first because compare with a start before the beginning of the string would throw.
    std::string path(p);
    if (path.size() >= 8 && path.compare(path.size() - 8, 8, "/locked/") == 0) {
      errno = EACCES;
      return nullptr;
    }
    return ::opendir(p);
  });
  // The request was for locked/x/, but the message names locked/, the parent at which the walk
  // stopped.
  EXPECT_NE(take_error(mkdir_p(a + "/locked/x/")).find("Unable to create directory \"" + a + "/locked/\"."),
            std::string::npos);
  // Relative paths are taken from the current directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The current directory belongs to the whole process. The check between the two chdir calls is
  // an EXPECT, which does not leave the test, so the old directory is restored even when it fails.
  ASSERT_EQ(chdir(a.c_str()), 0);
  EXPECT_EQ(take_error(mkdir_p("rel/one/")), "");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(std::filesystem::is_directory(a + "/rel/one"));
}

TEST_F(FilemiscTest, TreeSizeAndDiskUsage) {
  std::string top = dir / "t";
  std::filesystem::create_directories(top + "/sub/deeper");
  write_text(top + "/a", std::string(100, 'a'));
  write_text(top + "/sub/b", std::string(20, 'b'));
  write_text(top + "/sub/deeper/c", std::string(3, 'c'));
  std::string target = top + "/sub/b";
  symlink(target.c_str(), (top + "/link").c_str());
  mkfifo((top + "/pipe").c_str(), 0600);
  LogCapture logs;
  bv_dirpath* path = bv_dirpath_create();
  // The directory path is given with its trailing '/'.
  std::string absolute = top + "/";
  bv_dirpath_set_absolute(path, absolute.data(), absolute.size());
  uint64_t total = 0;
  EXPECT_EQ(take_error(file_tree_size(path, logs.log(), &total)), "");
  // The link counts as a file of its own length.
  EXPECT_EQ(total, 123u + target.size());
  // The single message is for the FIFO, which is skipped without failing the walk.
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0], std::make_pair(static_cast<int>(LOG_ERROR), std::string("File type not dealt with.")));

  // lstat, so that an object is measured itself and not through a link; st_blocks counts units of
  // 512 bytes whatever the file system's block size.
  auto blocks = [](const std::string& p) {
    struct stat st;
    lstat(p.c_str(), &st);
    return static_cast<uint64_t>(st.st_blocks) * 512;
  };
  EXPECT_EQ(take_error(file_tree_disk_usage(path, logs.log(), &total)), "");
  // Directories count with their allocated blocks, files with their lengths: 100 + 20 + 3 = 123.
  // The link adds nothing here.
  EXPECT_EQ(total, blocks(top) + blocks(top + "/sub") + blocks(top + "/sub/deeper") + 123u);
  // The log accumulates: one message from the size walk and two more from this one, which passes
  // over the link as well as the FIFO.
  EXPECT_EQ(logs.messages().size(), 3u);
  // Both walks extend the caller's path as they descend and must bring it back to where it began.
  EXPECT_EQ(bv_dirpath_depth(path), 0);

  // Links that loop end the walk (the system gives up on the name or the
  // path grows too deep) without breaking the directory path.
  symlink(top.c_str(), (top + "/sub/loop").c_str());
  (void)take_error(file_tree_size(path, logs.log(), &total));
  // How the looping walk ends depends on the system, so its result is ignored; the depth must
  // return to 0 on an error exit too.
  EXPECT_EQ(bv_dirpath_depth(path), 0);
  bv_dirpath_destroy(path);
}

TEST_F(FilemiscTest, PrintStatus) {
  std::string file = dir / "f";
  write_text(file, "12345");
  o_stream* out = os_create();
  rope* text = rope_create_from_text(nullptr);
  os_att_rope(out, text);
  EXPECT_EQ(take_error(file_print_status(file.c_str(), out)), "");
  // Flushed before the rope is read, so that buffered output has reached it.
  os_flush(out);
  std::string printed(rope_data_const(text), rope_length(text));
  EXPECT_EQ(printed.find("File \"" + file + "\":\n  st_dev:   "), 0u) << printed;
  // The newlines on both sides make the match a whole line, so a size such as 51 would not pass.
  EXPECT_NE(printed.find("\n  st_size:  5\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\n  st_ctime: "), std::string::npos) << printed;
  std::string missing = dir / "missing";
  EXPECT_EQ(take_error(file_print_status(missing.c_str(), out)),
            "Error printing status for \"" + missing + "\". Error calling stat() on file \"" + missing +
                "\". No such file or directory.");
  // The stream goes first because it is still attached to the rope.
  os_destroy(out);
  rope_destroy(text);
}

// ==== Error paths through the OS seam ====

TEST_F(FilemiscTest, DeleteDoesNotFollowALinkSwappedInDuringTheWalk) {
  // The walk sees "victim" as a directory, but by the time it opens it the
  // name is a link to a directory outside the tree.
  std::string outside = dir / "outside";
  mkdir(outside.c_str(), 0777);
  write_text(outside + "/precious", "x");
  std::string tree = dir / "tree";
  mkdir(tree.c_str(), 0777);
  symlink(outside.c_str(), (tree + "/victim").c_str());
  ScopedOverride s(bv_os_file.fstatat, +[](int fd, const char* name, struct stat* st, int flags) -> int {
    int rc = ::fstatat(fd, name, st, flags);
    // Only the reported type is falsified, and only after a successful call; on disk the entry
    // stays a link throughout. Opening it as a directory without following links then fails, which
    // ends the deletion with an error.
    if (rc == 0 && strcmp(name, "victim") == 0) st->st_mode = S_IFDIR | 0777;
    return rc;
  });
  EXPECT_NE(take_error(remove_tree(tree)), "");
  EXPECT_EQ(read_text(outside + "/precious"), "x");
}

TEST_F(FilemiscTest, CopyTreeFailingMidwayRemovesThePartialCopy) {
  static int writes;
  std::string src = dir / "src";
  std::filesystem::create_directories(src + "/a");
  write_text(src + "/a/one", "1");
  write_text(src + "/a/two", "2");
  write_text(src + "/three", "3");
  // Statics keep their value when the tests are repeated in one process, so the count is reset
  // here.
  writes = 0;
  ScopedOverride w(bv_os_file.write, +[](int fd, const void* b, size_t n) -> ssize_t {
    // The three files hold one byte each and are visited in no fixed order. Failing the second
    // write means that, whatever the order, part of the destination already exists and has to be
    // removed.
    if (++writes == 2) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, b, n);
  });
  error_stack* error = copy_tree(src, dir / "dst");
  ASSERT_NE(error, nullptr);
  // 50007 marks the failed write; the rollback must not replace it with an error of its own.
  EXPECT_EQ(errstack_code(error), 50007);
  EXPECT_NE(take_error(error).find("Error writing copy destination file"), std::string::npos);
  EXPECT_FALSE(exists(dir / "dst"));
}

TEST_F(FilemiscTest, ReadAndCloseFailuresOfACopyAreReported) {
  std::string src = dir / "src";
  write_text(src, "abc");
  std::string dst = dir / "dst";
  {
    // Its own scope ends this override before the next part, which needs working reads to get as
    // far as closing.
    ScopedOverride r(bv_os_file.read, +[](int, void*, size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
    EXPECT_EQ(take_error(file_copy_contents(src.data(), src.size(), dst.data(), dst.size())),
              "Error reading copy source file \"" + src + "\". Input/output error.");
  }
  {
    static int closes;
    closes = 0;
    ScopedOverride c(bv_os_file.close, +[](int fd) -> int {
      ::close(fd);
      // The descriptor is really closed before a failure is reported, so none leaks. The second
      // close is the destination's, as the expected message shows; an error there can mean lost
      // data, so it fails the copy.
      if (++closes == 2) {
        errno = EIO;
        return -1;
      }
      return 0;
    });
    EXPECT_EQ(take_error(file_copy_contents(src.data(), src.size(), dst.data(), dst.size())),
              "Error closing file \"" + dst + "\". Input/output error.");
  }
}

}  // namespace
