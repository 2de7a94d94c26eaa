#include "app/veverezu/dlv_attr_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using dlv::AttrCache;
using Clock = AttrCache::Clock;
using std::chrono::milliseconds;

struct stat attrs_of_size(off_t size) {
  struct stat st{};
  st.st_mode = S_IFREG | 0644;
  st.st_size = size;
  return st;
}

TEST(AttrCacheTest, AnswersWithinTheTimeOutOnly) {
  AttrCache cache(milliseconds(1000));
  const Clock::time_point asked = Clock::now();
  cache.put("/d/f", attrs_of_size(4096), asked);
  struct stat st{};
  ASSERT_TRUE(cache.get("/d/f", &st, asked + milliseconds(999)));
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0644));
  EXPECT_FALSE(cache.get("/d/g", &st, asked));
  // The time-out counts from when the listing was asked for, not from when
  // it was kept. The expired entry stays behind only to say what to ask
  // ahead; it answers nothing.
  EXPECT_FALSE(cache.get("/d/f", &st, asked + milliseconds(1000)));
  off_t size = 0;
  EXPECT_FALSE(cache.size_of("/d/f", &size, asked + milliseconds(1000)));
  cache.forget("/d/f");
  EXPECT_EQ(cache.size(), 0u);

  // Listed too long ago: kept only as a name to ask ahead for.
  cache.put("/d/old", attrs_of_size(1), Clock::now() - milliseconds(1000));
  EXPECT_FALSE(cache.get("/d/old", &st));
  EXPECT_EQ(cache.stat_ahead("/d/old", 64), std::vector<std::string>{"/d/old"});

  // A listed name the server could no longer stat has no file type.
  struct stat gone{};
  cache.put("/d/gone", gone, Clock::now());
  EXPECT_FALSE(cache.get("/d/gone", &st));

  AttrCache off(Clock::duration::zero());
  off.put("/d/f", attrs_of_size(1), Clock::now());
  EXPECT_FALSE(off.get("/d/f", &st));
}

TEST(AttrCacheTest, ChangesDropWhatTheyTouch) {
  struct Case {
    const char* what;
    bool tree;
    const char* path;
    std::vector<const char*> dropped, kept;
  };
  const std::vector<const char*> all = {"/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/bc", "/a/b2", "/x"};
  const Case cases[] = {
      {"a file: itself and its parent", false, "/a/b/c", {"/a/b/c", "/a/b"}, {"/a", "/a/b/c/d", "/a/bc", "/x"}},
      {"a new name: its parent", false, "/a/new", {"/a"}, {"/a/b", "/a/bc", "/x"}},
      {"a directory tree, not its name's siblings", true, "/a/b", {"/a/b", "/a/b/c", "/a/b/c/d", "/a"},
       {"/a/bc", "/a/b2", "/x"}},
      {"the root tree", true, "/", {"/a", "/a/b", "/a/b/c/d", "/x"}, {}},
  };
  for (const Case& c : cases) {
    AttrCache cache(milliseconds(60000));
    const Clock::time_point asked = Clock::now();
    for (const char* p : all) cache.put(p, attrs_of_size(1), asked);
    if (c.tree) cache.changed_tree(c.path);
    else cache.changed(c.path);
    struct stat st{};
    for (const char* p : c.dropped) EXPECT_FALSE(cache.get(p, &st)) << c.what << ": " << p;
    for (const char* p : c.kept) EXPECT_TRUE(cache.get(p, &st)) << c.what << ": " << p;
  }
}

// A listing asked for before a change through this mount and delivered
// after it must not put the old attributes back.
TEST(AttrCacheTest, AListingThatRacedAChangeIsNotKept) {
  AttrCache cache(milliseconds(60000));
  const Clock::time_point before = Clock::now();
  std::this_thread::sleep_for(milliseconds(2));
  cache.changed("/d/f");
  cache.put("/d/f", attrs_of_size(0), before);
  cache.put("/elsewhere", attrs_of_size(0), before);
  struct stat st{};
  EXPECT_FALSE(cache.get("/d/f", &st));
  EXPECT_FALSE(cache.get("/elsewhere", &st));
  std::this_thread::sleep_for(milliseconds(2));
  cache.put("/d/f", attrs_of_size(7), Clock::now());
  ASSERT_TRUE(cache.get("/d/f", &st));
  EXPECT_EQ(st.st_size, 7);
}

TEST(AttrCacheTest, HoldsAtMostItsBound) {
  AttrCache cache(milliseconds(60000), 3);
  const Clock::time_point asked = Clock::now();
  for (int i = 0; i < 10; ++i) {
    cache.put("/f" + std::to_string(i), attrs_of_size(i), asked);
    EXPECT_LE(cache.size(), 3u);
  }
  struct stat st{};
  ASSERT_TRUE(cache.get("/f9", &st));
  EXPECT_EQ(st.st_size, 9);
  // Refreshing a name already held needs no room.
  cache.put("/f9", attrs_of_size(90), asked);
  ASSERT_TRUE(cache.get("/f9", &st));
  EXPECT_EQ(st.st_size, 90);
}

}  // namespace

namespace {

// A stat's answer is kept only to tell a file's size to its opener (the
// read path then asks nothing past it); a getattr is never answered from
// it. A listing's entry stays as it is; changes and the time-out drop both.
TEST(AttrCacheTest, StatAnswersTellSizesButAnswerNoGetattr) {
  AttrCache cache(milliseconds(1000));
  const Clock::time_point asked = Clock::now();
  struct stat st{};
  off_t size = -1;
  cache.note_stat("/d/f", attrs_of_size(10000), asked);
  EXPECT_FALSE(cache.get("/d/f", &st));
  ASSERT_TRUE(cache.size_of("/d/f", &size));
  EXPECT_EQ(size, 10000);
  EXPECT_FALSE(cache.size_of("/d/f", &size, asked + milliseconds(1000)));

  cache.put("/d/g", attrs_of_size(5), asked);
  cache.note_stat("/d/g", attrs_of_size(6), Clock::now());
  ASSERT_TRUE(cache.get("/d/g", &st));
  EXPECT_EQ(st.st_size, 5);
  ASSERT_TRUE(cache.size_of("/d/g", &size));
  EXPECT_EQ(size, 5);

  struct stat dir = attrs_of_size(4096);
  dir.st_mode = S_IFDIR | 0755;
  cache.note_stat("/d/sub", dir, Clock::now());
  EXPECT_FALSE(cache.size_of("/d/sub", &size));

  cache.note_stat("/d/h", attrs_of_size(3), Clock::now());
  cache.changed("/d/h");
  EXPECT_FALSE(cache.size_of("/d/h", &size));
  // A stat asked before that change is not kept either.
  cache.note_stat("/d/h", attrs_of_size(3), asked);
  EXPECT_FALSE(cache.size_of("/d/h", &size));
}

// A walk that outlasts the time-out misses on what it was listed first:
// the miss names itself and the entries of the same directory listed after
// it whose answers are past half the time-out, in listing order, never a
// name of another directory, a stat's answer or a dropped name.
TEST(AttrCacheTest, AMissAsksAheadForTheNamesListedAfterIt) {
  AttrCache cache(milliseconds(1000));
  const Clock::time_point t0 = Clock::now() - milliseconds(400);
  // Listed in this order; /d/b of a later listing, /e/x of another directory.
  for (const char* p : {"/d/z", "/d/a", "/e/x", "/d/b", "/d/c", "/d/d", "/d/e"})
    cache.put(p, attrs_of_size(1), std::string(p) == "/d/b" ? t0 + milliseconds(300) : t0);
  cache.note_stat("/d/s", attrs_of_size(2), t0);
  cache.forget("/d/d");
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    const char* path;
    size_t max;
    int after_ms;  // since t0
    V want;
  } cases[] = {
      {"not yet half-way: only itself", "/d/z", 64, 450, {"/d/z"}},
      {"half-way, /d/b not yet", "/d/z", 64, 650, {"/d/z", "/d/a", "/d/c", "/d/e"}},
      {"expired: all behind it", "/d/z", 64, 1400, {"/d/z", "/d/a", "/d/b", "/d/c", "/d/e"}},
      {"from the middle", "/d/b", 64, 1400, {"/d/b", "/d/c", "/d/e"}},
      {"bounded", "/d/z", 3, 1400, {"/d/z", "/d/a", "/d/b"}},
      {"the last one", "/d/e", 64, 1400, {"/d/e"}},
      {"a stat's answer asks nothing ahead", "/d/s", 64, 1400, {}},
      {"nor an unknown name", "/d/q", 64, 1400, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cache.stat_ahead(c.path, c.max, t0 + milliseconds(c.after_ms)), c.want) << c.what;

  // What comes back is kept at its place in the listing and answers again.
  cache.put("/d/a", attrs_of_size(11), t0 + milliseconds(950));
  struct stat st{};
  ASSERT_TRUE(cache.get("/d/a", &st, t0 + milliseconds(1400)));
  EXPECT_EQ(st.st_size, 11);
  EXPECT_EQ(cache.stat_ahead("/d/z", 64, t0 + milliseconds(1400)), (V{"/d/z", "/d/b", "/d/c", "/d/e"}));
  // A change through this mount drops the names it touches from the order.
  cache.changed("/d/c");
  EXPECT_EQ(cache.stat_ahead("/d/z", 64, t0 + milliseconds(1400)), (V{"/d/z", "/d/b", "/d/e"}));
}

// A change's own stats, asked with it, answer the lookups after it -
// unless another change through the mount that touches the stated name
// came since they were asked: the stat may miss its effect.
TEST(AttrCacheTest, AChangesOwnStatsAreKeptUnlessAnotherChangeTouchedThem) {
  struct Case {
    const char* what;
    const char* other;  // changed between the asking and the answer; null: nothing
    bool dir_kept, parent_kept;
  } cases[] = {
      {"nothing else", nullptr, true, true},
      {"a name elsewhere", "/e/x", true, true},
      {"a sibling (the parent's entries)", "/d/y", true, false},
      {"a name inside the new directory", "/d/n/z", false, true},
      {"the same name", "/d/n", false, false},
      {"a directory above both", "/d", false, false},
  };
  for (const Case& c : cases) {
    AttrCache cache(milliseconds(10000));
    struct stat dir {};
    dir.st_mode = S_IFDIR | 0755;
    dir.st_nlink = 3;
    cache.put("/d", attrs_of_size(1), Clock::now() - milliseconds(10));
    const Clock::time_point asked = Clock::now();
    if (c.other != nullptr) cache.changed(c.other);
    cache.changed_with({"/d/n"}, {{"/d/n", dir}, {"/d", dir}}, asked);
    struct stat st {};
    EXPECT_EQ(cache.get("/d/n", &st), c.dir_kept) << c.what;
    if (c.dir_kept) EXPECT_EQ(st.st_nlink, 3u) << c.what;
    EXPECT_EQ(cache.get("/d", &st), c.parent_kept) << c.what;
    // They are no listing: a miss on them asks ahead for nothing.
    EXPECT_TRUE(cache.stat_ahead("/d/n", 64).empty()) << c.what;
  }
  // A later change through the mount drops them as it drops any answer.
  AttrCache cache(milliseconds(10000));
  struct stat dir {};
  dir.st_mode = S_IFDIR | 0755;
  cache.changed_with({"/d/n"}, {{"/d/n", dir}, {"/d", dir}}, Clock::now());
  cache.changed("/d/n/z");
  struct stat st {};
  EXPECT_FALSE(cache.get("/d/n", &st));
  EXPECT_TRUE(cache.get("/d", &st));
}

// Answers a walk asked ahead for are kept unless a change through the mount
// touched their name meanwhile: other names changing (rm -rf of the walked
// directory's entries) must not make every lookup ask ahead again.
TEST(AttrCacheTest, AnswersAskedAheadAreJudgedByTheChangesOfTheirName) {
  const struct {
    const char* what;
    const char* other;  // changed between the asking and the answer
    bool kept;
  } cases[] = {
      {"another name of the directory", "/d/f1", true},
      {"a name elsewhere", "/e", true},
      {"the name itself", "/d/f2", false},
      {"the directory above it", "/d", false},
  };
  for (const auto& c : cases) {
    AttrCache cache(milliseconds(10000));
    cache.put("/d/f2", attrs_of_size(1), Clock::now() - milliseconds(20000));
    const Clock::time_point asked = Clock::now();
    cache.changed(c.other);
    cache.put_stated("/d/f2", attrs_of_size(9), asked);
    struct stat st {};
    EXPECT_EQ(cache.get("/d/f2", &st), c.kept) << c.what;
    if (c.kept) EXPECT_EQ(st.st_size, 9) << c.what;
  }
}

}  // namespace
