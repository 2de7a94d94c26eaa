/*
 * Checks the path object through its public functions, mostly with tables of input and expected
 * text, and looks straight at heap and heap_size where buffer growth is the point. The fixture
 * supplies two live, empty paths: one is worked on, the other receives removed parts or extensions
 * or serves for comparison. Tests reuse them through bv_file_path_reset, which needs a live
 * object. Misuse is expected to stop with a given message, which EXPECT_BV_ASSERT compares.
 */
#include "lib_brisvane_c/bv_file_path.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib_brisvane_c/file_test_util.h"

namespace {

class FilePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_file_test_init();
    bv_file_path_init(&path, nullptr);
    bv_file_path_init(&other, nullptr);
  }
  // Deinit checks the magic numbers, so a test must leave both paths alive. This is why the
  // poisoned object in the last test is a separate local.
  void TearDown() override {
    bv_file_path_deinit(&path);
    bv_file_path_deinit(&other);
  }
  std::string text() const { return bv_file_path_text(&path); }
  bv_file_path path;
  bv_file_path other;
};

TEST_F(FilePathTest, GrowsOutOfTheInlineBufferIn512ByteSteps) {
  // 1023 characters and the NUL fill the 1024 inline bytes exactly. The next character needs 1025
  // bytes, which rounds up to 1536.
  bv_file_path_append_text(&path, std::string(1023, 'a').c_str());
  EXPECT_EQ(path.heap, nullptr);
  bv_file_path_append_text(&path, "b");
  ASSERT_NE(path.heap, nullptr);
  EXPECT_EQ(path.heap_size, 1536u);
  // Adds 511 characters for a total of 1535, which with the NUL just fits into 1536. The "d" after
  // it needs 1537 bytes and takes the next step to 2048.
  bv_file_path_append_text(&path, std::string(1535 - 1024, 'c').c_str());
  EXPECT_EQ(path.heap_size, 1536u);
  bv_file_path_append_text(&path, "d");
  EXPECT_EQ(bv_file_path_length(&path), 1536u);
  EXPECT_EQ(path.heap_size, 2048u);
  // Shrinking keeps the heap buffer.
  bv_file_path_clear(&path);
  EXPECT_EQ(path.heap_size, 2048u);
  EXPECT_EQ(text(), "");
}

TEST_F(FilePathTest, AppendingComponents) {
  struct Case {
    const char* base;
    const char* component;
    const char* result;
  };
  // The fourth case shows that a '/' on both sides is kept twice; joining adds a delimiter but
  // never removes one.
  const Case cases[] = {{"a", "b", "a/b"},   {"a/", "b", "a/b"}, {"a", "/b", "a/b"}, {"a/", "/b", "a//b"},
                        {"", "b", "b"},      {"a", "", "a"},     {"a", nullptr, "a"}};
  for (const Case& c : cases) {
    bv_file_path_reset(&path, c.base);
    bv_file_path_append(&path, c.component);
    EXPECT_EQ(text(), c.result) << c.base << " + " << (c.component ? c.component : "NULL");
  }
  bv_file_path_reset(&path, "/data");
  bv_file_path_append_directory(&path, "x");
  EXPECT_EQ(text(), "/data/x/");
  // 8 is the length of "0007.dat" alone. The path already ends with '/', so no delimiter is added
  // here.
  EXPECT_EQ(bv_file_path_append_format(&path, "%04d.dat", 7), 8);
  EXPECT_EQ(text(), "/data/x/0007.dat");
  bv_file_path_reset(&path, "n");
  // The formatted form adds its '/' before it knows the result, so the text gets two where
  // bv_file_path_append would give "n/m".
  bv_file_path_append_format(&path, "/%s", "m");
  EXPECT_EQ(text(), "n//m");
}

TEST_F(FilePathTest, RemovePartsExtensionAndDepth) {
  bv_file_path_reset(&path, "/data/cluster/0001");
  bv_file_path_remove_last(&path, &other);
  EXPECT_EQ(text(), "/data/cluster/");
  EXPECT_STREQ(bv_file_path_text(&other), "0001");
  // Here the path ends with '/', which leaves together with its component, so "cluster/" comes out
  // and "/data/" remains.
  bv_file_path_remove_last(&path, &other);
  EXPECT_EQ(text(), "/data/");
  EXPECT_STREQ(bv_file_path_text(&other), "cluster/");
  bv_file_path_reset(&path, "/a");
  bv_file_path_remove_last(&path, nullptr);
  EXPECT_EQ(text(), "");

  struct Parts {
    const char* directory;
    const char* name;
    const char* extension;
    const char* result;
  };
  const Parts parts[] = {{nullptr, "name", "log", "name.log"},
                         {"dir", "name", ".log", "dir/name.log"},
                         {"dir/", "name", nullptr, "dir/name"}};
  for (const Parts& p : parts) {
    // No reset is needed between the cases, since set_parts replaces the old text.
    bv_file_path_set_parts(&path, p.directory, p.name, p.extension);
    EXPECT_EQ(text(), p.result);
  }
  EXPECT_BV_ASSERT(bv_file_path_set_parts(&path, nullptr, nullptr, nullptr),
                   "All path components are NULL or empty strings. This is certainly wrong.");

  bv_file_path_reset(&path, "/a.b/c");
  // The dot sits in a directory name and still counts, because the search does not stop at a '/'.
  bv_file_path_get_extension(&path, &other);
  EXPECT_STREQ(bv_file_path_text(&other), ".b/c");
  bv_file_path_reset(&path, "/a/b");
  // The target still holds ".b/c" from the step before, so the empty result proves that it is
  // cleared even when there is no dot.
  bv_file_path_get_extension(&path, &other);
  EXPECT_STREQ(bv_file_path_text(&other), "");

  struct Depth {
    const char* text;
    uint32_t depth;
  };
  for (const Depth& d : {Depth{"/a/b", 2}, Depth{"/a/b/", 3}, Depth{"/", 1}, Depth{"a/b", 0}, Depth{"", 0}}) {
    bv_file_path_reset(&path, d.text);
    EXPECT_EQ(bv_file_path_depth(&path), d.depth) << d.text;
  }
}

TEST_F(FilePathTest, NormaliseTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "/x/../../y" loses "x" with the first ".." and keeps the second, which then stands at the
  // root. "/a/b/.." stays because no '/' follows the dots, and the backslashes are converted
  // before the steps are resolved.
  const Case cases[] = {{"/a//b/./c/../d", "/a/b/d"}, {"/x/../../y", "/../y"}, {"a/../b", "b"},
                        {"a\\b\\..\\c", "a/c"},       {"/a/b/..", "/a/b/.."}, {"/a/./", "/a/"},
                        {"//a///", "/a/"},            {"/a/b/c/../../d", "/a/d"}};
  for (const Case& c : cases) {
    bv_file_path_reset(&path, c.in);
    bv_file_path_normalise(&path);
    EXPECT_EQ(text(), c.out) << c.in;
    // The cuts work on a local length, so this makes sure that the stored one was brought up to
    // date.
    EXPECT_EQ(bv_file_path_length(&path), strlen(c.out));
  }
}

TEST_F(FilePathTest, ValidNamesAbsoluteAndChecks) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The last two cases fail on single bytes: the tab is below 0x20, and 0xC3 is above 0x7F.
  const Case cases[] = {{"/ok/name.txt", true}, {"", false},     {" lead", false}, {"-opt", false},
                        {"end.", false},        {"a\tb", false}, {"caf\xc3\xa9", false}};
  for (const Case& c : cases) EXPECT_EQ(bv_file_path_text_is_valid_name(c.text), c.valid) << c.text;

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  bv_file_path_reset(&path, "rel/x");
  bv_file_path_make_absolute(&path);
  EXPECT_EQ(text(), std::string(cwd) + "/rel/x");
  EXPECT_TRUE(bv_file_path_is_absolute(&path));
  // Builds a second object from a copy of the text, so equality is tested on content first and on
  // the same object afterwards.
  bv_file_path_reset(&other, text().c_str());
  EXPECT_TRUE(bv_file_path_equal(&path, &other));
  EXPECT_TRUE(bv_file_path_equal(&path, &path));

  bv_file_path dead;
  bv_file_path_init(&dead, "x");
  bv_file_path_deinit(&dead);
  EXPECT_BV_ASSERT(bv_file_path_text(&dead), "File path magic number mismatch.");
  EXPECT_BV_ASSERT(bv_file_path_text(nullptr), "File path is NULL");
}

}  // namespace
