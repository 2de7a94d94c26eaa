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

using SpaceThreads = vvtest::WritersMountTest;

TEST_F(SpaceThreads, CompactionThreadsBesideMountWritesAndDeletes) {
  start(1, "--compact-above 1 --release-grace-ms 200");
  Outcome set = admin({"pool", "set", "CompactThreadCount=4"});
  ASSERT_EQ(set.rc, 0) << set.err;
  // Each writer overwrites one file, writes a new one and deletes its file
  // of the round before: the releases, and the compactions they set off,
  // go on all the time.
  std::atomic<int> failures{0};
  writers(3, [&](int w) {
    for (int r = 0; r < 8; ++r) {
      const size_t size = 768 * kKiB + static_cast<size_t>(r) * 4099;
      const std::vector<char> over = content(100 + w * 10 + r, size);
      if (!rewrite_round(w, r, over, content(500 + w * 10 + r, size))) ++failures;
      if (!same(m("w" + std::to_string(w)), over)) ++failures;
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
