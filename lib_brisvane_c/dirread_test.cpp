// Directory reader and directory-path object.
#include "lib_brisvane_c/dirread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "lib_brisvane_c/dirpath.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/rope.h"

namespace {

using bv::low::ScopedOverride;

std::string text_of(const rope* r) { return std::string(rope_data_const(r), rope_length(r)); }

// Adds read_all to the scratch directory fixture. It takes one reader through its whole life, from
// creation over open, reads and close to destruction, and expects an empty error text at each
// step.
class DirreadTest : public FileScratchTest {
 protected:
  // name -> kind of every entry.
  std::map<std::string, ft_k> read_all(const std::string& path, bool no_follow) {
    // A map, because readdir promises no order of entries.
    std::map<std::string, ft_k> entries;
    bv_dirread* reader = bv_dirread_create();
    EXPECT_EQ(take_error(bv_dirread_open(reader, path.data(), path.size())), "");
    rope* name = rope_create_from_text(nullptr);
    for (;;) {
      bool end = false;
      ft_k kind = 0;
      EXPECT_EQ(take_error(bv_dirread_next(reader, name, &end, no_follow, &kind)), "");
      // The end call delivers no name and no kind, so the loop must leave before recording
      // anything.
      if (end) break;
      entries[text_of(name)] = kind;
      // bv_dirread_next stops the process when it is given a rope that still holds a name.
      rope_clear(name);
    }
    rope_destroy(name);
    EXPECT_EQ(take_error(bv_dirread_close(reader)), "");
    bv_dirread_destroy(reader);
    return entries;
  }
};

// Reads the same five entries twice, so that only the two links may change kind between the runs.
TEST_F(DirreadTest, KindsWithAndWithoutFollowingLinks) {
  write_text(dir / "file", "x");
  mkdir((dir / "sub").c_str(), 0777);
  symlink((dir / "sub").c_str(), (dir / "link").c_str());
  symlink((dir / "gone").c_str(), (dir / "dangling").c_str());
  // A pipe has no code of its own. The reader only asks for its status and does not open it, so
  // the test cannot block on it.
  mkfifo((dir / "pipe").c_str(), 0600);
  std::map<std::string, ft_k> expected = {
      {"file", FT_FILE}, {"sub", FT_DIRECTORY}, {"link", FT_SYMLINK}, {"dangling", FT_SYMLINK}, {"pipe", FT_VOLATILE}};
  EXPECT_EQ(read_all(dir.path() + "/", true), expected);
  // With links followed, "link" takes the kind of "sub", while "dangling" has no target to query
  // and falls back to FT_VOLATILE.
  expected["link"] = FT_DIRECTORY;
  expected["dangling"] = FT_VOLATILE;
  EXPECT_EQ(read_all(dir.path() + "/", false), expected);
  // The root covers the path that is empty without its slash and is opened as "/.".
  EXPECT_FALSE(read_all("/", true).empty());
}

// One reader serves the whole test, which works only because a refused open leaves it closed.
TEST_F(DirreadTest, OpenRefusesBadPathsAndReportsFailures) {
  bv_dirread* reader = bv_dirread_create();
  EXPECT_EQ(take_error(bv_dirread_open(reader, dir.path().data(), dir.path().size())),
            "Directory path specification invalid (does not end with a /).");
  // The explicit length of 4 keeps the nul and the final slash, so the nul is the only fault in
  // this path.
  std::string nul("/a\0/", 4);
  EXPECT_EQ(take_error(bv_dirread_open(reader, nul.data(), nul.size())),
            "Directory specification contains a NUL (0) byte.");
  // This path passes both text checks, so the failure comes from opendir itself.
  std::string missing = dir / "missing/";
  EXPECT_EQ(take_code(bv_dirread_open(reader, missing.data(), missing.size())), 50005);
  // None of the opens succeeded, so the reader is still closed.
  EXPECT_BV_ASSERT((void)bv_dirread_close(reader), "Incorrect open status.");
  // Reopening after a close works.
  std::string path = dir.path() + "/";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(take_error(bv_dirread_open(reader, path.data(), path.size())), "");
    EXPECT_EQ(take_error(bv_dirread_close(reader)), "");
  }
  EXPECT_EQ(take_error(bv_dirread_open(reader, path.data(), path.size())), "");
  {
    ScopedOverride r(bv_os_file.readdir, +[](DIR*) -> struct dirent* {
      errno = EIO;
      return nullptr;
    });
    rope* name = rope_create_from_text(nullptr);
    bool end = false;
    ft_k kind = 0;
    EXPECT_EQ(take_error(bv_dirread_next(reader, name, &end, true, &kind)),
              "Error obtaining next filename within directory.");
    rope_destroy(name);
  }
  // Destroying an open reader closes it.
  bv_dirread_destroy(reader);
}

// Takes one object through every composed form, then through the limits of its stack. The steps
// build on each other, so their order matters.
TEST_F(DirreadTest, DirpathComposesAndChecks) {
  bv_dirpath* p = bv_dirpath_create();
  bv_dirpath_set_absolute(p, "/data/", 6);
  bv_dirpath_push(p, "x", 1);
  bv_dirpath_push(p, "y", 1);
  rope* out = rope_create_from_text(nullptr);
  bv_dirpath_get_full(p, out);
  EXPECT_EQ(text_of(out), "/data/x/y/");
  // Each composing function insists on an empty rope, hence the clearing after each comparison.
  rope_clear(out);
  bv_dirpath_get_full_no_delimiter(p, out);
  EXPECT_EQ(text_of(out), "/data/x/y");
  rope_clear(out);
  bv_dirpath_get_relative(p, out);
  EXPECT_EQ(text_of(out), "x/y/");
  rope_clear(out);
  bv_dirpath_get_file(p, "f.dat", 5, out);
  EXPECT_EQ(text_of(out), "/data/x/y/f.dat");
  rope_clear(out);
  bv_dirpath_get_display(p, false, out);
  EXPECT_EQ(text_of(out), "#/x/y/");
  rope_clear(out);
  const char* bytes = nullptr;
  size_t length = 0;
  bv_dirpath_component(p, 2, &bytes, &length);
  EXPECT_EQ(std::string(bytes, length), "y");
  EXPECT_EQ(bv_dirpath_depth(p), 2);
  // "/data/" has two slashes, so the result is 2 - 1 = 1; "x" and "y" are not counted.
  EXPECT_EQ(bv_dirpath_absolute_depth(p), 1);
  // Indexes run from 1, so with two components 3 is the first one out of range.
  EXPECT_BV_ASSERT(bv_dirpath_component(p, 3, &bytes, &length), "Index is out of range.");
  EXPECT_BV_ASSERT(bv_dirpath_get_file(p, "a/b", 3, out), "Bad block arg.");
  // Two pops empty the stack, so the third has nothing to remove.
  bv_dirpath_pop(p);
  bv_dirpath_pop(p);
  EXPECT_BV_ASSERT(bv_dirpath_pop(p), "Zero length path.");
  // Without its final slash "/" is empty, which is the case that yields "/.".
  bv_dirpath_set_absolute(p, "/", 1);
  bv_dirpath_get_full_no_delimiter(p, out);
  EXPECT_EQ(text_of(out), "/.");
  EXPECT_BV_ASSERT(bv_dirpath_set_absolute(p, "/a", 2), "Illegal absolute path.");
  // Fills the stack up to the limit. The next push is refused before anything is appended, so the
  // depth still reads 999 afterwards.
  for (int i = 0; i < 999; ++i) bv_dirpath_push(p, "d", 1);
  EXPECT_BV_ASSERT(bv_dirpath_push(p, "d", 1), "Relative path is too deep.");
  EXPECT_EQ(bv_dirpath_depth(p), 999);
  rope_destroy(out);
  bv_dirpath_destroy(p);
}

// Directory and file names obey the same rules and differ only in wording, so each table row pairs
// the two complaints.
TEST_F(DirreadTest, NameChecksPrefixAndDirectoryForm) {
  struct Case {
    const char* name;
    const char* directory_complaint;
    const char* file_complaint;
  };
  const Case cases[] = {{"ok", nullptr, nullptr},
                        {"", "Directory name is empty.", "Filename is empty."},
                        {"a/b", "Directory name contains a slash (/).", "Filename contains a slash (/)."},
                        {".", "Directory name is \".\".", "Filename is \".\"."},
                        {"..", "Directory name is \"..\".", "Filename is \"..\"."}};
  // A std::string must not be built from a null pointer, so "no complaint" gets a visible text.
  auto str = [](const char* s) { return std::string(s != nullptr ? s : "(none)"); };
  for (const Case& c : cases) {
    EXPECT_EQ(str(bv_dirpath_check_directory_name(c.name, strlen(c.name))), str(c.directory_complaint));
    EXPECT_EQ(str(bv_dirpath_check_file_name(c.name, strlen(c.name))), str(c.file_complaint));
  }
  // Kept out of the table, where strlen would cut this name down to "a".
  EXPECT_EQ(str(bv_dirpath_check_directory_name("a\0b", 3)), "Directory name contains a nul.");
  EXPECT_EQ(str(bv_dirpath_check_absolute("", 0)), "Path must be non-empty.");
  EXPECT_EQ(str(bv_dirpath_check_absolute("a/", 2)), "Path must start with '/'.");
  EXPECT_EQ(str(bv_dirpath_check_absolute("/a", 2)), "Path must end with '/'.");

  EXPECT_TRUE(bv_dirpath_is_prefix("/a/", 3, "/a/b/", 5));
  EXPECT_TRUE(bv_dirpath_is_prefix("/a/", 3, "/a/", 3));
  // This and the next case fail on length alone: 5 and 4 bytes cannot be a prefix of 3.
  EXPECT_FALSE(bv_dirpath_is_prefix("/a/b/", 5, "/a/", 3));
  EXPECT_FALSE(bv_dirpath_is_prefix("/ab/", 4, "/a/", 3));
  EXPECT_BV_ASSERT(bv_dirpath_is_prefix("a/", 2, "/a/", 3), "Arg1.");

  rope* out = rope_create_from_text(nullptr);
  EXPECT_EQ(str(bv_dirpath_directory_form("/a/b", 4, out)), "(none)");
  EXPECT_EQ(text_of(out), "/a/b/");
  rope_clear(out);
  // Refused paths add nothing to out, so these three calls can share it without clearing; the
  // length check below confirms that.
  EXPECT_EQ(str(bv_dirpath_directory_form("/a/b/", 5, out)), "Directory name is empty.");
  EXPECT_EQ(str(bv_dirpath_directory_form("a/b", 3, out)), "Path must start with '/'.");
  EXPECT_EQ(str(bv_dirpath_directory_form("b", 1, out)), "Path must be non-empty.");
  EXPECT_EQ(rope_length(out), 0u);
  rope_destroy(out);
}

}  // namespace
