// End-to-end: the server's space work beside clients that keep writing
// through a real mount, also run under ThreadSanitizer with the server
// built the same way. Background compaction on four threads runs while
// writers store, overwrite and delete files; liberation of a pool without
// reference counts runs, pass after pass, while writers store new files
// and files whose content only deleted files had. Whatever a writer kept
// reads back as written, through a fresh mount, after a final compaction.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/space_mount_fixture.h"

namespace {

constexpr size_t kKiB = 1024;

using vvtest::content;
using vvtest::Outcome;
using vvtest::same;
using vvtest::write_file;

class SpaceThreads : public vvtest::SpaceMountTest {
 protected:
  // Runs body(w) on each of n writer threads and joins them.
  template <typename Body>
  static void writers(int n, Body body) {
    std::vector<std::thread> threads;
    for (int w = 0; w < n; ++w) threads.emplace_back([&body, w] { body(w); });
    for (std::thread& t : threads) t.join();
  }
  void keep(const std::string& name, const std::vector<char>& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_[name] = data;
  }
  void forget(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.erase(name);
  }
  // After a compaction and through a fresh mount.
  void check_kept() {
    // A background compaction may hold the pool's compaction just now.
    Outcome compact;
    EXPECT_TRUE(vvtest::eventually(
        [&] {
          compact = admin({"compact"});
          return compact.rc == 0 || compact.err.find("code: 10019") == std::string::npos;
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(compact.rc, 0) << compact.err;
    ASSERT_NO_FATAL_FAILURE(remount());
    for (const auto& [name, data] : kept_) EXPECT_TRUE(same(m(name), data)) << name;
  }

  std::mutex mutex_;
  std::map<std::string, std::vector<char>> kept_;
};

TEST_F(SpaceThreads, CompactionThreadsBesideMountWritesAndDeletes) {
  start(1, "--compact-above 1 --release-grace-ms 200");
  Outcome set = admin({"pool", "set", "CompactThreadCount=4"});
  ASSERT_EQ(set.rc, 0) << set.err;
  // Each writer overwrites one file, writes a new one and deletes its file
  // of the round before: the releases, and the compactions they set off,
  // go on all the time.
  std::atomic<int> failures{0};
  writers(3, [&](int w) {
    const std::string rewritten = "w" + std::to_string(w);
    for (int r = 0; r < 8; ++r) {
      const size_t size = 768 * kKiB + static_cast<size_t>(r) * 4099;
      const std::vector<char> over = content(100 + w * 10 + r, size), fresh = content(500 + w * 10 + r, size);
      const std::string name = rewritten + "-" + std::to_string(r);
      if (!write_file(m(rewritten), over) || !write_file(m(name), fresh)) ++failures;
      keep(rewritten, over);
      keep(name, fresh);
      if (r > 0) {
        const std::string before = rewritten + "-" + std::to_string(r - 1);
        if (unlink(m(before).c_str()) != 0) ++failures;
        forget(before);
      }
      if (!same(m(rewritten), over)) ++failures;
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_NE(server_->proc.output().find("background compaction:"), std::string::npos) << server_->proc.output();
  check_kept();
}

TEST_F(SpaceThreads, LiberationBesideMountWrites) {
  start(2, "--new-pool-no-refcounts --release-grace-ms 200");
  // Several passes a run, so that writes land in clusters of a pass that
  // is filtering or setting holds.
  Outcome set = admin({"pool", "set", "LiberateClusterCount=2"});
  ASSERT_EQ(set.rc, 0) << set.err;
  // Files whose blocks only the pool still has once they are gone.
  std::vector<std::vector<char>> gone;
  for (int i = 0; i < 4; ++i) {
    gone.push_back(content(900 + i, 640 * kKiB));
    ASSERT_TRUE(write_file(m("gone" + std::to_string(i)), gone.back()));
  }
  for (int i = 0; i < 4; ++i) ASSERT_EQ(unlink(m("gone" + std::to_string(i)).c_str()), 0);

  std::atomic<bool> over{false};
  std::atomic<int> failures{0};
  std::thread runs([&] {
    for (int k = 0; k < 3; ++k) {
      Outcome run = admin({"liberate"});
      if (run.rc != 0) {
        ADD_FAILURE() << run.err;
        ++failures;
      }
    }
    over = true;
  });
  writers(2, [&](int w) {
    for (int r = 0; r < 40 && (!over || r < 4); ++r) {
      // New content, and (every other file) the content of a deleted file,
      // which the pool may still hold unreferenced and match.
      const std::vector<char> data =
          r % 2 == 0 ? content(1000 + w * 100 + r, 512 * kKiB) : gone[static_cast<size_t>(w * 2 + r / 2 % 2)];
      const std::string name = "w" + std::to_string(w) + "-" + std::to_string(r);
      if (!write_file(m(name), data)) ++failures;
      keep(name, data);
    }
  });
  runs.join();
  EXPECT_EQ(failures.load(), 0);
  check_kept();
}

}  // namespace
