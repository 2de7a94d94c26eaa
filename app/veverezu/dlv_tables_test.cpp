#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/veverezu/dlv_directory_table.h"
#include "app/veverezu/dlv_file_table.h"

namespace {

struct FakeHandle {
  explicit FakeHandle(const std::string& p) : path_(p) {}
  std::string path() {
    std::lock_guard<std::mutex> g(m);
    return path_;
  }
  void set_path(const std::string& p) {
    std::lock_guard<std::mutex> g(m);
    path_ = p;
  }
  bool has_file_id() const { return file_id != 0; }
  std::mutex m;
  std::string path_;
  uint64_t file_id = 7;
};

std::string handle_path(FakeHandle* h) { return h->path(); }
void handle_set_path(FakeHandle* h, const std::string& p) { h->set_path(p); }
bool handle_has_file_id(FakeHandle* h) { return h->has_file_id(); }

struct Recorder {
  int created = 0;
  std::vector<std::string> closed;  // paths at close
  int close_result = 0;
};

using Table = dlv::BasicFileTable<FakeHandle>;

Table make_table(Recorder& r) {
  return Table(
      [&r](const std::string& p) {
        ++r.created;
        return std::make_unique<FakeHandle>(p);
      },
      [&r](FakeHandle* h) {
        r.closed.push_back(h->path());
        return r.close_result;
      });
}

TEST(FileTable, OpensOfOnePathShareOneHandleAndCloseOnce) {
  Recorder r;
  Table t = make_table(r);
  FakeHandle* a = t.acquire("/f");
  FakeHandle* b = t.acquire("/f");
  EXPECT_EQ(a, b);
  EXPECT_EQ(r.created, 1);
  EXPECT_EQ(t.release(a), 0);
  EXPECT_TRUE(r.closed.empty());
  r.close_result = EIO;
  EXPECT_EQ(t.release(b), EIO);  // the close's result reaches the last release
  EXPECT_EQ(r.closed, std::vector<std::string>{"/f"});
  EXPECT_EQ(t.open_count(), 0u);
  // A new open builds a new handle.
  FakeHandle* c = t.acquire("/f");
  EXPECT_EQ(r.created, 2);
  EXPECT_EQ(t.release(c), EIO);
}

// A daemon stopped with files open closes each handle once on the server,
// whatever its count of opens and whichever map holds it; one without a
// server file id has nothing to close.
TEST(FileTable, HandlesLeftOpenAtExitAreClosedOnce) {
  Recorder r;
  Table t = make_table(r);
  t.acquire("/a");
  t.acquire("/a");
  t.acquire("/removed");
  t.forget_path("/removed");
  t.acquire("/no-id")->file_id = 0;
  r.close_result = EIO;
  size_t failed = 99;
  EXPECT_EQ(t.close_left_open(&failed), 3u);
  EXPECT_EQ(failed, 2u);
  std::sort(r.closed.begin(), r.closed.end());
  EXPECT_EQ(r.closed, (std::vector<std::string>{"/a", "/removed"}));
  EXPECT_EQ(t.open_count(), 0u);
  EXPECT_EQ(t.invalid_count(), 0u);
  EXPECT_EQ(t.close_left_open(&failed), 0u);
  EXPECT_EQ(failed, 0u);
}

TEST(FileTable, LookupFindsOnlyOpenHandlesWithFileId) {
  Recorder r;
  Table t = make_table(r);
  EXPECT_EQ(t.lookup("/f"), nullptr);
  FakeHandle* a = t.acquire("/f");
  a->file_id = 0;
  EXPECT_EQ(t.lookup("/f"), nullptr);
  a->file_id = 9;
  EXPECT_EQ(t.lookup("/f"), a);
  EXPECT_EQ(t.release(a), 0);  // the lookup's reference
  a->file_id = 0;              // never opened on the server: no close
  EXPECT_EQ(t.release(a), 0);
  EXPECT_TRUE(r.closed.empty());
}

TEST(FileTable, RenameMovesThePathAndWhatIsBelowIt) {
  Recorder r;
  Table t = make_table(r);
  FakeHandle* a = t.acquire("/d/a");
  FakeHandle* in_dir = t.acquire("/d/a/x");
  FakeHandle* sibling = t.acquire("/d/ab");
  t.notify_rename("/d/a", "/d/b");
  EXPECT_EQ(a->path(), "/d/b");
  EXPECT_EQ(t.lookup("/d/a"), nullptr);
  EXPECT_EQ(t.lookup("/d/b"), a);
  EXPECT_EQ(t.release(a), 0);
  EXPECT_EQ(in_dir->path(), "/d/b/x");
  EXPECT_EQ(sibling->path(), "/d/ab");
  EXPECT_EQ(t.lookup("/d/a/x"), nullptr);
  EXPECT_EQ(t.lookup("/d/b/x"), in_dir);
  EXPECT_EQ(t.release(in_dir), 0);
  EXPECT_EQ(t.release(sibling), 0);
  // Renaming onto an open file: the replaced handle still releases normally.
  FakeHandle* target = t.acquire("/t");
  t.notify_rename("/d/b", "/t");
  EXPECT_EQ(t.lookup("/t"), a);
  EXPECT_EQ(t.release(a), 0);
  EXPECT_EQ(t.release(target), 0);
  EXPECT_EQ(t.release(a), 0);
  EXPECT_EQ(t.release(in_dir), 0);
  EXPECT_EQ(r.closed, (std::vector<std::string>{"/d/ab", "/t", "/t", "/t/x"}));
  t.notify_rename("/missing", "/x");  // nothing open: nothing happens
}

TEST(FileTable, ReconnectionMovesHandlesAside) {
  Recorder r;
  Table t = make_table(r);
  FakeHandle* a = t.acquire("/f");
  t.acquire("/f");
  FakeHandle* b = t.acquire("/g");
  EXPECT_EQ(t.invalidate_all_files(), 2u);
  EXPECT_EQ(t.open_count(), 0u);
  EXPECT_EQ(t.invalid_count(), 2u);
  // A new open of the same path gets a new handle on the new session.
  FakeHandle* fresh = t.acquire("/f");
  EXPECT_NE(fresh, a);
  EXPECT_EQ(t.release(a), 0);
  EXPECT_EQ(t.release(a), 0);  // last reference of the invalid handle: closed
  EXPECT_EQ(t.release(b), 0);
  EXPECT_EQ(t.invalid_count(), 0u);
  EXPECT_EQ(t.release(fresh), 0);
  EXPECT_EQ(r.closed.size(), 3u);
}

// A file created where an open file was removed must not share the removed
// file's handle.
TEST(FileTable, RemovedPathGetsAFreshHandle) {
  Recorder r;
  Table t = make_table(r);
  FakeHandle* old_file = t.acquire("/f");
  t.forget_path("/f");
  EXPECT_EQ(t.lookup("/f"), nullptr);
  FakeHandle* new_file = t.acquire("/f");
  EXPECT_NE(new_file, old_file);
  EXPECT_EQ(t.release(old_file), 0);  // the removed file's last open closes it
  EXPECT_EQ(r.closed, std::vector<std::string>{"/f"});
  EXPECT_EQ(t.release(new_file), 0);
  EXPECT_EQ(r.closed.size(), 2u);
  t.forget_path("/none");
}

TEST(FileTable, FailedCreationLeavesNoEntry) {
  Table t([](const std::string&) -> std::unique_ptr<FakeHandle> { throw std::runtime_error("x"); },
          [](FakeHandle*) { return 0; });
  EXPECT_THROW(t.acquire("/f"), std::runtime_error);
  EXPECT_EQ(t.open_count(), 0u);
}

// A close that hangs on the server must not stall the rest of the mount.
TEST(FileTable, SlowCloseDoesNotBlockOtherFiles) {
  std::mutex m;
  std::condition_variable cv;
  bool closing = false, let_go = false;
  Table t([](const std::string& p) { return std::make_unique<FakeHandle>(p); },
          [&](FakeHandle* h) {
            if (h->path() != "/slow") return 0;
            std::unique_lock<std::mutex> lk(m);
            closing = true;
            cv.notify_all();
            cv.wait(lk, [&] { return let_go; });
            return 0;
          });
  FakeHandle* slow = t.acquire("/slow");
  FakeHandle* other = t.acquire("/other");
  auto closer = std::async(std::launch::async, [&] { return t.release(slow); });
  {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return closing; });
  }
  // While the close is in progress, the table answers.
  auto work = std::async(std::launch::async, [&] {
    FakeHandle* h = t.acquire("/new");
    EXPECT_EQ(t.lookup("/other"), other);
    t.release(other);
    t.release(h);
    return true;
  });
  EXPECT_EQ(work.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    std::lock_guard<std::mutex> lk(m);
    let_go = true;
  }
  cv.notify_all();
  EXPECT_EQ(closer.get(), 0);
  work.get();
  t.release(other);
}

struct FakeDir {
  explicit FakeDir(const std::string& p) : path_(p) {}
  std::string path() const { return path_; }
  void set_path(const std::string& p) { path_ = p; }
  void invalidate_cache() { ++stale; }
  std::string path_;
  int stale = 0;
};

std::string directory_path(FakeDir* d) { return d->path(); }
void directory_set_path(FakeDir* d, const std::string& p) { d->set_path(p); }
void directory_invalidate(FakeDir* d) { d->invalidate_cache(); }

TEST(DirectoryTable, ParentOfPaths) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {{"/x", "/"}, {"/a/x", "/a"}, {"/a/b/c", "/a/b"}, {"/", "/"}};
  for (const Case& c : cases) EXPECT_EQ(dlv::parent_path(c.path), c.parent) << c.path;
}

TEST(DirectoryTable, InvalidationAndRename) {
  dlv::BasicDirectoryTable<FakeDir> t;
  FakeDir root("/"), root2("/"), a("/a"), ab("/a/b");
  for (FakeDir* d : {&root, &root2, &a, &ab}) t.insert(d);
  t.invalidate_parent("/x");
  EXPECT_EQ(root.stale, 1);
  EXPECT_EQ(root2.stale, 1);
  EXPECT_EQ(a.stale, 0);
  t.invalidate_parent("/a/x");
  EXPECT_EQ(a.stale, 1);

  t.rename("/a", "/c");  // both parents are "/": marked once
  EXPECT_EQ(root.stale, 2);
  EXPECT_EQ(a.path(), "/c");
  t.invalidate_parent("/c/y");
  EXPECT_EQ(a.stale, 2);
  EXPECT_EQ(ab.path(), "/c/b");  // listings below move with it

  t.rename("/c/b", "/b");  // parents /c and /
  EXPECT_EQ(a.stale, 3);
  EXPECT_EQ(root.stale, 3);
  EXPECT_EQ(ab.path(), "/b");
  t.remove(&ab);
  t.remove(&root);
  t.remove(&root2);
  t.remove(&a);
  EXPECT_EQ(t.size(), 0u);
  t.rename("/q", "/r");  // empty table: nothing
}

}  // namespace
