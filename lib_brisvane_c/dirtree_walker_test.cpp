/*
 * Runs the walker over a scratch directory and checks the order of visits, the combined result and
 * the log. A Visit travels through the walker as the user pointer: match_all decides from its
 * flag, while record appends the path it is given and replies from the list of answers. Each test
 * then compares what was collected, so every walk has to start with a Visit that is still empty.
 */
#include "lib_brisvane_c/dirtree_walker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/dirpath.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/rope.h"

namespace {

struct Visit {
  std::vector<std::string> seen;  // paths relative to the root, in order
  std::string root;
  std::vector<unsigned> answers;  // answer for the n-th action; 0 after the list
  bool files_only_match = false;
};

bool match_all(const rope* path, ft_k kind, void* user) {
  auto* v = static_cast<Visit*>(user);
  (void)path;
  return !v->files_only_match || kind == FT_FILE;
}

unsigned record(bv_log*, const rope* path, ft_k, void* user) {
  auto* v = static_cast<Visit*>(user);
  // Cuts the root off, slash included: with root "/tmp/x/" the path "/tmp/x/a/b" is kept as "a/b".
  // substr would throw if the path were shorter than the root.
  v->seen.push_back(std::string(rope_data_const(path)).substr(v->root.size()));
  // n is the zero-based index of this action, so answers {0, 2} stop the walk at the second one.
  size_t n = v->seen.size() - 1;
  return n < v->answers.size() ? v->answers[n] : 0;
}

class WalkerTest : public FileScratchTest {
 protected:
  void SetUp() override {
    FileScratchTest::SetUp();
    root = dir.path() + "/";
  }
  unsigned walk(Visit& v) {
    v.root = root;
    rope* path = rope_create_from_text(dir.path().c_str());
    unsigned result = dirtree_walk_match_path(path, logs.log(), match_all, record, &v);
    rope_destroy(path);
    return result;
  }
  std::string root;
  LogCapture logs;
};

TEST_F(WalkerTest, PreOrderWithoutFollowingLinks) {
  mkdir((dir / "a").c_str(), 0777);
  mkdir((dir / "a/b").c_str(), 0777);
  write_text(dir / "a/b/f", "");
  write_text(dir / "top", "");
  // Following this link would show the contents of a a second time under link/.
  symlink((dir / "a").c_str(), (dir / "link").c_str());
  mkfifo((dir / "pipe").c_str(), 0600);
  Visit v;
  EXPECT_EQ(walk(v), 0u);
  // Compared as sets because the order of entries within one directory is up to the file system.
  std::set<std::string> seen(v.seen.begin(), v.seen.end());
  EXPECT_EQ(seen, (std::set<std::string>{"a", "a/b", "a/b/f", "top"}));
  // A directory comes before what is in it.
  auto at = [&](const std::string& s) { return std::find(v.seen.begin(), v.seen.end(), s) - v.seen.begin(); };
  EXPECT_LT(at("a"), at("a/b"));
  EXPECT_LT(at("a/b"), at("a/b/f"));

  // Directories are descended into even when they do not match.
  Visit files;
  files.files_only_match = true;
  EXPECT_EQ(walk(files), 0u);
  EXPECT_EQ(std::set<std::string>(files.seen.begin(), files.seen.end()), (std::set<std::string>{"a/b/f", "top"}));
}

TEST_F(WalkerTest, ResultsAndStopping) {
  for (const char* f : {"1", "2", "3", "4"}) write_text(dir / f, "");
  Visit ones;
  ones.answers = {1, 1, 1, 1};
  EXPECT_EQ(walk(ones), 1u);
  EXPECT_EQ(ones.seen.size(), 4u);
  Visit stop;
  stop.answers = {0, 2, 0, 0};
  EXPECT_EQ(walk(stop), 2u);
  EXPECT_EQ(stop.seen.size(), 2u);
  // A directory whose action stops the walk is not entered.
  mkdir((dir / "sub").c_str(), 0777);
  write_text(dir / "sub/inner", "");
  Visit stop_dir;
  stop_dir.files_only_match = false;
  // Which of the five entries comes first is not fixed, so every answer is 2 and the first action,
  // on a file or on sub, ends the walk.
  stop_dir.answers = {2, 2, 2, 2, 2};
  EXPECT_EQ(walk(stop_dir), 2u);
  EXPECT_EQ(stop_dir.seen.size(), 1u);
}

TEST_F(WalkerTest, UnreadableOrUnacceptableStarts) {
  Visit v;
  v.root = root;
  rope* path = rope_create_from_text((dir / "missing").c_str());
  EXPECT_EQ(dirtree_walk_match_path(path, logs.log(), match_all, record, &v), 0u);
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0].first, LOG_ERROR);
  EXPECT_EQ(logs.messages()[0].second, "Can't open directory \"" + dir.path() + "/missing/\".");
  rope_set_text(path, "relative/path");
  EXPECT_EQ(dirtree_walk_match_path(path, logs.log(), match_all, record, &v), 2u);
  rope_destroy(path);
  EXPECT_TRUE(v.seen.empty());
}

}  // namespace
