/*
 * Runs the path name functions over tables of names, then over the real and a faked current
 * directory. The fixture calls bv_file_test_init before each test. EXPECT_BV_ASSERT covers the
 * calls that must stop with a given message, such as filling a rope that is not empty. The last
 * test first changes the process's directory, then swaps bv_os_file.getcwd through ScopedOverride
 * to reach a very long path and a failing call.
 */
#include "lib_brisvane_c/pathname.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/rope.h"

namespace {

using bv::low::ScopedOverride;

// Takes the length from the rope, so a stray NUL byte would show up as a difference instead of
// ending the text.
std::string text_of(const rope* r) { return std::string(rope_data_const(r), rope_length(r)); }

class PathnameTest : public ::testing::Test {
 protected:
  void SetUp() override { bv_file_test_init(); }
};

TEST_F(PathnameTest, ParseSplitsIntoFourFieldsThatJoinBack) {
  struct Case {
    const char* name;
    int mode;
    const char* path;
    const char* ident;
    const char* exten;
    const char* vers;
  };
  // Among the cases are a ';' with no digits after it, one followed by a letter, a '/' in
  // file-only mode, a name that is all extension and one that is all directory.
  const Case cases[] = {
      {"/var/log/app.log;12", PATHNAME_WITH_DIRECTORY, "/var/log/", "app", ".log", ";12"},
      {"x;1a", PATHNAME_WITH_DIRECTORY, "", "x;1a", "", ""},
      {"notes;", PATHNAME_WITH_DIRECTORY, "", "notes", "", ";"},
      {"dir/name.txt", PATHNAME_FILE_ONLY, "", "dir/name", ".txt", ""},
      {".profile", PATHNAME_WITH_DIRECTORY, "", "", ".profile", ""},
      {"a.tar.gz", PATHNAME_WITH_DIRECTORY, "", "a.tar", ".gz", ""},
      {"/only/dir/", PATHNAME_WITH_DIRECTORY, "/only/dir/", "", "", ""},
      {"", PATHNAME_WITH_DIRECTORY, "", "", "", ""},
  };
  for (const Case& c : cases) {
    bv_pathname* p = bv_pathname_create();
    bv_pathname_parse(p, c.name, strlen(c.name), c.mode);
    EXPECT_EQ(text_of(p->pnf_path), c.path) << c.name;
    EXPECT_EQ(text_of(p->pnf_ident), c.ident) << c.name;
    EXPECT_EQ(text_of(p->pnf_exten), c.exten) << c.name;
    EXPECT_EQ(text_of(p->pnf_vers), c.vers) << c.name;
    rope* joined = rope_create_from_text(nullptr);
    bv_pathname_join(p, joined);
    EXPECT_EQ(text_of(joined), c.name);
    // The empty name leaves both the record and the joined rope empty, so neither check would fire
    // for it.
    if (c.name[0] != '\0') {
      EXPECT_BV_ASSERT(bv_pathname_join(p, joined), "Argument rope is not empty.");
      // Which field is found filled first depends on the case, so only the end the four messages
      // share is compared.
      EXPECT_BV_ASSERT(bv_pathname_parse(p, "a", 1, c.mode), "is non-empty.");
    }
    rope_destroy(joined);
    bv_pathname_destroy(p);
  }
  bv_pathname* p = bv_pathname_create();
  // The mode is checked after the fields, so this needs a record that is still empty.
  EXPECT_BV_ASSERT(bv_pathname_parse(p, "a", 1, 0), "pnip argument is not legal.");
  bv_pathname_destroy(p);
}

TEST_F(PathnameTest, PartsPithAndPredicates) {
  const char* name = "/a/b/file.txt;3";
  struct Case {
    void (*fn)(const char*, size_t, rope*);
    const char* expected;
  };
  const Case cases[] = {{pathname_directory, "/a/b/"},
                        {pathname_file_name, "file.txt;3"},
                        {pathname_ident, "file"},
                        {pathname_extension, ".txt"},
                        {pathname_version, ";3"}};
  for (const Case& c : cases) {
    rope* out = rope_create_from_text(nullptr);
    c.fn(name, strlen(name), out);
    EXPECT_EQ(text_of(out), c.expected);
    rope_destroy(out);
  }
  rope* out = rope_create_from_text(nullptr);
  // 7 is the length of the whole text; the "d/" stays because pith does not split off a directory.
  pathname_pith("d/x.c;2", 7, PATHNAME_PITH_NAME, out);
  EXPECT_EQ(text_of(out), "d/x.c;2");
  rope_clear(out);
  pathname_pith("d/x.c;2", 7, PATHNAME_PITH_IDENT, out);
  EXPECT_EQ(text_of(out), "d/x");
  // The rope still holds "d/x" from the call before, which is what triggers the stop.
  EXPECT_BV_ASSERT(pathname_pith("x", 1, PATHNAME_PITH_IDENT, out), "Argument rope is non-empty.");
  // Emptiness is checked before the kind, so without this the next call would stop with the other
  // message.
  rope_clear(out);
  EXPECT_BV_ASSERT(pathname_pith("x", 1, 7, out), "Bad pith kind.");
  rope_destroy(out);
  EXPECT_EQ(pathname_pith_length("abc.d", 5, PATHNAME_PITH_IDENT), 3u);

  EXPECT_TRUE(pathname_has_delimiter("a/b"));
  EXPECT_FALSE(pathname_has_delimiter("ab"));
  EXPECT_TRUE(pathname_is_relative("a/b"));
  EXPECT_FALSE(pathname_is_relative("/a"));
  EXPECT_FALSE(pathname_has_file_name(nullptr));
  EXPECT_FALSE(pathname_has_file_name("/a/"));
  EXPECT_TRUE(pathname_has_file_name("/a/b"));
  EXPECT_TRUE(pathname_same_directory("/a/x", "/a/y.c"));
  // Neither name has a directory part, and two empty parts do not count as the same directory.
  EXPECT_FALSE(pathname_same_directory("x", "y"));
  EXPECT_FALSE(pathname_same_directory("/a/x", "/b/x"));
  EXPECT_FALSE(pathname_same_directory(nullptr, "/a/x"));
}

TEST_F(PathnameTest, MergeReplacesTheFieldsTheSecondNameHas) {
  struct Case {
    const char* first;
    const char* second;
    const char* merged;
  };
  // A second name may carry a single field: ".log" is all extension and "/c/" all directory, so
  // the base name "old" survives both. The empty name changes nothing.
  const Case cases[] = {{"/a/b/old.txt", "new", "/a/b/new.txt"},
                        {"/a/b/old.txt", ".log", "/a/b/old.log"},
                        {"/a/b/old.txt", "/c/", "/c/old.txt"},
                        {"/a/b/old.txt;1", "x;2", "/a/b/x.txt;2"},
                        {"old.txt", "", "old.txt"}};
  for (const Case& c : cases) {
    rope* r = rope_create_from_text(c.first);
    pathname_merge_text(r, c.second);
    EXPECT_EQ(text_of(r), c.merged) << c.first << " + " << c.second;
    rope_destroy(r);
  }
}

TEST_F(PathnameTest, CurrentDirectoryAbsoluteAndMergeCwd) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  rope* cwd = rope_create_from_text(nullptr);
  EXPECT_TRUE(pathname_get_cwd(cwd));
  // Later expectations build on this text and not on dir.path(), which may reach the same
  // directory through a symbolic link that getcwd resolves.
  std::string real = text_of(cwd);
  EXPECT_EQ(real.back(), '/');
  rope* abs = pathname_absolute("x/y");
  EXPECT_EQ(text_of(abs), real + "x/y");
  rope_destroy(abs);
  abs = pathname_absolute("/x/y");
  EXPECT_EQ(text_of(abs), "/x/y");
  rope_destroy(abs);
  rope* name = rope_create_from_text("f.c");
  EXPECT_TRUE(pathname_merge_cwd(name));
  EXPECT_EQ(text_of(name), real + "f.c");
  // A relative directory is still a directory, so it takes the place of the current one and the
  // name does not change.
  rope_set_text(name, "sub/f.c");
  EXPECT_TRUE(pathname_merge_cwd(name));
  EXPECT_EQ(text_of(name), "sub/f.c");
  // The current directory belongs to the whole process, so it is put back for whatever runs next.
  ASSERT_EQ(chdir(saved), 0);

  // A long current directory grows the buffer; an unreadable one is
  // reported as false and leaves the name alone.
  static int calls;
  // A lambda turned into a plain function pointer cannot capture, hence the static counter; it is
  // reset here in case the test runs more than once in one process.
  calls = 0;
  {
    ScopedOverride g(bv_os_file.getcwd, +[](char* buffer, size_t size) -> char* {
      ++calls;
      // The sizes offered are 2048, 4096 and 6144, so the third call is the first to succeed.
      if (size < 6000) {
        errno = ERANGE;
        return nullptr;
      }
      std::string deep = "/" + std::string(5000, 'd');
      memcpy(buffer, deep.c_str(), deep.size() + 1);
      return buffer;
    });
    rope_clear(cwd);
    EXPECT_TRUE(pathname_get_cwd(cwd));
    // One '/', 5000 letters and the '/' added at the end.
    EXPECT_EQ(rope_length(cwd), 5002u);
    EXPECT_EQ(calls, 3);
  }
  {
    ScopedOverride g(bv_os_file.getcwd, +[](char*, size_t) -> char* {
      // Any error but ERANGE ends the loop at once; with ERANGE this fake would never let it
      // finish.
      errno = ENOENT;
      return nullptr;
    });
    rope_clear(cwd);
    EXPECT_FALSE(pathname_get_cwd(cwd));
    EXPECT_EQ(rope_length(cwd), 0u);
    rope_set_text(name, "f.c");
    EXPECT_FALSE(pathname_merge_cwd(name));
    EXPECT_EQ(text_of(name), "f.c");
    // Without a current directory the text comes back alone, still relative.
    abs = pathname_absolute("x");
    EXPECT_EQ(text_of(abs), "x");
    rope_destroy(abs);
  }
  rope_destroy(name);
  rope_destroy(cwd);
}

}  // namespace
